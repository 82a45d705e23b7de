// A stop signal ends the executable within two seconds whatever it is waiting for: a device's
// confirmation, a cool-down, a hung InfluxDB, a silent main meter. And a hung InfluxDB never holds
// up a guard's answer to an overload.
#include <signal.h>

#include <algorithm>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;
using loadwarden::timeseries::testing::Influxd;

// The service's rule for every stop is two seconds. The tests allow ten: a generous bound for a
// sanitizer build on a loaded machine, and still far below every wait a stop cuts short here
// (a 20 s power refresh, a 30 s cool-down, a 60 s confirmation, an InfluxDB request's time-out).
constexpr auto kStopLimit = 10s;

// Device adapters that never answer: every command to a device is recorded, none confirmed.
class SilentDevices {
 public:
  static std::unique_ptr<SilentDevices> Start(const std::string& uri) {
    auto devices = std::unique_ptr<SilentDevices>(new SilentDevices);
    auto peer = trelkit::testing::TrelPeer::Start(
        uri, {"pt:j1/mt:cmd/rt:dev/#"},
        [d = devices.get()](const std::string&, const trelkit::TrelMessage& command) {
          {
            base::MutexLock lock(d->mu_);
            d->types_.push_back(command.Type);
          }
          d->arrived_.notify_all();
          return std::vector<trelkit::testing::TrelPeer::Reply>{};
        });
    if (!peer) return nullptr;
    devices->peer_ = std::move(*peer);
    return devices;
  }

  // True once `n` commands of `type` have come.
  bool WaitFor(const std::string& type, std::size_t n = 1) {
    base::UniqueLock lock(mu_);
    return arrived_.wait_for(lock.native(), 60s, [&] {
      mu_.AssertHeld();
      return static_cast<std::size_t>(std::count(types_.begin(), types_.end(), type)) >= n;
    });
  }

 private:
  SilentDevices() = default;
  base::Mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> types_ LW_GUARDED_BY(mu_);
  std::unique_ptr<trelkit::testing::TrelPeer> peer_;
};

// Thaws the server however the test ends: the other tests of this binary share it.
struct Thawed {
  Influxd* influx;
  ~Thawed() { influx->Thaw(); }
};

// The shared server, emptied; null, with a failure added, when it cannot be had.
Influxd* FreshInfluxd() {
  auto* influx = InfluxdEnvironment::Server();
  if (influx == nullptr) return nullptr;
  if (auto r = influx->Reset(); !r) {
    ADD_FAILURE() << r.error().Text();
    return nullptr;
  }
  return influx;
}

// The balance guard controls the load-balancing charger 2 on a 25 A fuse, with no back-off after
// a decision and none after the charger started, so each overload is answered; `loadwarden` is
// laid over the guard cycle's settings and `more` over the whole.
nlohmann::json Guarding(const Influxd& influx, const nlohmann::json& loadwarden,
                        const nlohmann::json& more = nlohmann::json::object()) {
  nlohmann::json lw = {{"enabled", true}, {"guard_interval", "100ms"}};
  if (!loadwarden.is_null()) lw.update(loadwarden);
  nlohmann::json config = {{"influx_db_url", influx.Url()},
                           {"influx_db_user", influx.User()},
                           {"influx_db_password", influx.Password()},
                           {"loadwarden", lw},
                           {"device_manager", {{"auto_start_backoff", "1ms"}}},
                           {"balance_guard",
                            {{"controlled_devices", {2}},
                             {"fuse_limit", 25},
                             {"sensitivity", "balanced"},
                             {"balancing_backoff_v2", "1ms"},
                             {"overload_backoff", "1ms"},
                             {"phase_change_backoff", "1ms"},
                             {"pause_backoff", "1ms"}}}};
  if (!more.is_null()) config.update(more);
  return config;
}

// SIGTERM, then the exit with status 0 within the stop's limit.
void StopWithinTheLimit(Process& lw) {
  const auto signalled = std::chrono::steady_clock::now();
  lw.Signal(SIGTERM);
  auto status = lw.Exit();
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status) << lw.Stderr();
  EXPECT_EQ(*status, 0) << lw.Stderr();
  EXPECT_LT(took, kStopLimit) << std::chrono::duration<double>(took).count() << " s\n"
                              << lw.Stderr();
}

