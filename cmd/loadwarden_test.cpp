// Runs the built executable as the hub would: a configuration directory, a working directory and
// a real broker, stopped by a signal or a factory reset.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/random.h"
#include "brackenfold/prime/envelopes.h"
#include "brackenfold/prime/records.h"
#include "brackenfold/prime/testing/fake_central_service.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/timeseries/testing/influxd.h"
#include "trelkit/compressor.h"
#include "trelkit/message.h"
#include "trelkit/testing/broker.h"
#include "trelkit/testing/peer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace prime = brackenfold::prime;
using loadwarden::devicemanager::testing::ServiceAddress;
using loadwarden::timeseries::testing::InfluxdEnvironment;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using trelkit::testing::Broker;
using trelkit::testing::Eventually;
using trelkit::testing::TestClient;

const auto* const kInfluxd = ::testing::AddGlobalTestEnvironment(new InfluxdEnvironment);

constexpr const char* kInfluxPassword = "influx-secret";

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
  std::optional<int> Exit(std::chrono::milliseconds limit = 60s) {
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
    const auto deadline = std::chrono::steady_clock::now() + 60s;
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

// The hub's inventory as the central service's double answers it: a car charger, later a main
// meter.
prime::Device Charger(std::int64_t id) {
  using loadwarden::devicemanager::testing::InventoryDevice;
  using loadwarden::devicemanager::testing::InventoryService;
  return InventoryDevice(
      id, "Charger",
      {{"meter_elec", loadwarden::devicemanager::testing::MeterService()},
       {"chargepoint",
        InventoryService({"cmd.charge.start", "cmd.charge.stop", "cmd.state.get_report",
                          "evt.state.report", "cmd.current_session.set_current",
                          "cmd.current_session.get_report", "evt.current_session.report"},
                         {{"sup_states", {"charging", "ready_to_charge"}}})}});
}

prime::Device MainMeter(std::int64_t id) {
  auto d = loadwarden::devicemanager::testing::InventoryDevice(
      id, "Main", {{"meter_elec", loadwarden::devicemanager::testing::MeterService()}});
  d.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
  return d;
}

// The same charger, load balancing capable: it takes a current and says its maximum, grid type
// and phases.
prime::Device BalancingCharger(std::int64_t id) {
  prime::Device d = Charger(id);
  d.Services["chargepoint"].Props.merge(
      prime::AnyMap{{"sup_max_current", 32}, {"grid_type", "TN"}, {"phases", 3}});
  return d;
}

// A device adapter on the broker: records every command that would change a device (requests
// for reports, such as the watcher's, are not) and confirms a charger's new current with the
// current-session report the charger would send.
class ChargerAdapter {
 public:
  struct Command {
    std::string topic;
    nlohmann::json envelope;
  };

  static std::unique_ptr<ChargerAdapter> Start(const std::string& uri) {
    auto adapter = std::unique_ptr<ChargerAdapter>(new ChargerAdapter);
    auto peer = trelkit::testing::TrelPeer::Start(
        uri, {"pt:j1/mt:cmd/rt:dev/#"},
        [a = adapter.get()](const std::string& topic, const trelkit::TrelMessage& command) {
          return a->Serve(topic, command);
        });
    if (!peer) return nullptr;
    adapter->peer_ = std::move(*peer);
    return adapter;
  }

  // The first command after the `seen` ones, waiting up to `limit`.
  std::optional<Command> Next(std::size_t seen, base::Duration limit = 30s) {
    std::unique_lock lock(mu_);
    if (!arrived_.wait_for(lock, limit, [&] { return commands_.size() > seen; }))
      return std::nullopt;
    return commands_[seen];
  }

 private:
  ChargerAdapter() = default;

  std::vector<trelkit::testing::TrelPeer::Reply> Serve(const std::string& topic,
                                                       const trelkit::TrelMessage& command) {
    if (command.Type.ends_with(".get_report")) return {};
    {
      std::lock_guard lock(mu_);
      commands_.push_back({topic, nlohmann::json::parse(*command.SerializeToJson())});
    }
    arrived_.notify_all();
    auto current = command.GetIntValue();
    if (command.Type != "cmd.current_session.set_current" || !current) return {};
    auto report =
        trelkit::NewMessage("evt.current_session.report", "chargepoint", "float", 1.5,
                            trelkit::Props{{"offered_current", std::to_string(*current)}});
    std::string evt = topic;
    evt.replace(evt.find("/mt:cmd/"), 8, "/mt:evt/");
    return {{evt, trelkit::testing::TrelPeer::Json(*report)}};
  }

  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Command> commands_;                     // guarded by mu_
  std::unique_ptr<trelkit::testing::TrelPeer> peer_;  // last: its thread stops first
};

// The one component an inventory request's value asks for.
std::string RequestedComponent(std::string_view value) {
  auto request = base::json::Read<prime::Request>(value);
  if (!request || !request->Param || request->Param->Components.size() != 1) return "?";
  return request->Param->Components[0];
}

// A broker, the central service's double answering with the charger and an empty state, and the
// defaults file with InfluxDB down.
class LoadwardenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    fs::create_directories(config_);
    fs::create_directories(work_);
    WriteConfig(nlohmann::json::object());
    auto peer = TestClient::Connect(broker_.Uri());
    ASSERT_TRUE(peer);
    peer_ = std::move(*peer);
    ASSERT_TRUE(peer_->Subscribe("pt:j1/mt:evt/#"));

    auto hub = prime::testing::FakeCentralService::Start(broker_.Uri());
    ASSERT_TRUE(hub) << hub.error().Text();
    hub_ = std::move(*hub);
    hub_->Respond(
        [devices = *base::json::Write(prime::Devices{std::make_shared<prime::Device>(Charger(2))})](
            const trelkit::TrelMessage& request) -> std::optional<std::string> {
          if (RequestedComponent(request.GetRawObjectValue()) == "device")
            return R"({"cmd":"get","success":true,"param":{"device":)" + devices + "}}";
          return R"({"cmd":"get","success":true,"param":{"state":{"devices":[]}}})";
        });
  }
  void TearDown() override { fs::remove_all(root_); }

  // The defaults file: the test's broker, InfluxDB down, and `overrides` laid over that.
  void WriteConfig(const nlohmann::json& overrides) {
    nlohmann::json config = {{"mqtt_server_uri", broker_.Uri()},
                             {"mqtt_client_id_prefix", "lw-" + base::NewUUID()},
                             {"log_level", "info"},
                             {"influx_db_url", loadwarden::timeseries::testing::UnusedAddress()},
                             {"influx_db_user", "lw"},
                             {"influx_db_password", kInfluxPassword}};
    config.update(overrides);
    Write(config_ / "config.json", config.dump());
  }

  void Publish(std::string topic, std::shared_ptr<trelkit::TrelMessage> m) {
    ASSERT_TRUE(peer_->Publish(topic, *m->SerializeToJson()));
  }

  // The components of the inventory requests so far.
  std::vector<std::string> Requested() const {
    std::vector<std::string> out;
    for (const auto& body : hub_->Requests())
      out.push_back(RequestedComponent(nlohmann::json::parse(body)["val"].dump()));
    return out;
  }

  Broker broker_;
  std::unique_ptr<TestClient> peer_;
  std::unique_ptr<prime::testing::FakeCentralService> hub_;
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
  // The service's own reports (its status and effective schedule at start) may come first.
  auto answer = peer_->Next();
  while (answer && answer->topic != "pt:j1/mt:evt/rt:discovery") answer = peer_->Next();
  ASSERT_TRUE(answer);
  auto body = nlohmann::json::parse(answer->payload);
  EXPECT_EQ(body["corid"], request->UID);
  EXPECT_EQ(body["src"], "loadwarden");
  EXPECT_EQ(body["val"]["resource_name"], "loadwarden");
  EXPECT_EQ(body["val"]["resource_full_name"], "Loadwarden");
  EXPECT_EQ(body["val"]["instance_id"], "1");
  EXPECT_EQ(body["val"]["configs"], nullptr);
  // InfluxDB is down, so the store cannot seed the charger's meter history; the service runs on,
  // and the store's task retries later.
  ASSERT_TRUE(lw.WaitFor("store: failed to refresh devices", "lw.log")) << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  const std::string log = Read(work_ / "lw.log");
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line);
    std::string msg = entry["msg"];
    if (msg.starts_with("application:")) messages.push_back(msg);
    if (msg == "failed to initialize loadwarden repository, continuing without it" ||
        msg == "store: failed to refresh devices") {
      EXPECT_EQ(entry["level"], "error") << msg;
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"application: starting the application",
                                                "application: the application is started",
                                                "application: stopping the application",
                                                "application: the application is stopped"}));
  // Nor can the guards' database be set up; start-up goes on without it.
  EXPECT_THAT(log, HasSubstr("failed to initialize loadwarden repository, continuing without it"));
  EXPECT_THAT(log, Not(HasSubstr(kInfluxPassword)));
  EXPECT_TRUE(fs::exists(work_ / "data.db"));
}

