// The whole service under load, as the hub runs it: from a main-meter current report published on
// the broker to the charger's new current arriving on the charger's topic, printed beside a bare
// publish-to-receive over the same broker; then the running service's resident memory, CPU time
// and block writes over one minute at rest, with the main meter reporting twice a second, and its
// resident memory after ten requests of the largest body it accepts; last, households of growing
// size, each device reporting every 2 s.
//
//   build/bench/bench/loadwarden_bench [reports] [guard interval] [idle seconds] [households]
//   # by default 1000 100ms 60 10,100,1000
//
// It runs the built `loadwarden` against a mosquitto and an influxd of its own, with the hub's
// central service played by its test double and the charger played here: it confirms each new
// current with the report a charger sends. Two runs:
//   - first overloads: five starts of the service on a fresh working directory with the default
//     back-offs, and on each the first overload (30 A on every phase of a 25 A fuse, "balanced",
//     22.5 A allowed, while the charger draws 16 A, so the balance guard asks for 8 A);
//   - alternating overloads: one start with the balance guard's back-offs and the executor's
//     cool-down at zero, and `reports` reports of 30 A and 28 A in turn (8 A, and 9 A as a raise
//     keeps 1 A of room below the 10 A the fuse would take), so every report gives a command;
//     run first on a service whose data file's syncs stall (bench/slow_sync.cpp preloaded: each
//     waits 1 ms, one in 20 620 ms), then on one over the plain disk;
//   - households: for each size, a start with a day of history in influxd for every meter (a
//     power and an energy reading every ten minutes) and the time until the service knows the
//     charger, then `idle seconds` (4 at least) of every device reporting every 2 s: the charger
//     and the metered plugs from a client of their own, the main meter the alternating overloads
//     above, each awaiting its command; the CPU per report, the resident memory at the end and
//     the overloads' latencies. Beside the service, a bare libmosquitto subscriber at QoS 1
//     (trelkit/testing/raw_client.h) takes the same reports and hands each to a thread that
//     does nothing with it: what receiving them costs before any work.
// The device manager's back-off after the charger started is a millisecond in both. Each report
// leaves after a random pause of up to one guard interval (a fixed seed, at most a second), not in
// step with the guard cycle's ticks.
#include <fcntl.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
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
#include "trelkit/testing/raw_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace prime = brackenfold::prime;
namespace devices = loadwarden::devicemanager::testing;
using trelkit::testing::RawClient;
using trelkit::testing::ThreadCpuSeconds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kCharger = 2;
constexpr std::int64_t kMeter = 5;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::int64_t kFirstPlug = 100;  // the household's metered plugs, from this id on

// A load-balancing charger and the main meter, as the hub's inventory lists them, and metered
// plugs up to `devices` devices in all.
std::string Inventory(int devices = 2) {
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
  prime::Devices all{std::make_shared<prime::Device>(std::move(charger)),
                     std::make_shared<prime::Device>(std::move(meter))};
  for (int i = 0; i + 2 < devices; ++i)
    all.push_back(std::make_shared<prime::Device>(devices::InventoryDevice(
        kFirstPlug + i, "Plug",
        {{"meter_elec", devices::MeterService()}, {"out_bin_switch", devices::SwitchService()}})));
  return *base::json::Write(all);
}

// Every meter id of a household of `devices`: the charger, the main meter, the plugs.
std::vector<std::int64_t> MeterIDs(int devices) {
  std::vector<std::int64_t> ids{kCharger, kMeter};
  for (int i = 0; i + 2 < devices; ++i) ids.push_back(kFirstPlug + i);
  return ids;
}