// The charger never confirms its new current, so the command waits for it (60 s for a charger of
// the cloud adapter) when the stop comes; the stop is not the charger's failure.
TEST_F(LoadwardenTest, StopWhileAChargersCommandAwaitsItsConfirmation) {
  ServeInventory({BalancingCharger(2), MainMeter(5)});
  auto* influx = FreshInfluxd();
  ASSERT_NE(influx, nullptr);
  WriteConfig(Guarding(*influx, {{"execution_cooldown", "0s"}}));
  auto devices = SilentDevices::Start(broker_.Uri());
  ASSERT_NE(devices, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();
  ReportMainMeter(5, 30);
  ASSERT_TRUE(devices->WaitFor("cmd.current_session.set_current")) << lw.Stderr();

  StopWithinTheLimit(lw);
  EXPECT_THAT(lw.Stderr(), HasSubstr("loadwarden: the stop cut a command short"));
  EXPECT_THAT(Read(work_ / "data.db"), Not(HasSubstr("balancing_logs")))
      << "no failure is recorded";
}

// The charger confirmed; the execution then keeps it for the default cool-down of 30 s, which is
// running when the stop comes.
TEST_F(LoadwardenTest, StopDuringTheDefaultCooldown) {
  ServeInventory({BalancingCharger(2), MainMeter(5)});
  auto* influx = FreshInfluxd();
  ASSERT_NE(influx, nullptr);
  WriteConfig(Guarding(*influx, {}));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();
  ReportMainMeter(5, 30);
  ASSERT_TRUE(adapter->Next(0)) << lw.Stderr();
  // The confirmed command is logged just before the cool-down begins.
  ASSERT_TRUE(lw.WaitFor("balancing_logs", "data.db")) << lw.Stderr();

  StopWithinTheLimit(lw);
}

// The main meter never answers the max guard's request for its power, which the guard asks for
// at every cycle while the power is older than 20 s.
TEST_F(LoadwardenTest, StopWhileTheMaxGuardWaitsForASilentMainMeter) {
  ServeInventory({MainMeter(5)});
  auto* influx = FreshInfluxd();
  ASSERT_NE(influx, nullptr);
  WriteConfig(Guarding(*influx, {}, {{"max_guard", {{"guard_interval", "1s"}}}}));
  auto devices = SilentDevices::Start(broker_.Uri());
  ASSERT_NE(devices, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  // The watcher asks one request at a time, 30 s apart for a silent meter, so of two requests
  // the later one is the max guard's, whether the watcher's first pass met the meter or not.
  ASSERT_TRUE(devices->WaitFor("cmd.meter_ext.get_report", 2)) << lw.Stderr();

  StopWithinTheLimit(lw);
}

// InfluxDB hangs while the balance guard writes its decisions: the next overload is still
// answered at once, and the stop ends the write in flight.
TEST_F(LoadwardenTest, StopWithInfluxdFrozenWhileTheGuardsWrite) {
  ServeInventory({BalancingCharger(2), MainMeter(5)});
  auto* influx = FreshInfluxd();
  ASSERT_NE(influx, nullptr);
  WriteConfig(Guarding(*influx, {{"execution_cooldown", "0s"}}));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();

  Thawed thawed{influx};
  influx->Freeze();
  // 30 A on each phase of the 25 A fuse at "balanced" (22.5 A allowed) leaves 8 A for the
  // charger; its cycle's points go to the frozen server.
  ReportMainMeter(5, 30);
  auto first = adapter->Next(0);
  ASSERT_TRUE(first) << lw.Stderr();
  EXPECT_EQ(first->envelope["val"], 8);
  // A higher overload: whatever the guard now makes of the charger, it is a new command.
  ReportMainMeter(5, 32);
  // Answered in milliseconds; the bound is generous, and far below the HTTP time-out the guard
  // used to wait out.
  auto second = adapter->Next(1, 10s);
  ASSERT_TRUE(second) << "the overload waited on InfluxDB\n" << lw.Stderr();
  EXPECT_NE(second->envelope, first->envelope);

  StopWithinTheLimit(lw);
}

// The broker freezes (its connections stay open, nothing is answered) just before the stop: the
// stop does not wait for its answers to the unsubscriptions, which the clean session makes
// pointless anyway, and the stop is still a clean one.
TEST_F(LoadwardenTest, StopWithTheBrokerFrozen) {
  ServeInventory({BalancingCharger(2), MainMeter(5)});
  auto* influx = FreshInfluxd();
  ASSERT_NE(influx, nullptr);
  WriteConfig(Guarding(*influx, {}));
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();

  struct Thaw {
    trelkit::testing::Broker& broker;
    ~Thaw() { broker.Resume(); }
  } thaw{broker_};
  broker_.Pause();
  StopWithinTheLimit(lw);
}

}  // namespace
