// The whole service under load, as the hub runs it: from a main-meter current report published on
// the broker to the charger's new current arriving on the charger's topic, over 1,000 reports;
// then the running service's resident memory and the CPU time it spends over one minute of idle.
//
//   build/bench/bench/loadwarden_bench [reports] [guard interval] [idle seconds]  # 1000 100ms 60
//
// It runs the built `loadwarden` against a mosquitto and an influxd of its own, with the hub's
// central service played by its test double and the charger played here: it confirms each new
// current with the report a charger sends. The reports alternate between 30 A and 28 A on every
// phase of a 25 A fuse ("balanced", 22.5 A allowed) while the charger draws 16 A, so the balance
// guard asks for 8 A and 10 A in turn and every report gives a command. The balance guard's
// back-offs and the executor's cool-down are zero and the device manager's back-off after the
// charger started is a millisecond, so each report can be answered at once.
//
// A balancing action reaches the charger on the next guard cycle, which runs on its periodic
// task: each latency includes the wait for that tick. A meter reports whenever it likes, so each
// report leaves after a random pause of up to one guard interval (a fixed seed), not in step with
// the ticks; the wait is then on average half the interval.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration/duration.h"
#include "base/json.h"
#include "base/random.h"
#include "brackenfold/prime/records.h"
#include "brackenfold/prime/testing/fake_central_service.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/timeseries/testing/influxd.h"
#include "trelkit/message.h"
#include "trelkit/testing/broker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace prime = brackenfold::prime;
namespace devices = loadwarden::devicemanager::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kCharger = 2;
constexpr std::int64_t kMeter = 5;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A load-balancing charger and the main meter, as the hub's inventory lists them.
std::string Inventory() {
  auto charger = devices::InventoryDevice(
      kCharger, "Charger",
      {{"meter_elec", devices::MeterService()},
       {"chargepoint",
        devices::InventoryService({"cmd.charge.start", "cmd.charge.stop", "cmd.state.get_report",
                                   "evt.state.report", "cmd.current_session.set_current",
                                   "cmd.current_session.get_report", "evt.current_session.report"},
                                  {{"sup_states", {"charging", "ready_to_charge"}},
                                   {"sup_max_current", 32},
                                   {"grid_type", "TN"},
                                   {"phases", 3}})}});
  auto meter = devices::InventoryDevice(kMeter, "Main", {{"meter_elec", devices::MeterService()}});
  meter.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
  return *base::json::Write(prime::Devices{std::make_shared<prime::Device>(std::move(charger)),
                                           std::make_shared<prime::Device>(std::move(meter))});
}

