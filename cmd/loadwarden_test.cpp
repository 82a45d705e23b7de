// Runs the built executable as the hub would: a configuration directory, a working directory and
// a real broker, stopped by a signal or a factory reset.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.h"
#include "trelkit/message.h"
#include "trelkit/testing/broker.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trelkit::testing::Broker;
using trelkit::testing::TestClient;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// The program running in `work`, its standard error in `work`/stderr.txt.
class Process {
 public:
  Process(const fs::path& work, std::vector<std::string> args) : work_(work) {
    std::vector<char*> argv;
    std::string exe = LOADWARDEN_BINARY;
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = (work / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 2) < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, or nullopt when the program is still running after `limit`.
  std::optional<int> Exit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Stderr() const { return Read(work_ / "stderr.txt"); }

  // Waits until `file` in the working directory holds `text`.
  bool WaitFor(std::string_view text, const std::string& file = "stderr.txt") {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Read(work_ / file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || Exit(0ms)) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  fs::path work_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class LoadwardenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    fs::create_directories(config_);
    fs::create_directories(work_);
    Write(config_ / "config.json",
          nlohmann::json{{"mqtt_server_uri", broker_.Uri()},
                         {"mqtt_client_id_prefix", "lw-" + base::NewUUID()},
                         {"log_level", "info"}}
              .dump());
    auto peer = TestClient::Connect(broker_.Uri());
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
    ASSERT_TRUE(peer_->Subscribe("pt:j1/mt:evt/#"));
  }
  void TearDown() override { fs::remove_all(root_); }

  void Publish(std::string topic, std::shared_ptr<trelkit::TrelMessage> m) {
    ASSERT_TRUE(peer_->Publish(topic, *m->SerializeToJson()));
  }

  Broker broker_;
  std::unique_ptr<TestClient> peer_;
  fs::path root_ = fs::temp_directory_path() / ("loadwarden-" + base::NewUUID());
  fs::path config_ = root_ / "config";
  fs::path work_ = root_ / "work";
};

TEST_F(LoadwardenTest, AnswersDiscoveryAndStopsCleanlyOnSigterm) {
  // The working directory's file is laid over the defaults.
  Write(work_ / "config.json", R"({"log_format":"json","log_file":"lw.log"})");
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started", "lw.log")) << lw.Stderr();

  auto request = trelkit::NewNullMessage("cmd.discovery.request", "system");
  Publish("pt:j1/mt:cmd/rt:discovery", request);
  auto answer = peer_->Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->topic, "pt:j1/mt:evt/rt:discovery");
  auto body = nlohmann::json::parse(answer->payload);
  EXPECT_EQ(body["corid"], request->UID);
  EXPECT_EQ(body["src"], "loadwarden");
  EXPECT_EQ(body["val"]["resource_name"], "loadwarden");
  EXPECT_EQ(body["val"]["resource_full_name"], "Loadwarden");
  EXPECT_EQ(body["val"]["instance_id"], "1");
  EXPECT_EQ(body["val"]["configs"], nullptr);

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  std::vector<std::string> messages;
  std::istringstream lines(Read(work_ / "lw.log"));
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line);
    std::string msg = entry["msg"];
    if (msg.starts_with("application:")) messages.push_back(msg);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"application: starting the application",
                                                "application: the application is started",
                                                "application: stopping the application",
                                                "application: the application is stopped"}));
  EXPECT_TRUE(fs::exists(work_ / "data.db"));
}

TEST_F(LoadwardenTest, FactoryResetEndsTheProcessNormallyAndTheDefaultDirectoryIsHere) {
  // Without "-c" the defaults file is the working directory's own.
  fs::copy_file(config_ / "config.json", work_ / "config.json");
  Process lw(work_, {});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  Publish("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1", trelkit::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_NE(lw.Stderr().find("application: factory reset of the application data is completed"),
            std::string::npos)
      << lw.Stderr();
}

TEST_F(LoadwardenTest, StartUpFailuresEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view text;
  };
  const std::string empty = (root_ / "empty").string();
  fs::create_directories(empty);
  for (const auto& c : std::vector<Case>{
           {{"-c", empty}, 1, "failed to load configuration"},
           {{"-x"}, 2, "flag provided but not defined: -x"},
           {{"-h"}, 0, "Configuration directory."},
       }) {
    SCOPED_TRACE(c.text);
    Process lw(root_ / "empty", c.args);
    EXPECT_EQ(lw.Exit(), c.status);
    EXPECT_NE(lw.Stderr().find(c.text), std::string::npos) << lw.Stderr();
  }
}

}  // namespace