// A day of history for every meter, a power and an energy reading every ten minutes, as the
// service reads it at its start.
bool SeedHistory(loadwarden::timeseries::testing::Influxd& db, int devices) {
  const std::int64_t now = base::SystemClock::Instance().Now().Unix();
  std::string lines;
  for (std::int64_t id : MeterIDs(devices)) {
    for (std::int64_t t = now - 24 * 3600 + 600; t < now; t += 600) {
      lines += fmt::format("electricity_meter_power,dev_id={},unit=W,dir=import value={} {}\n", id,
                           100 + t % 900, t);
      lines += fmt::format("electricity_meter_energy,dev_id={},unit=kWh,dir=import value={} {}\n",
                           id, static_cast<double>(t - now) / 3600.0 + 1000, t);
    }
    if (lines.size() > (4 << 20)) {
      if (!db.Write("historian", "gen_raw", lines)) return false;
      lines.clear();
    }
  }
  return lines.empty() || db.Write("historian", "gen_raw", lines).has_value();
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

// block writes of /proc/<pid>/io in bytes (what reached the disk, or will, for the process).
long WriteBytes(pid_t pid) {
  std::istringstream io(Read(fmt::format("/proc/{}/io", pid)));
  for (std::string line; std::getline(io, line);)
    if (line.starts_with("write_bytes:")) return std::stol(line.substr(12));
  return -1;
}

struct Latencies {
  std::vector<double> ms;
  void Print(const char* what) const {
    std::printf("%-52s %8zu %8.2f %8.2f %8.2f\n", what, ms.size(), Percentile(ms, 0.50),
                Percentile(ms, 0.99), Percentile(ms, 1.0));
  }
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The hub around the service: broker, influxd, the central service's double and two clients,
// one on the hub's side and one playing the charger.
class Hub {
 public:
  base::Result<void> Start() {
    if (auto r = broker_.Start(); !r) return r;
    auto influx = loadwarden::timeseries::testing::Influxd::Start();
    if (!influx) return base::Fail(influx.error());
    influx_ = std::move(*influx);
    auto hub = prime::testing::FakeCentralService::Start(broker_.Uri());
    if (!hub) return base::Fail(hub.error());
    central_ = std::move(*hub);
    SetInventory(Inventory());
    auto hubSide = trelkit::testing::TestClient::Connect(broker_.Uri());
    if (!hubSide) return base::Fail(hubSide.error());
    auto charger = trelkit::testing::TestClient::Connect(broker_.Uri());
    if (!charger) return base::Fail(charger.error());
    hubSide_ = std::move(*hubSide);
    charger_ = std::move(*charger);
    if (auto r = charger_->Subscribe("pt:j1/mt:cmd" + chargerTopic()); !r) return r;
    return charger_->Subscribe(kEcho);
  }

  // What the hub's inventory lists from now on.
  void SetInventory(std::string devices) {
    central_->Respond([devices = std::move(devices)](const trelkit::TrelMessage& request) {
      if (request.GetRawObjectValue().find("\"device\"") != std::string::npos)
        return R"({"cmd":"get","success":true,"param":{"device":)" + devices + "}}";
      return std::string(R"({"cmd":"get","success":true,"param":{"state":{"devices":[]}}})");
    });
  }

  // The same broker without the service: the hub's client to the charger's.
  Latencies Bare(int n) {
    Latencies out;
    for (int i = 0; i < n; ++i) {
      const auto sent = Clock::now();
      if (!hubSide_->Publish(kEcho, "{}")) break;
      if (!charger_->Next(5s)) break;
      out.ms.push_back(Millis(Clock::now() - sent));
    }
    return out;
  }

  // A request whose "val" is an array of numbers filling a body just below the 4 MiB the service
  // accepts (two million ids); the service refuses it, as its first id is no eligible charger's,
  // once it has read it whole, and the answer is awaited.
  bool LargeRequest() {
    const std::string uid = base::NewUUID();
    std::string val = "[";
    while (val.size() < (4u << 20) - 4096) val += "9,";
    val.back() = ']';
    const std::string body =
        R"({"type":"cmd.config.set_controlled_devices","serv":"balance_guard",)"
        R"("val_t":"int_array","val":)" +
        val + R"(,"props":null,"tags":null,"src":"bench","ver":"1","uid":")" + uid + R"("})";
    if (!requester_) {
      auto client = trelkit::testing::TestClient::Connect(broker_.Uri());
      if (!client || !(*client)->Subscribe("pt:j1/mt:evt/rt:app/rn:loadwarden/#")) return false;
      requester_ = std::move(*client);
    }
    if (!requester_->Publish(kService, body)) return false;
    while (auto m = requester_->Next(30s)) {
      auto reply = nlohmann::json::parse(m->payload, nullptr, false);
      if (reply.is_object() && reply.value("corid", "") == uid) return true;
    }
    return false;
  }

  std::string chargerTopic() const { return devices::ServiceAddress(kCharger, "chargepoint"); }
  bool Publish(const std::string& address, const trelkit::TrelMessage& m) {
    return hubSide_->Publish("pt:j1/mt:evt" + address, *m.SerializeToJson()).has_value();
  }
  bool MeterReport(double amperes) {
    return Publish(
        devices::ServiceAddress(kMeter, "meter_elec"),
        *trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                             trelkit::FloatMap{{"i1", amperes}, {"i2", amperes}, {"i3", amperes}}));
  }
  bool Offered(std::int64_t amperes, trelkit::Props props = {}) {
    props.Set("offered_current", std::to_string(amperes));
    return Publish(chargerTopic(), *trelkit::NewMessage("evt.current_session.report", "chargepoint",
                                                        "float", 1.5, std::move(props)));
  }
  // The next new current the service asks of the charger, within 30 s of `sent`.
  std::optional<std::int64_t> NextCurrent(Clock::time_point sent) {
    while (Clock::now() - sent < 30s) {
      auto m = charger_->Next(30s - (Clock::now() - sent));
      if (!m) return std::nullopt;
      if (m->topic == kEcho) continue;
      auto body = nlohmann::json::parse(m->payload, nullptr, false);
      if (body.is_object() && body.value("type", "") == "cmd.current_session.set_current")
        return body.value("val", std::int64_t{0});
    }
    return std::nullopt;
  }

  trelkit::testing::Broker broker_;
  std::unique_ptr<loadwarden::timeseries::testing::Influxd> influx_;

 private:
  static constexpr const char* kEcho = "pt:j1/mt:evt/rt:app/rn:bench/ad:1";
  static constexpr const char* kService = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  std::unique_ptr<prime::testing::FakeCentralService> central_;
  std::unique_ptr<trelkit::testing::TestClient> hubSide_;
  std::unique_ptr<trelkit::testing::TestClient> charger_;
  std::unique_ptr<trelkit::testing::TestClient> requester_;  // connected by the first request
};

// One run of the service on a fresh working directory, stopped and removed at the end.
class Service {
 public:
  // `preload`: a library the service runs with (LD_PRELOAD), none when empty.
  Service(Hub& hub, const nlohmann::json& extra, std::string preload = {})
      : hub_(hub), preload_(std::move(preload)) {
    root_ = fs::temp_directory_path() / ("loadwarden-bench-" + base::NewUUID());
    fs::create_directories(root_ / "config");
    fs::create_directories(work());
    nlohmann::json config{{"mqtt_server_uri", hub.broker_.Uri()},
                          {"mqtt_client_id_prefix", "lw-bench"},
                          {"log_level", "warning"},
                          {"influx_db_url", hub.influx_->Url()},
                          {"influx_db_user", hub.influx_->User()},
                          {"influx_db_password", hub.influx_->Password()}};
    config.merge_patch(extra);
    std::ofstream(root_ / "config" / "config.json") << config.dump();
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  fs::path work() const { return root_ / "work"; }
  pid_t pid() const { return pid_; }

  // Starts the service and makes the charger known: it charges at 16 A, and its reports go out
  // until the store has recorded the session it started.
  bool Start() {
    const std::string exe = LOADWARDEN_BINARY;
    const std::string configDir = (root_ / "config").string();
    const std::string err = (work() / "stderr.txt").string();
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("-c"),
                            const_cast<char*>(configDir.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("LD_PRELOAD=")) env.push_back(*e);
    std::string preload = "LD_PRELOAD=" + preload_;
    if (!preload_.empty()) env.push_back(preload.data());
    env.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    const auto started = base::SystemClock::Instance().Now().Add(-10min).FormatRFC3339();
    return trelkit::testing::Eventually(
        [&] {
          hub_.Publish(hub_.chargerTopic(),
                       *trelkit::NewStringMessage("evt.state.report", "chargepoint", "charging"));
          hub_.Publish(devices::ServiceAddress(kCharger, "meter_elec"),
                       *trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                                            trelkit::FloatMap{{"i1", 16}, {"i2", 16}, {"i3", 16}}));
          hub_.Offered(16, {{"started_at", started}});
          return Read(work() / "data.db").find("device_manager:charging_session_detection:2") !=
                 std::string::npos;
        },
        60s);
  }

  std::string Stderr() const { return Read(work() / "stderr.txt"); }

 private:
  Hub& hub_;
  const std::string preload_;
  fs::path root_;
  pid_t pid_ = -1;
};

// What receiving messages costs with nothing done with them: a raw client whose network thread
// hands each message over to a second thread, which drops it.
class BareSubscriber {
 public:
  bool Start(int port, const std::string& filter) {
    taker_ = std::thread([this] {
      for (;;) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        queue_.pop_front();
      }
    });
    client_ = RawClient::Connect(port, "", filter, [this](RawClient&, const mosquitto_message& m) {
      {
        std::lock_guard lock(mu_);
        queue_.emplace_back(static_cast<const char*>(m.payload),
                            static_cast<std::size_t>(m.payloadlen));
        ++received_;
      }
      cv_.notify_one();
    });
    return client_ != nullptr;
  }
  ~BareSubscriber() {
    client_.reset();  // its thread hands nothing over after this
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (taker_.joinable()) taker_.join();
  }
  // The CPU time of both threads so far.
  double CpuSeconds() {
    return (client_ ? client_->NetworkCpuSeconds() : 0) + ThreadCpuSeconds(taker_);
  }
  long Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  long received_ = 0;
  bool stopped_ = false;
  std::thread taker_;
  std::unique_ptr<RawClient> client_;
};

