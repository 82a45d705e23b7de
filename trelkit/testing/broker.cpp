/*
 * Runs a private mosquitto process on the loopback address for a test and offers a plain MQTT
 * client to talk to it. Starting writes a configuration from the options into a temporary
 * directory, forks the program and polls until its port accepts connections. The directory and the
 * port outlast a stop, so a restarted broker has the same address and, when persistent, its stored
 * state. The process id, -1 when nothing runs, and the paused flag decide which signals may be
 * sent.
 */
#include "trelkit/testing/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "base/random.h"

namespace trelkit::testing {
namespace {

using base::Fail;
using base::Result;
using namespace std::chrono_literals;

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An unset PATH leaves the list starting with ":", hence an empty first entry; using it would
    // look for the program in the root directory.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs `argv` with stdout and stderr going to `log`; the child dies with this process. Returns
// the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // Built before the fork because allocating memory is not async-signal-safe. The pointers refer
  // to the strings in `argv`, which stay alive until exec; execv wants them non-const and ended by
  // a null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The broker must obey SIGTERM even when the test blocks it (the application's tests do).
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Appending keeps the output of earlier runs and of the password tool in the same log. If the
  // file cannot be opened, the child keeps the output streams it inherited.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Gives the exit code, or -1 when the fork failed or a signal ended the child. A program that
// could not be executed shows up as 127, from Spawn.
int RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = Spawn(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FindFile(std::initializer_list<const char*> dirs, const std::string& name) {
  for (const char* dir : dirs) {
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return "";
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// port is released on return, so another process may take it before the caller does. Gives 0 on
// failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::shared_ptr<MqttTransport> NewTestTransport(const std::string& uri, std::string client_id,
                                                std::string username, std::string password) {
  // An MQTT broker drops an existing connection when another client arrives under the same id, so
  // transports that do not name one get a unique id.
  if (client_id.empty()) client_id = "lw-" + base::NewUUID();
  constexpr bool kCleanSession = true;
  constexpr std::uint8_t kSubscribeQos = 1, kPublishQos = 1;
  return NewMqttTransport(base::testing::SystemEnvironment(), uri, std::move(client_id),
                          std::move(username), std::move(password), kCleanSession, kSubscribeQos,
                          kPublishQos);
}

Broker::Broker() : Broker(Options{}) {}

Broker::Broker(Options options) : options_(std::move(options)) {
  // mkdtemp replaces the X's in place, so the string must be writable. On failure `dir_` stays
  // empty, and StartOnce reports that.
  std::string templ = (std::filesystem::temp_directory_path() / "lw-broker-XXXXXX").string();
  if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
}

Broker::~Broker() {
  // The process must be gone before its directory is removed, or it could still write there. The
  // error_code form of remove_all reports a failure without throwing from the destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Broker::Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

// Fixes the port before the broker runs, so a test can know the address of a broker that is still
// down. Start then keeps this port and does not try others.
int Broker::ReservePort() {
  if (port_ == 0) port_ = FreePort();
  return port_;
}

// A broker started outside the broker group, or by a test no LW_BROKER_TESTS covers, would
// leave that test under the wrong label: it fails the test loudly instead.
static Result<void> CheckLabel() {
  // Null when no test is running, for example during suite set-up; the name check is then skipped
  // and the label check still applies.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  Result<void> checked;
  if (test != nullptr) {
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    if (!base::testing::MatchesPatterns(name, base::testing::DeclaredPatterns("broker")))
      checked = Fail("broker: {} starts a broker, but no LW_BROKER_TESTS beside it says so", name);
  }
  if (checked && base::testing::RunningLabel() == "unit")
    checked = Fail(
        "broker: a broker started in the unit group; declare its tests with "
        "LW_BROKER_TESTS");
  // Recorded here as well as returned, so the test fails even if it ignores the result of Start.
  if (!checked) ADD_FAILURE() << checked.error().Text();
  return checked;
}

Result<void> Broker::Start() {
  if (Running()) return {};
  if (auto r = CheckLabel(); !r) return r;
  // Another process may take a free port between our look and the broker's bind; only a port
  // that was never used may be given up for another.
  bool fixed_port = port_ != 0;
  // At most five attempts, tries 0 to 4, each on a newly picked port. A port set earlier gets one
  // attempt, since clients may already hold its address.
  for (int tries = 0;; ++tries) {
    if (!fixed_port) port_ = FreePort();
    auto started = StartOnce();
    if (started || fixed_port || tries == 4) return started;
  }
}

// One attempt on the current `port_`: writes the configuration, starts mosquitto and returns once
// it accepts a connection, exits or 10 s have passed.
Result<void> Broker::StartOnce() {
  if (dir_.empty()) return Fail("broker: no temporary directory");
  std::string program = FindProgram("mosquitto");
  if (program.empty()) return Fail("broker: mosquitto is not installed");
  std::string conf = dir_ + "/mosquitto.conf";
  std::string log = dir_ + "/mosquitto.log";
  {
    // The surrounding block closes the stream, and so flushes it, before mosquitto is started and
    // reads the file.
    std::ofstream out(conf, std::ios::trunc);
    out << "listener " << port_ << " 127.0.0.1\n";
    if (!options_.tls.cert_file.empty()) {
      out << "cafile " << options_.tls.ca_file << "\ncertfile " << options_.tls.cert_file
          << "\nkeyfile " << options_.tls.key_file << "\nrequire_certificate true\n";
    }
    // The state is stored in `dir_`, which lives as long as this object, so it survives Stop and
    // Start but not the Broker.
    if (options_.persistent) {
      out << "persistence true\npersistence_location " << dir_ << "/\n";
    } else {
      out << "persistence false\n";
    }
    out
        // Nagle's delay against delayed ACKs would add 40 ms to every loopback round trip.
        << "set_tcp_nodelay true\n"
        << "log_dest stderr\n"
        << "log_type error\nlog_type warning\nlog_type notice\n";
    // A broker started by root would otherwise drop to its own user and lose the files here.
    if (passwd* pw = ::getpwuid(::geteuid())) out << "user " << pw->pw_name << "\n";
    if (!options_.subscribable.empty()) {
      // The broker's plain ACL file never refuses a subscription; its security plugin does.
      std::string plugin = FindFile(
          {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/usr/local/lib"},
          "mosquitto_dynamic_security.so");
      if (plugin.empty()) return Fail("broker: the mosquitto security plugin is not installed");
      nlohmann::json acls = nlohmann::json::array();
      // Subscribing is denied by default, and each listed filter becomes an exception. With
      // "pt:j1/mt:cmd/#" listed, a topic under mt:cmd can be subscribed and one under mt:rsp
      // cannot. Clients without a login get these rules through the anonymous group's role.
      for (const auto& f : options_.subscribable) {
        acls.push_back({{"acltype", "subscribePattern"}, {"topic", f}, {"allow", true}});
      }
      nlohmann::json security = {
          {"defaultACLAccess",
           {{"publishClientSend", true},
            {"publishClientReceive", true},
            {"subscribe", false},
            {"unsubscribe", true}}},
          {"clients", nlohmann::json::array()},
          {"groups", {{{"groupname", "anonymous"}, {"roles", {{{"rolename", "subscriber"}}}}}}},
          {"roles", {{{"rolename", "subscriber"}, {"acls", acls}}}},
          {"anonymousGroup", "anonymous"}};
      std::ofstream(dir_ + "/security.json", std::ios::trunc) << security.dump();
      out << "plugin " << plugin << "\nplugin_opt_config_file " << dir_ << "/security.json\n";
    }
    if (options_.users.empty()) {
      out << "allow_anonymous true\n";
    } else {
      std::string passwd = dir_ + "/passwd";
      std::string tool = FindProgram("mosquitto_passwd");
      if (tool.empty()) return Fail("broker: mosquitto_passwd is not installed");
      // Clears the file left by an earlier start, so that the first user below creates it afresh.
      std::filesystem::remove(passwd);
      for (const auto& [user, password] : options_.users) {
        // "-c" creates the file and would overwrite an existing one, so it goes with the first
        // user alone: of two users, the first call has it and the second appends.
        bool create = !std::filesystem::exists(passwd);
        std::vector<std::string> argv{tool};
        if (create) argv.push_back("-c");
        argv.insert(argv.end(), {"-b", passwd, user, password});
        if (RunToEnd(argv, log) != 0) return Fail("broker: mosquitto_passwd failed");
      }
      out << "allow_anonymous false\npassword_file " << passwd << "\n";
    }
  }
  pid_ = Spawn({program, "-c", conf}, log);
  if (pid_ < 0) return Fail("broker: cannot start mosquitto");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // With WNOHANG this gives 0 while the broker runs and its pid once it has exited, for instance
    // because the port was taken. The child is reaped by then, so the pid is cleared and must not
    // be signalled again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("broker: mosquitto exited on port {}: {}", port_, ReadFile(log));
    }
    if (Accepts(port_)) return {};
    std::this_thread::sleep_for(5ms);
  }
  // Still not listening after 10 s: the process is ended so that a further attempt does not leave
  // it behind.
  Stop();
  return Fail("broker: mosquitto did not listen on port {}", port_);
}

void Broker::Stop() {
  // A stopped process does not act on SIGTERM until it is continued, so without this the wait in
  // End would hang. Kill needs no such step, as SIGKILL ends a stopped process too.
  if (paused_) Resume();
  End(SIGTERM);
}

void Broker::Kill() { End(SIGKILL); }

// Waits for the process to be gone before returning, which leaves no zombie and lets Restart bind
// the same port. Does nothing when no broker runs.
void Broker::End(int signal) {
  if (!Running()) return;
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  paused_ = false;
}

Result<void> Broker::Restart() {
  Stop();
  return Start();
}

// SIGSTOP freezes the broker with its connections still open, so clients meet silence and not a
// disconnect. The flag changes only if the signal was sent, which makes repeated calls harmless.
void Broker::Pause() {
  if (Running() && !paused_ && ::kill(pid_, SIGSTOP) == 0) paused_ = true;
}

void Broker::Resume() {
  if (Running() && paused_ && ::kill(pid_, SIGCONT) == 0) paused_ = false;
}

Result<std::unique_ptr<TestClient>> TestClient::Connect(const std::string& uri,
                                                        std::string client_id, bool clean_session) {
  std::unique_ptr<TestClient> c(new TestClient());
  if (client_id.empty()) client_id = "test-" + base::NewUUID();
  MqttOptions options;
  options.server_uri = uri;
  options.client_id = std::move(client_id);
  options.clean_session = clean_session;
  options.connect_timeout = std::chrono::seconds(5);
  MosquittoClient::Callbacks callbacks;
  // The callback keeps a pointer into the TestClient, which stays valid because moving the
  // unique_ptr does not move the object. It is set before connecting, so messages the broker sends
  // right after the connection are caught.
  callbacks.on_message = [queue = &c->received_](MqttReceived m) { queue->TryPush(std::move(m)); };
  c->client_ = std::make_unique<MosquittoClient>(std::move(options), std::move(callbacks));
  if (auto r = c->client_->Connect(); !r) return Fail(r.error());
  return c;
}

Result<std::unique_ptr<TestClient>> TestClient::ConnectKeeping(const std::string& uri,
                                                               const std::string& filter) {
  // Without a clean session the broker remembers the subscription and holds QoS 1 and 2 messages
  // for this client while it is disconnected.
  auto c = Connect(uri, "keeper-" + base::NewUUID(), false);
  if (!c) return c;
  if (auto r = (*c)->Subscribe(filter); !r) return Fail(r.error());
  return c;
}

Result<void> TestClient::Subscribe(const std::string& filter, int qos) {
  return client_->Subscribe(std::span(&filter, 1), qos, 5s);
}

Result<void> TestClient::Publish(const std::string& topic, std::string_view payload, int qos,
                                 bool retain) {
  // Waits up to 5 s for the publish to complete, so a test can rely on the order of what follows;
  // Send below returns without that wait.
  return client_->PublishAndWait(topic, payload, qos, retain, 5s);
}

Result<void> TestClient::Send(const std::string& topic, std::string_view payload, int qos) {
  return client_->Publish(topic, payload, qos, false);
}

std::optional<MqttReceived> TestClient::Next(base::Duration timeout) {
  return received_.PopFor(timeout);
}

}  // namespace trelkit::testing