TEST_F(LoadwardenTest, FollowsTheInventoryAndTheDeviceReportsOfTheHub) {
  auto* influx = InfluxdEnvironment::Server();
  ASSERT_NE(influx, nullptr);
  ASSERT_TRUE(influx->Reset());
  WriteConfig({{"influx_db_url", influx->Url()},
               {"influx_db_user", influx->User()},
               {"influx_db_password", influx->Password()}});
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  // The observer's first load, then the store seeding its new charger.
  ASSERT_TRUE(hub_->WaitForRequests(2)) << lw.Stderr();

  // The charger's reports reach the store through the device subscriptions, and session
  // detection stores what it announced (the reports go out again until the store has the charger).
  const std::string topic =
      "pt:j1/mt:evt" + loadwarden::devicemanager::testing::ServiceAddress(2, "chargepoint");
  auto started = trelkit::NewMessage("evt.current_session.report", "chargepoint", "float", 1.5,
                                     trelkit::Props{{"started_at", "2024-03-05T10:00:00Z"}});
  EXPECT_TRUE(Eventually(
      [&] {
        Publish(topic, trelkit::NewStringMessage("evt.state.report", "chargepoint", "charging"));
        Publish(topic, started);
        return Read(work_ / "data.db").find("device_manager:charging_session_detection:2") !=
               std::string::npos;
      },
      60s))
      << lw.Stderr();

  // A device added in the hub: the notification patches the inventory and the store seeds the
  // new meter.
  const std::string added = *base::json::Write(MainMeter(5));
  ASSERT_TRUE(hub_->Notify(R"({"cmd":"add","component":"device","id":5,"param":)" + added + "}"));
  ASSERT_TRUE(hub_->WaitForRequests(3)) << lw.Stderr();
  EXPECT_THAT(Requested(), ElementsAre("device", "state", "state"));

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(ContainsRegex("ERRO[^\n]*store: failed")));
  EXPECT_THAT(lw.Stderr(), HasSubstr("application: the application is stopped"));
}

