// How soon a guard's decision reaches the device: the balance guard's new charging current goes
// out on the report that called for it, not on the next tick of the guard cycle.
#include <signal.h>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

// With a guard interval of an hour an overload waits for no tick: the command follows the main
// meter's report within a minute, and so does the next one when the overload changes.
TEST_F(LoadwardenTest, AnOverloadIsAnsweredWithoutWaitingForTheGuardTick) {
  auto* influx = InfluxdEnvironment::Server();
  ASSERT_NE(influx, nullptr);
  ASSERT_TRUE(influx->Reset());
  ServeInventory({BalancingCharger(2), MainMeter(5)});
  WriteConfig(
      {{"influx_db_url", influx->Url()},
       {"influx_db_user", influx->User()},
       {"influx_db_password", influx->Password()},
       {"loadwarden", {{"enabled", true}, {"guard_interval", "1h"}, {"execution_cooldown", "0s"}}},
       {"device_manager", {{"auto_start_backoff", "1ms"}}},
       {"balance_guard",
        {{"controlled_devices", {2}},
         {"fuse_limit", 25},
         {"sensitivity", "balanced"},
         {"balancing_backoff_v2", "0s"},
         {"overload_backoff", "0s"}}}});
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();

  // The charger draws 16 A of the 30 A (28 A) on each phase, and 22.5 A are allowed: it is left
  // 8 A (10 A).
  struct Step {
    double amperes;
    int current;
  };
  std::size_t seen = 0;
  for (const auto& [amperes, current] : {Step{30, 8}, Step{28, 10}}) {
    SCOPED_TRACE(amperes);
    Publish(
        "pt:j1/mt:evt" + ServiceAddress(5, "meter_elec"),
        trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                            trelkit::FloatMap{{"i1", amperes}, {"i2", amperes}, {"i3", amperes}}));
    // A generous bound on a loaded machine, still far under the interval.
    ASSERT_EQ(adapter->NextCurrent(seen++, 60s), current) << lw.Stderr();
  }

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace
