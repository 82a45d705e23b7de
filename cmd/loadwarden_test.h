// The executable's test fixtures: the built program as a child process, a device adapter
// double on the broker, and a broker with the central service's double and a defaults file. Used
// only by the tests in this directory; every test binary that includes it shares one influxd.
#pragma once
#include <fcntl.h>
#include <fmt/format.h>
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
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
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

namespace loadwarden::cmd::testing {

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

// One InfluxDB server for the whole test binary, started before the first test.
inline const auto* const kInfluxd = ::testing::AddGlobalTestEnvironment(new InfluxdEnvironment);

inline constexpr const char* kInfluxPassword = "influx-secret";

inline std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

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

  // Waits up to `limit` until `file` in the working directory holds `text`.
  bool WaitFor(std::string_view text, const std::string& file = "stderr.txt",
               std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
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

// How often `what` occurs in `text` (a log).
inline std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The hub's inventory as the central service's double answers it: a car charger, later a main
// meter.
inline prime::Device Charger(std::int64_t id) {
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

inline prime::Device MainMeter(std::int64_t id) {
  auto d = loadwarden::devicemanager::testing::InventoryDevice(
      id, "Main", {{"meter_elec", loadwarden::devicemanager::testing::MeterService()}});
  d.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
  return d;
}

// The same charger, load balancing capable: it takes a current and says its maximum, grid type
// and phases.
inline prime::Device BalancingCharger(std::int64_t id) {
  prime::Device d = Charger(id);
  d.Services["chargepoint"].Props.merge(
      prime::AnyMap{{"sup_max_current", 32}, {"grid_type", "TN"}, {"phases", 3}});
  return d;
}

// The same charger switching between one phase and three.
inline prime::Device PhaseSwitchingCharger(std::int64_t id) {
  prime::Device d = BalancingCharger(id);
  auto& chargepoint = d.Services["chargepoint"];
  for (const char* i : {"cmd.phase_mode.set", "evt.phase_mode.report", "cmd.phase_mode.get_report"})
    chargepoint.Interfaces.push_back(i);
  chargepoint.Props["sup_phase_modes"] = {"NL1", "NL2", "NL3", "NL1L2L3"};
  return d;
}

// A device adapter on the broker: records every command that would change a device (requests
// for reports, such as the watcher's, are not) and confirms a charging charger's new current with
// the current-session report the charger would send, and its new phase mode with its phase-mode
// report. As the hub's adapters do, it confirms neither while the charger is not charging (as
// its state reports on the broker last said), and changes nothing by itself: a current and phase
// mode the user set stand until a command changes them.
class ChargerAdapter {
 public:
  struct Command {
    std::string topic;
    nlohmann::json envelope;
    // The confirming report an adapter that does not confirm by itself left for the test to send.
    std::optional<trelkit::testing::TrelPeer::Reply> confirmation;
  };

  // With `confirming` off a command's confirming report is not sent but kept with the command, so
  // that a test can order it against what else the service hears.
  static std::unique_ptr<ChargerAdapter> Start(const std::string& uri, bool confirming = true) {
    auto adapter = std::unique_ptr<ChargerAdapter>(new ChargerAdapter(confirming));
    auto peer = trelkit::testing::TrelPeer::Start(
        uri, {"pt:j1/mt:cmd/rt:dev/#", "pt:j1/mt:evt/rt:dev/#"},
        [a = adapter.get()](const std::string& topic, const trelkit::TrelMessage& command) {
          return a->Serve(topic, command);
        });
    if (!peer) return nullptr;
    adapter->peer_ = std::move(*peer);
    return adapter;
  }

  // The first command after the `seen` ones, waiting up to `limit`.
  std::optional<Command> Next(std::size_t seen, base::Duration limit = 30s) {
    base::UniqueLock lock(mu_);
    if (!arrived_.wait_for(lock.native(), limit, [&] {
          mu_.AssertHeld();
          return commands_.size() > seen;
        }))
      return std::nullopt;
    return commands_[seen];
  }

  // The current that the first command after the `seen` ones sets, waiting up to `limit`; none
  // when no command came or it set no charging current.
  std::optional<int> NextCurrent(std::size_t seen, base::Duration limit = 30s) {
    auto command = Next(seen, limit);
    if (!command || command->envelope["type"] != "cmd.current_session.set_current" ||
        !command->envelope["val"].is_number_integer())
      return std::nullopt;
    return command->envelope["val"].get<int>();
  }

 private:
  explicit ChargerAdapter(bool confirming) : confirming_(confirming) {}

  std::vector<trelkit::testing::TrelPeer::Reply> Serve(const std::string& topic,
                                                       const trelkit::TrelMessage& command) {
    std::string evt = topic;
    if (auto at = evt.find("/mt:evt/"); at != std::string::npos) {
      if (command.Type == "evt.state.report") {
        base::MutexLock lock(mu_);
        charging_[evt] = command.GetStringValue() == "charging";
      }
      return {};
    }
    if (command.Type.ends_with(".get_report")) return {};
    Command received{topic, nlohmann::json::parse(*command.SerializeToJson()), std::nullopt};
    evt.replace(evt.find("/mt:cmd/"), 8, "/mt:evt/");
    bool charging = false;
    {
      base::MutexLock lock(mu_);
      charging = charging_[evt];
    }
    std::vector<trelkit::testing::TrelPeer::Reply> replies;
    if (auto current = command.GetIntValue();
        command.Type == "cmd.current_session.set_current" && current && charging) {
      auto report =
          trelkit::NewMessage("evt.current_session.report", "chargepoint", "float", 1.5,
                              trelkit::Props{{"offered_current", std::to_string(*current)}});
      replies.push_back({evt, trelkit::testing::TrelPeer::Json(*report)});
    }
    if (auto mode = command.GetStringValue();
        command.Type == "cmd.phase_mode.set" && mode && charging) {
      auto report = trelkit::NewStringMessage("evt.phase_mode.report", "chargepoint", *mode);
      replies.push_back({evt, trelkit::testing::TrelPeer::Json(*report)});
    }
    if (!confirming_ && !replies.empty()) received.confirmation = std::move(replies.front());
    {
      base::MutexLock lock(mu_);
      commands_.push_back(std::move(received));
    }
    arrived_.notify_all();
    if (!confirming_) return {};
    return replies;
  }

  const bool confirming_;
  base::Mutex mu_;
  std::condition_variable arrived_;
  std::vector<Command> commands_ LW_GUARDED_BY(mu_);
  std::map<std::string, bool> charging_ LW_GUARDED_BY(mu_);  // by state topic
  std::unique_ptr<trelkit::testing::TrelPeer> peer_;         // last: its thread stops first
};

// The one component an inventory request's value asks for.
inline std::string RequestedComponent(std::string_view value) {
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
    ServeInventory({Charger(2)});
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

  // The central service's double answers with `devices` and an empty state from now on.
  void ServeInventory(const std::vector<prime::Device>& devices) {
    prime::Devices list;
    for (const auto& d : devices) list.push_back(std::make_shared<prime::Device>(d));
    hub_->Respond([json = *base::json::Write(list)](
                      const trelkit::TrelMessage& request) -> std::optional<std::string> {
      if (RequestedComponent(request.GetRawObjectValue()) == "device")
        return R"({"cmd":"get","success":true,"param":{"device":)" + json + "}}";
      return R"({"cmd":"get","success":true,"param":{"state":{"devices":[]}}})";
    });
  }

  // The charger `id` charges at `amps` on every phase, in the session that started at `started`
  // (ten minutes ago when empty): its reports go out again until the store knows it, which the
  // stored session start shows (both its state and its offered current were recorded).
  bool ReportCharging(std::int64_t id, double amps = 16, std::string started = "") {
    const std::string evt = "pt:j1/mt:evt";
    if (started.empty())
      started = base::SystemClock::Instance().Now().Add(-std::chrono::minutes(10)).FormatRFC3339();
    const auto offered = std::to_string(static_cast<int>(amps));
    return Eventually(
        [&] {
          Publish(evt + ServiceAddress(id, "chargepoint"),
                  trelkit::NewStringMessage("evt.state.report", "chargepoint", "charging"));
          Publish(evt + ServiceAddress(id, "meter_elec"),
                  trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                                      trelkit::FloatMap{{"i1", amps}, {"i2", amps}, {"i3", amps}}));
          Publish(evt + ServiceAddress(id, "chargepoint"),
                  trelkit::NewMessage(
                      "evt.current_session.report", "chargepoint", "float", 1.5,
                      trelkit::Props{{"started_at", started}, {"offered_current", offered}}));
          return Read(work_ / "data.db")
                     .find("device_manager:charging_session_detection:" + std::to_string(id)) !=
                 std::string::npos;
        },
        std::chrono::seconds(60));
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

  // The service's answer to `request` published on `topic`, skipping whatever else it reports
  // meanwhile; null when none comes.
  nlohmann::json Answer(const std::string& topic,
                        const std::shared_ptr<trelkit::TrelMessage>& request) {
    auto answers = Answers(topic, request, 1);
    return answers.empty() ? nullptr : answers.front();
  }

  // The first `count` answers to `request`, in arrival order; fewer when no more come.
  std::vector<nlohmann::json> Answers(const std::string& topic,
                                      const std::shared_ptr<trelkit::TrelMessage>& request,
                                      std::size_t count) {
    Publish(topic, request);
    std::vector<nlohmann::json> answers;
    for (int i = 0; i < 100 && answers.size() < count; ++i) {
      auto m = peer_->Next(30s);
      if (!m) break;
      auto body = nlohmann::json::parse(m->payload, nullptr, false);
      if (body.is_object() && body.value("corid", "") == request->UID) answers.push_back(body);
    }
    return answers;
  }

  // `amps` on every phase of the main meter `id`.
  void ReportMainMeter(std::int64_t id, double amps) {
    Publish("pt:j1/mt:evt" + ServiceAddress(id, "meter_elec"),
            trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                                trelkit::FloatMap{{"i1", amps}, {"i2", amps}, {"i3", amps}}));
  }

  Broker broker_;
  std::unique_ptr<TestClient> peer_;
  std::unique_ptr<prime::testing::FakeCentralService> hub_;
  fs::path root_ = fs::temp_directory_path() / ("loadwarden-" + base::NewUUID());
  fs::path config_ = root_ / "config";
  fs::path work_ = root_ / "work";

  // The service's answer to `request` sent to its own topic, skipping whatever else it reports
  // meanwhile; null when none came.
  nlohmann::json Ask(const std::shared_ptr<trelkit::TrelMessage>& request) {
    return Answer("pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1", request);
  }

  // The defaults file with the binary's InfluxDB server, emptied, and `overrides` laid over that;
  // the hub serves the load-balancing charger 2 and the main meter 5. False, with a failure
  // added, when the server cannot be had.
  bool ChargerAndMainMeterOverInflux(const nlohmann::json& overrides) {
    nlohmann::json config = overrides;
    if (!OverInflux(config)) return false;
    ServeInventory({BalancingCharger(2), MainMeter(5)});
    WriteConfig(config);
    return true;
  }

  // `config` with the binary's InfluxDB server, emptied, laid under it. False, with a failure
  // added, when the server cannot be had.
  static bool OverInflux(nlohmann::json& config) {
    auto* influx = InfluxdEnvironment::Server();
    if (influx == nullptr || !influx->Reset()) {
      ADD_FAILURE() << "no InfluxDB server";
      return false;
    }
    nlohmann::json over = {{"influx_db_url", influx->Url()},
                           {"influx_db_user", influx->User()},
                           {"influx_db_password", influx->Password()}};
    over.update(config);
    config = std::move(over);
    return true;
  }

  // The rows `query` selects from the service's database on the binary's InfluxDB server; none
  // when the database is not there yet.
  static std::vector<nlohmann::json> Rows(const std::string& query) {
    std::vector<nlohmann::json> rows;
    auto answer = InfluxdEnvironment::Server()->Query(query, "loadwarden");
    if (!answer) return rows;
    for (const auto& result : (*answer)["results"])
      for (const auto& series : result.value("series", nlohmann::json::array()))
        for (const auto& row : series["values"]) rows.push_back(row);
    return rows;
  }

  // How many decisions the max guard has made after `since`: each records the status it decided
  // on, so a test can wait for the service's cycles instead of for a while of the clock.
  static std::size_t MaxGuardDecisionsAfter(const base::Time& since) {
    return Rows(fmt::format("SELECT power FROM autogen.energy_status WHERE time > {}",
                            since.UnixNano()))
        .size();
  }

  // The service started over the defaults file with `config` laid over it, the hub serving
  // `inventory`; null, with a failure added, when it did not start.
  std::unique_ptr<Process> StartWith(const nlohmann::json& config,
                                     const std::vector<prime::Device>& inventory) {
    WriteConfig(config);
    return Start(inventory);
  }

  // The service started over the defaults file as it stands, the hub serving `inventory`; null,
  // with a failure added, when it did not start.
  std::unique_ptr<Process> Start(const std::vector<prime::Device>& inventory) {
    ServeInventory(inventory);
    auto lw = std::make_unique<Process>(work_, std::vector<std::string>{"-c", config_.string()});
    if (lw->WaitFor("application: the application is started")) return lw;
    ADD_FAILURE() << lw->Stderr();
    return nullptr;
  }
};

// The balance guard on the charger 2 behind a 25 A fuse at the sensitivity "balanced", with the
// members of `extra` laid over it.
inline nlohmann::json BalanceGuardingCharger2(const nlohmann::json& extra) {
  nlohmann::json section = {
      {"controlled_devices", {2}}, {"fuse_limit", 25}, {"sensitivity", "balanced"}};
  section.update(extra);
  return section;
}

// The max guard on the charger 2 with an hour of 0.1 kWh, a cycle every second on the power the
// meter last reported, and no pause within a test (an alert is borne for an hour): a household
// that draws kilowatts holds the charger at its lowest step in whatever minute of the clock hour
// a test runs.
inline nlohmann::json MaxGuardingCharger2() {
  return {{"controlled_devices", {2}}, {"hourly_energy_limit", 0.1},
          {"guard_interval", "1s"},    {"power_refresh_interval", "1h"},
          {"minimal_time_left", "0s"}, {"tolerance_period", "1h"}};
}

// The cloud's schedule report of a flat spot price of 100 from a day ago to a day ahead in area
// NO1 (zone UTC, scale 100), due in an hour, with the members of `extra` laid over it.
inline nlohmann::json FlatPriceSchedule(const nlohmann::json& extra) {
  const auto now = base::SystemClock::Instance().Now().In(base::Zone::UTC());
  const auto start = now.Truncate(1h).Add(-24h);
  nlohmann::json prices = nlohmann::json::array();
  for (int h = 0; h < 48; ++h) {
    prices.push_back({{"from", start.Add(std::chrono::hours(h)).FormatRFC3339()},
                      {"to", start.Add(std::chrono::hours(h + 1)).FormatRFC3339()},
                      {"spot_price", 100}});
  }
  nlohmann::json report = {{"timezone", "UTC"},   {"next_update", now.Add(1h).FormatRFC3339()},
                           {"prices", prices},    {"delivery_area", "NO1"},
                           {"currency", "NOK"},   {"scale", 100},
                           {"energy_unit", "kWh"}};
  report.update(extra);
  return report;
}

}  // namespace loadwarden::cmd::testing

LW_BROKER_TESTS("LoadwardenTest.*");