constexpr int kStarts = 5;
constexpr int kLargeRequests = 10;

struct Household {
  int devices = 0;
  double readySeconds = 0;
  long reports = 0;
  double cpuSeconds = 0;
  double seconds = 0;
  long rss = 0;
  Latencies overloads;
  long bareReceived = 0;
  double bareCpuSeconds = 0;
};

// A start of the service with a household of `devices` and a day of their history, the time until
// it knows the charger, then `seconds` of every device reporting every 2 s (spread evenly), the
// main meter's reports alternating overloads of 30 A and 28 A whose commands are awaited.
int RunHousehold(Hub& hub, const nlohmann::json& config, int devices, int seconds, Household& out) {
  out.devices = devices;
  if (!hub.influx_->Reset()) return Fail("influxd could not be reset");
  if (!SeedHistory(*hub.influx_, devices)) return Fail("the history could not be seeded");
  hub.SetInventory(Inventory(devices));
  Service lw(hub, config);
  const auto spawned = Clock::now();
  if (!lw.Start()) return Fail("the service never knew the charger", lw.work());
  out.readySeconds = std::chrono::duration<double>(Clock::now() - spawned).count();

  // Every device but the main meter, from a client of its own.
  auto reporter = trelkit::testing::TestClient::Connect(hub.broker_.Uri());
  if (!reporter) return Fail("reporter: " + reporter.error().Text());
  BareSubscriber bare;
  if (!bare.Start(hub.broker_.Port(), "pt:j1/mt:evt/#"))
    return Fail("the bare subscriber could not subscribe", lw.work());
  constexpr auto kPeriod = 2s;
  const long ticksBefore = CpuTicks(lw.pid());
  const double bareBefore = bare.CpuSeconds();
  const long bareReceivedBefore = bare.Received();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<long> sent{0};
  std::jthread others([&] {
    const std::vector<std::int64_t> ids = MeterIDs(devices);
    const auto slot = std::chrono::duration_cast<Clock::duration>(kPeriod) / ids.size();
    for (long i = 0;; ++i) {
      const auto at = start + i * slot;
      if (at >= end) return;
      std::this_thread::sleep_until(at);
      const std::int64_t id = ids[static_cast<std::size_t>(i) % ids.size()];
      if (id == kMeter) continue;
      auto report = id == kCharger
                        ? trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                                              trelkit::FloatMap{{"i1", 16}, {"i2", 16}, {"i3", 16}})
                        : trelkit::NewMessage("evt.meter.report", "meter_elec", "float",
                                              100.0 + static_cast<double>(i % 7), {{"unit", "W"}});
      if ((*reporter)->Publish("pt:j1/mt:evt" + devices::ServiceAddress(id, "meter_elec"),
                               *report->SerializeToJson()))
        ++sent;
    }
  });
  for (int i = 0; Clock::now() < end; ++i) {
    const bool high = i % 2 == 0;
    const std::int64_t want = high ? 8 : 9;
    const auto at = Clock::now();
    if (!hub.MeterReport(high ? 30 : 28)) return Fail("cannot publish a report", lw.work());
    ++sent;
    std::optional<std::int64_t> got;
    while (got != want) {
      got = hub.NextCurrent(at);
      if (!got)
        return Fail(fmt::format("{} devices, report {}: no command of {} A", devices, i, want),
                    lw.work());
    }
    if (i > 0) out.overloads.ms.push_back(Millis(Clock::now() - at));
    if (!hub.Offered(want)) return Fail("cannot confirm", lw.work());
    std::this_thread::sleep_until(at + kPeriod);
  }
  others.join();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpuSeconds = static_cast<double>(CpuTicks(lw.pid()) - ticksBefore) /
                   static_cast<double>(::sysconf(_SC_CLK_TCK));
  out.reports = sent;
  out.bareCpuSeconds = bare.CpuSeconds() - bareBefore;
  out.bareReceived = bare.Received() - bareReceivedBefore;
  out.rss = ResidentKiB(lw.pid());
  return 0;
}