// With a delivery area set, the first reporting run asks the cloud; its gzip'ed answer on the
// compressed cloud topic is stored and the price now is reported on the service's own topic.
TEST_F(LoadwardenTest, AsksTheCloudForPricesAndReportsThePriceNow) {
  WriteConfig({{"energy_price", {{"delivery_area", "NO1"}, {"vat_rate", 25}}}});
  auto cloud = TestClient::Connect(broker_.Uri(), "cloud");
  ASSERT_TRUE(cloud);
  ASSERT_TRUE((*cloud)->Subscribe("pt:j1/mt:cmd/rt:cloud/rn:loadwarden/ad:energy_price"));
  Process lw(work_, {"-c", config_.string()});
  auto request = (*cloud)->Next(30s);
  ASSERT_TRUE(request) << lw.Stderr();
  auto asked = nlohmann::json::parse(request->payload);
  EXPECT_EQ(asked["type"], "cmd.energy_price.get_schedule_report");
  EXPECT_EQ(asked["val"],
            nlohmann::json::parse(R"({"delivery_area":"NO1","vat_rate":25,"scale":100})"));

  // A flat price from a day ago to a day ahead, due in an hour.
  const auto now = base::Now().In(base::Zone::UTC());
  const auto start = now.Truncate(1h).Add(-24h);
  nlohmann::json prices = nlohmann::json::array();
  for (int h = 0; h < 48; ++h) {
    prices.push_back({{"from", start.Add(std::chrono::hours(h)).FormatRFC3339()},
                      {"to", start.Add(std::chrono::hours(h + 1)).FormatRFC3339()},
                      {"spot_price", 100}});
  }
  nlohmann::json report = {{"timezone", "UTC"},    {"next_update", now.Add(1h).FormatRFC3339()},
                           {"prices", prices},     {"delivery_area", "NO1"},
                           {"currency", "NOK"},    {"scale", 100},
                           {"energy_unit", "kWh"}, {"vat_rate", 25}};
  auto answer = trelkit::NewMessage("evt.energy_price.schedule_report", "energy_price", "object",
                                    trelkit::ObjectValue{report.dump()});
  auto body = trelkit::NewMsgCompressor()->CompressTrelMsg(*answer);
  ASSERT_TRUE(body);
  ASSERT_TRUE((*cloud)->Publish("pt:j1c1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price", *body));

  std::optional<nlohmann::json> priceNow;
  while (auto m = peer_->Next(30s)) {
    auto envelope = nlohmann::json::parse(m->payload);
    if (m->topic == "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1" &&
        envelope["type"] == "evt.energy_price.report") {
      priceNow = envelope["val"];
      break;
    }
  }
  ASSERT_TRUE(priceNow) << lw.Stderr();
  EXPECT_EQ((*priceNow)["spot_price"], 100);
  EXPECT_EQ((*priceNow)["currency"], "NOK");
  EXPECT_EQ((*priceNow)["classification"], "low");
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// A stop signal ends the process cleanly whatever state the broker is in: while the connect
// ladder is still retrying a refusing broker, and after the broker went away (the stop then skips
// the unsubscriptions instead of failing on them).
TEST_F(LoadwardenTest, StopSignalsEndTheProcessWithStatusZeroWhateverTheBroker) {
  struct Case {
    std::string name;
    bool brokerGoneBeforeStart;
    std::string waitFor;
  };
  for (const auto& c : std::vector<Case>{
           {"refusing broker during the start", true, "Connecting to MQTT broker"},
           {"broker gone after the start", false, "application: the application is started"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(broker_.Running() || broker_.Start());
    if (c.brokerGoneBeforeStart) broker_.Stop();
    Process lw(work_, {"-c", config_.string()});
    ASSERT_TRUE(lw.WaitFor(c.waitFor)) << lw.Stderr();
    if (!c.brokerGoneBeforeStart) broker_.Stop();
    lw.Signal(SIGTERM);
    EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  }
}

TEST_F(LoadwardenTest, FactoryResetEndsTheProcessNormallyAndTheDefaultDirectoryIsHere) {
  // Without "-c" the defaults file is the working directory's own.
  fs::copy_file(config_ / "config.json", work_ / "config.json");
  Process lw(work_, {});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  Publish("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1",
          trelkit::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_NE(lw.Stderr().find("application: factory reset of the application data is completed"),
            std::string::npos)
      << lw.Stderr();
  EXPECT_TRUE(fs::exists(work_ / "config.json")) << "the defaults file is never removed";
}

TEST_F(LoadwardenTest, FactoryResetRemovesTheConfigurationFileAndItsBackup) {
  Write(work_ / "config.json", R"({"log_level": "debug"})");
  Write(work_ / "config.json.bak", R"({"log_level": "trace"})");
  const std::string defaults = Read(config_ / "config.json");
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  Publish("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1",
          trelkit::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(),
              HasSubstr("application: factory reset of the application data is completed"));
  EXPECT_FALSE(fs::exists(work_ / "config.json"));
  EXPECT_FALSE(fs::exists(work_ / "config.json.bak"));
  EXPECT_EQ(Read(config_ / "config.json"), defaults);
}

TEST_F(LoadwardenTest, LogLevelCommandsChangeAndSaveTheSetting) {
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  // The answer to `request`, skipping whatever else the service reports meanwhile.
  auto answer = [&](const std::shared_ptr<trelkit::TrelMessage>& request) -> nlohmann::json {
    Publish(topic, request);
    for (int i = 0; i < 100; ++i) {
      auto m = peer_->Next();
      if (!m) break;
      auto body = nlohmann::json::parse(m->payload);
      if (body.value("corid", "") == request->UID) return body;
    }
    return nullptr;
  };

  auto set = answer(trelkit::NewStringMessage("cmd.log.set_level", "loadwarden", "WARN"));
  ASSERT_FALSE(set.is_null()) << lw.Stderr();
  EXPECT_EQ(set["type"], "evt.log.level_report");
  EXPECT_EQ(set["val"], "warning");
  auto saved = nlohmann::json::parse(Read(work_ / "config.json"));
  EXPECT_EQ(saved["log_level"], "WARN");
  EXPECT_EQ(saved["influx_db_password"], kInfluxPassword) << "the whole record is saved";

  auto get = answer(trelkit::NewNullMessage("cmd.log.get_level", "loadwarden"));
  ASSERT_FALSE(get.is_null()) << lw.Stderr();
  EXPECT_EQ(get["val"], "WARN");

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(HasSubstr(kInfluxPassword)));
}

TEST_F(LoadwardenTest, StartUpFailuresEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view text;
  };
  const std::string empty = (root_ / "empty").string();
  fs::create_directories(empty);
  fs::create_directories(root_ / "ftp");
  Write(root_ / "ftp" / "config.json", nlohmann::json{{"influx_db_url", "ftp://127.0.0.1:8086"},
                                                      {"influx_db_password", kInfluxPassword}}
                                           .dump());
  for (const auto& c : std::vector<Case>{
           {{"-c", empty}, 1, "failed to load configuration"},
           {{"-c", (root_ / "ftp").string()}, 1, "failed to create Influx DB client"},
           {{"-x"}, 2, "flag provided but not defined: -x"},
           {{"-h"}, 0, "Configuration directory."},
       }) {
    SCOPED_TRACE(c.text);
    Process lw(root_ / "empty", c.args);
    EXPECT_EQ(lw.Exit(), c.status);
    EXPECT_NE(lw.Stderr().find(c.text), std::string::npos) << lw.Stderr();
    EXPECT_THAT(lw.Stderr(), Not(HasSubstr(kInfluxPassword)));
  }
}

// The max guard's alert cannot be read: the legacy file is no file at all. The process ends
// with the one fatal line before it connects anywhere.
TEST_F(LoadwardenTest, AnUnreadableAlertStateEndsTheProcess) {
  fs::create_directories(work_ / "alert.json");
  Process lw(work_, {"-c", config_.string()});
  EXPECT_EQ(lw.Exit(), 1);
  EXPECT_THAT(lw.Stderr(), HasSubstr("failed to load alert state")) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(HasSubstr("application: starting the application")));
}

// The road from the fuse to the charger: the hub's main meter reports phase currents above what
// the fuse allows while the controlled charger charges, and the balance guard's lower current
// reaches the charger as its device command.
TEST_F(LoadwardenTest, AnOverloadedFuseLowersTheChargersCurrent) {
  auto* influx = InfluxdEnvironment::Server();
  ASSERT_NE(influx, nullptr);
  ASSERT_TRUE(influx->Reset());
  hub_->Respond([devices = *base::json::Write(
                     prime::Devices{std::make_shared<prime::Device>(BalancingCharger(2)),
                                    std::make_shared<prime::Device>(MainMeter(5))})](
                    const trelkit::TrelMessage& request) -> std::optional<std::string> {
    if (RequestedComponent(request.GetRawObjectValue()) == "device")
      return R"({"cmd":"get","success":true,"param":{"device":)" + devices + "}}";
    return R"({"cmd":"get","success":true,"param":{"state":{"devices":[]}}})";
  });
  // The guard cycle runs every second, so the balance guard's action is applied within one; no
  // pause after a command, and a back-off after the charger started of a millisecond (zero
  // means the default of 30 s), so the first cycle acts.
  WriteConfig(
      {{"influx_db_url", influx->Url()},
       {"influx_db_user", influx->User()},
       {"influx_db_password", influx->Password()},
       {"log_level", "debug"},
       {"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}, {"execution_cooldown", "0s"}}},
       {"device_manager", {{"auto_start_backoff", "1ms"}}},
       {"balance_guard",
        {{"controlled_devices", {2}},
         {"fuse_limit", 25},
         {"sensitivity", "balanced"},
         {"report_internals", true}}}});
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  auto discovery = trelkit::NewNullMessage("cmd.discovery.request", "system");
  Publish("pt:j1/mt:cmd/rt:discovery", discovery);
  auto answer = peer_->Next();
  while (answer && answer->topic != "pt:j1/mt:evt/rt:discovery") answer = peer_->Next();
  ASSERT_TRUE(answer) << lw.Stderr();
  EXPECT_EQ(nlohmann::json::parse(answer->payload)["corid"], discovery->UID);

  // The charger charges at 16 A on every phase. Its reports go out again until the store knows
  // it: the stored session start shows that both its state and its offered current were recorded.
  const std::string evt = "pt:j1/mt:evt";
  const auto started = base::Now().Add(-10min).FormatRFC3339();
  ASSERT_TRUE(Eventually(
      [&] {
        Publish(evt + ServiceAddress(2, "chargepoint"),
                trelkit::NewStringMessage("evt.state.report", "chargepoint", "charging"));
        Publish(evt + ServiceAddress(2, "meter_elec"),
                trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                                    trelkit::FloatMap{{"i1", 16}, {"i2", 16}, {"i3", 16}}));
        Publish(evt + ServiceAddress(2, "chargepoint"),
                trelkit::NewMessage(
                    "evt.current_session.report", "chargepoint", "float", 1.5,
                    trelkit::Props{{"started_at", started}, {"offered_current", "16"}}));
        return Read(work_ / "data.db").find("device_manager:charging_session_detection:2") !=
               std::string::npos;
      },
      20s))
      << lw.Stderr();

  // 30 A on each phase of a 25 A fuse at "balanced" (22.5 A allowed): without the charger's 16 A
  // the household draws 14 A, which leaves floor(22.5 - 14 + 0.2) = 8 A for the charger.
  Publish(evt + ServiceAddress(5, "meter_elec"),
          trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                              trelkit::FloatMap{{"i1", 30}, {"i2", 30}, {"i3", 30}}));
  auto command = adapter->Next(0);
  ASSERT_TRUE(command) << lw.Stderr();
  EXPECT_EQ(command->topic, "pt:j1/mt:cmd" + ServiceAddress(2, "chargepoint"));
  EXPECT_EQ(command->envelope["type"], "cmd.current_session.set_current");
  EXPECT_EQ(command->envelope["val_t"], "int");
  EXPECT_LT(command->envelope["val"], 16);
  EXPECT_EQ(command->envelope["val"], 8);
  EXPECT_EQ(command->envelope["src"], "loadwarden");
  EXPECT_THAT(lw.Stderr(), HasSubstr("Balance guard recommendations:"));

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  // The charger confirmed the new current, so the execution logged a success and nothing else
  // was sent.
  EXPECT_FALSE(adapter->Next(1, 0s)) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(ContainsRegex("ERRO[^\n]*(manager|loadwarden|balance_guard):")));
}

}  // namespace