// The service's ticks in /proc/<pid>/stat: utime plus stime.
long CpuTicks(pid_t pid) {
  std::string stat = Read(fmt::format("/proc/{}/stat", pid));
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // After the name: state is field 3 of the file, utime 14 and stime 15.
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

// VmRSS of /proc/<pid>/status in KiB.
long ResidentKiB(pid_t pid) {
  std::istringstream status(Read(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double Percentile(std::vector<double> sorted, double p) {
  std::sort(sorted.begin(), sorted.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

int Fail(const std::string& what, const fs::path& work = {}) {
  std::fprintf(stderr, "loadwarden_bench: %s\n", what.c_str());
  if (!work.empty()) std::fprintf(stderr, "%s\n", Read(work / "stderr.txt").c_str());
  return 1;
}

int Run(int reports, const std::string& guardInterval, int idleSeconds) {
  const auto tick = base::ParseDuration(guardInterval).value_or(base::Duration::zero());
  if (tick <= base::Duration::zero()) return Fail("the guard interval must be a positive duration");
  trelkit::testing::Broker broker;
  if (auto r = broker.Start(); !r) return Fail("broker: " + r.error().Text());
  auto influx = loadwarden::timeseries::testing::Influxd::Start();
  if (!influx) return Fail("influxd: " + influx.error().Text());
  auto hub = prime::testing::FakeCentralService::Start(broker.Uri());
  if (!hub) return Fail("central service: " + hub.error().Text());
  (*hub)->Respond([devices = Inventory()](const trelkit::TrelMessage& request) {
    if (request.GetRawObjectValue().find("\"device\"") != std::string::npos)
      return R"({"cmd":"get","success":true,"param":{"device":)" + devices + "}}";
    return std::string(R"({"cmd":"get","success":true,"param":{"state":{"devices":[]}}})");
  });

  const fs::path root = fs::temp_directory_path() / ("loadwarden-bench-" + base::NewUUID());
  const fs::path work = root / "work";
  fs::create_directories(root / "config");
  fs::create_directories(work);
  struct Cleanup {
    fs::path root;
    ~Cleanup() { fs::remove_all(root); }
  } cleanup{root};
  std::ofstream(root / "config" / "config.json") << nlohmann::json{
      {"mqtt_server_uri", broker.Uri()},
      {"mqtt_client_id_prefix", "lw-bench"},
      {"log_level", "warning"},
      {"influx_db_url", (*influx)->Url()},
      {"influx_db_user", (*influx)->User()},
      {"influx_db_password", (*influx)->Password()},
      {"loadwarden",
       {{"enabled", true}, {"guard_interval", guardInterval}, {"execution_cooldown", "0s"}}},
      {"device_manager", {{"auto_start_backoff", "1ms"}}},
      {"balance_guard",
       {{"controlled_devices", {kCharger}},
        {"fuse_limit", 25},
        {"sensitivity", "balanced"},
        {"balancing_backoff_v2", "0s"},
        {"overload_backoff", "0s"}}}}.dump();

  auto hubSide = trelkit::testing::TestClient::Connect(broker.Uri());
  auto charger = trelkit::testing::TestClient::Connect(broker.Uri());
  if (!hubSide || !charger) return Fail("test clients cannot connect");
  const std::string chargerTopic = devices::ServiceAddress(kCharger, "chargepoint");
  if (!(*charger)->Subscribe("pt:j1/mt:cmd" + chargerTopic)) return Fail("cannot subscribe");
  auto publish = [&](const std::string& address, const trelkit::TrelMessage& m) {
    return (*hubSide)->Publish("pt:j1/mt:evt" + address, *m.SerializeToJson()).has_value();
  };
  auto meterReport = [](double amperes) {
    return trelkit::NewMessage(
        "evt.meter_ext.report", "meter_elec", "float_map",
        trelkit::FloatMap{{"i1", amperes}, {"i2", amperes}, {"i3", amperes}});
  };
  auto offered = [](std::int64_t amperes, trelkit::Props props = {}) {
    props.Set("offered_current", std::to_string(amperes));
    return trelkit::NewMessage("evt.current_session.report", "chargepoint", "float", 1.5,
                               std::move(props));
  };

  const std::string exe = LOADWARDEN_BINARY;
  const std::string configDir = (root / "config").string();
  const std::string err = (work / "stderr.txt").string();
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("-c"),
                          const_cast<char*>(configDir.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Fail("cannot start " + exe);
  struct Child {
    pid_t pid;
    ~Child() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } child{pid};

  // The charger charges at 16 A: its reports go out until the store knows it and has recorded
  // the session it started.
  const auto started = base::Now().Add(-10min).FormatRFC3339();
  const bool known = trelkit::testing::Eventually(
      [&] {
        publish(chargerTopic,
                *trelkit::NewStringMessage("evt.state.report", "chargepoint", "charging"));
        publish(devices::ServiceAddress(kCharger, "meter_elec"),
                *trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                                     trelkit::FloatMap{{"i1", 16}, {"i2", 16}, {"i3", 16}}));
        publish(chargerTopic, *offered(16, {{"started_at", started}}));
        return Read(work / "data.db").find("device_manager:charging_session_detection:2") !=
               std::string::npos;
      },
      60s);
  if (!known) return Fail("the service never knew the charger", work);

  // Each report waits for its own command; the charger then confirms it.
  std::vector<double> latencies;
  std::mt19937 random(1);
  std::uniform_int_distribution<std::int64_t> pause(0, tick.count() - 1);
  for (int i = 0; i <= reports; ++i) {  // report 0 warms up and is not counted
    std::this_thread::sleep_for(base::Duration(pause(random)));
    const bool high = i % 2 == 0;
    const std::int64_t want = high ? 8 : 10;
    const auto sent = Clock::now();
    if (!publish(devices::ServiceAddress(kMeter, "meter_elec"), *meterReport(high ? 30 : 28)))
      return Fail("cannot publish a report", work);
    std::optional<std::int64_t> got;
    while (!got || *got != want) {
      auto m = (*charger)->Next(Clock::now() - sent < 30s ? 30s - (Clock::now() - sent) : 0s);
      if (!m) return Fail(fmt::format("report {}: no command of {} A", i, want), work);
      auto body = nlohmann::json::parse(m->payload, nullptr, false);
      if (body.value("type", "") == "cmd.current_session.set_current")
        got = body.value("val", std::int64_t{0});
    }
    const auto arrived = Clock::now();
    if (i > 0)
      latencies.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
    if (!publish(chargerTopic, *offered(want))) return Fail("cannot confirm", work);
  }

  // A while without reports.
  const long ticksBefore = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const long ticks = CpuTicks(pid) - ticksBefore;
  const long rss = ResidentKiB(pid);

  std::printf("%-44s %10s\n", "loadwarden, report to charger command", "");
  std::printf("%-44s %10d\n", "reports", reports);
  std::printf("%-44s %10s\n", "loadwarden guard_interval", guardInterval.c_str());
  std::printf("%-44s %10.1f\n", "p50 latency (ms)", Percentile(latencies, 0.50));
  std::printf("%-44s %10.1f\n", "p99 latency (ms)", Percentile(latencies, 0.99));
  std::printf("%-44s %10.1f\n", "max latency (ms)", Percentile(latencies, 1.0));
  std::printf("%-44s %10ld\n", "idle VmRSS (KiB)", rss);
  std::printf("%-44s %10.0f\n",
              fmt::format("idle CPU over {} s (ms, utime+stime)", idleSeconds).c_str(),
              1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int reports = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string interval = argc > 2 ? argv[2] : "100ms";
  const int idle = argc > 3 ? std::atoi(argv[3]) : 60;
  if (reports < 1 || idle < 0) return Fail("reports must be at least 1, idle seconds at least 0");
  return Run(reports, interval, idle);
}