int Run(int reports, const std::string& guardInterval, int idleSeconds,
        const std::vector<int>& households) {
  const auto tick = base::ParseDuration(guardInterval).value_or(base::Duration::zero());
  if (tick <= base::Duration::zero()) return Fail("the guard interval must be a positive duration");
  Hub hub;
  if (auto r = hub.Start(); !r) return Fail("hub: " + r.error().Text());
  const nlohmann::json common{
      {"loadwarden", {{"enabled", true}, {"guard_interval", guardInterval}}},
      {"device_manager", {{"auto_start_backoff", "1ms"}}},
      {"balance_guard",
       {{"controlled_devices", {kCharger}}, {"fuse_limit", 25}, {"sensitivity", "balanced"}}}};
  std::mt19937 random(1);
  std::uniform_int_distribution<std::int64_t> pause(
      0, std::min<std::int64_t>(tick.count(), std::chrono::nanoseconds(1s).count()) - 1);

  Latencies first;
  for (int i = 0; i < kStarts; ++i) {
    Service lw(hub, common);
    if (!lw.Start()) return Fail("the service never knew the charger", lw.work());
    std::this_thread::sleep_for(base::Duration(pause(random)));
    const auto sent = Clock::now();
    if (!hub.MeterReport(30)) return Fail("cannot publish a report", lw.work());
    auto got = hub.NextCurrent(sent);
    if (got != 8) return Fail(fmt::format("start {}: no command of 8 A", i), lw.work());
    first.ms.push_back(Millis(Clock::now() - sent));
  }

  nlohmann::json atZero = common;
  atZero.merge_patch(
      {{"loadwarden", {{"execution_cooldown", "0s"}}},
       {"balance_guard", {{"balancing_backoff_v2", "0s"}, {"overload_backoff", "0s"}}}});
  // Each report waits for its own command; the charger then confirms it.
  const auto alternate = [&](Service& lw, Latencies& out) {
    for (int i = 0; i <= reports; ++i) {  // report 0 warms up and is not counted
      std::this_thread::sleep_for(base::Duration(pause(random)));
      const bool high = i % 2 == 0;
      const std::int64_t want = high ? 8 : 9;
      const auto sent = Clock::now();
      if (!hub.MeterReport(high ? 30 : 28)) return Fail("cannot publish a report", lw.work());
      std::optional<std::int64_t> got;
      while (got != want) {
        got = hub.NextCurrent(sent);
        if (!got) return Fail(fmt::format("report {}: no command of {} A", i, want), lw.work());
      }
      if (i > 0) out.ms.push_back(Millis(Clock::now() - sent));
      if (!hub.Offered(want)) return Fail("cannot confirm", lw.work());
    }
    return 0;
  };
  Latencies stalling;
  {
    Service lw(hub, atZero, SLOW_SYNC_LIBRARY);
    if (!lw.Start()) return Fail("the service never knew the charger", lw.work());
    if (int failed = alternate(lw, stalling); failed != 0) return failed;
  }
  auto lw = std::make_unique<Service>(hub, atZero);
  if (!lw->Start()) return Fail("the service never knew the charger", lw->work());
  Latencies alternating;
  if (int failed = alternate(*lw, alternating); failed != 0) return failed;
  const Latencies bare = hub.Bare(reports);

  // A minute at rest: the main meter reports twice a second a load that changes nothing.
  const long ticksBefore = CpuTicks(lw->pid());
  const long writtenBefore = WriteBytes(lw->pid());
  const auto restStart = Clock::now();
  for (int i = 0; Clock::now() - restStart < std::chrono::seconds(idleSeconds); ++i) {
    hub.MeterReport(20 + (i % 2) * 0.1);
    std::this_thread::sleep_until(restStart + i * 500ms + 500ms);
  }
  const double restSeconds = std::chrono::duration<double>(Clock::now() - restStart).count();
  const long ticks = CpuTicks(lw->pid()) - ticksBefore;
  const long written = WriteBytes(lw->pid()) - writtenBefore;
  const long rss = ResidentKiB(lw->pid());

  // Ten of the largest bodies, one after the other; then the memory once the heaps have been
  // trimmed, a second after the last.
  long peak = rss;
  for (int i = 0; i < kLargeRequests; ++i) {
    if (!hub.LargeRequest()) return Fail("no answer to a large request", lw->work());
    peak = std::max(peak, ResidentKiB(lw->pid()));
  }
  std::this_thread::sleep_for(3s);
  const long afterLarge = ResidentKiB(lw->pid());
  lw.reset();  // one service at a time on the broker

  std::vector<Household> measured;
  for (int devices : households) {
    if (int failed =
            RunHousehold(hub, atZero, devices, std::max(idleSeconds, 4), measured.emplace_back());
        failed != 0)
      return failed;
  }

  std::printf("%-52s %8s %8s %8s %8s\n", "report to charger command (ms)", "n", "p50", "p99",
              "max");
  first.Print(
      fmt::format("first overload after a start, guard_interval {}", guardInterval).c_str());
  alternating.Print("alternating overloads, back-offs 0");
  stalling.Print("  the same, data file's syncs 1 ms, 1 in 20 620 ms");
  bare.Print("bare publish to receive, same broker");
  std::printf("%-52s %8.0f s\n", "at rest, main meter twice a second", restSeconds);
  std::printf("%-52s %8ld\n", "  VmRSS (KiB)", rss);
  std::printf("%-52s %8.0f\n", "  CPU (ms, utime+stime)",
              1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  std::printf("%-52s %8.2f\n", "  block writes (MB an hour)",
              restSeconds > 0 ? static_cast<double>(written) / 1e6 * 3600.0 / restSeconds : 0.0);
  std::printf("%-52s\n", "ten requests of a 4 MiB body (two million numbers)");
  std::printf("%-52s %8ld\n", "  VmRSS before (KiB)", rss);
  std::printf("%-52s %8ld\n", "  VmRSS highest seen between them (KiB)", peak);
  std::printf("%-52s %8ld\n", "  VmRSS 3 s after the last (KiB)", afterLarge);
  for (const Household& h : measured) {
    std::printf("household of %d devices, each reporting every 2 s\n", h.devices);
    std::printf("%-52s %8.2f\n", "  from the start to knowing the charger (s)", h.readySeconds);
    std::printf("%-52s %8ld in %.0f s\n", "  reports", h.reports, h.seconds);
    std::printf("%-52s %8.1f\n", "  CPU per report (us, utime+stime)",
                h.reports > 0 ? 1e6 * h.cpuSeconds / static_cast<double>(h.reports) : 0.0);
    std::printf("%-52s %8.2f\n", "  CPU (% of a core)",
                h.seconds > 0 ? 100.0 * h.cpuSeconds / h.seconds : 0.0);
    std::printf("%-52s %8ld\n", "  VmRSS at the end (KiB)", h.rss);
    std::printf(
        "%-52s %8.1f\n", "  bare QoS 1 subscriber: CPU per report (us)",
        h.bareReceived > 0 ? 1e6 * h.bareCpuSeconds / static_cast<double>(h.bareReceived) : 0.0);
    std::printf("%-52s %8.2f\n", "  bare QoS 1 subscriber: CPU (% of a core)",
                h.seconds > 0 ? 100.0 * h.bareCpuSeconds / h.seconds : 0.0);
    std::printf("%-52s %8s %8s %8s %8s\n", "  overload to charger command (ms)", "n", "p50", "p99",
                "max");
    if (!h.overloads.ms.empty()) h.overloads.Print("  alternating overloads among the reports");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int reports = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string interval = argc > 2 ? argv[2] : "100ms";
  const int idle = argc > 3 ? std::atoi(argv[3]) : 60;
  if (reports < 1 || idle < 0) return Fail("reports must be at least 1, idle seconds at least 0");
  std::vector<int> households;
  std::istringstream sizes(argc > 4 ? argv[4] : "10,100,1000");
  for (std::string size; std::getline(sizes, size, ',');) {
    households.push_back(std::atoi(size.c_str()));
    if (households.back() < 2)
      return Fail("a household has the charger and the main meter at least");
  }
  return Run(reports, interval, idle, households);
}
