// How soon a guard's decision reaches the device: the balance guard's new charging current goes
// out on the report that called for it, not on the next tick of the guard cycle.
#include <signal.h>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

// With a guard interval of an hour an overload waits for no tick: the command follows the main
// meter's report, and so does the next one when the overload changes while the charger has not
// yet confirmed the first.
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
  auto adapter = ChargerAdapter::Start(broker_.Uri(), /*confirming=*/false);
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();

  // The charger draws 16 A of the 30 A on each phase, and 22.5 A are allowed: it is left 8 A.
  // A generous bound on a loaded machine, still far under the interval.
  ReportMainMeter(5, 30);
  auto first = adapter->Next(0, 60s);
  ASSERT_TRUE(first) << lw.Stderr();
  ASSERT_EQ(first->envelope["val"], 8) << first->envelope.dump();
  ASSERT_TRUE(first->confirmation);

  // The household draws 2 A less before the charger confirms: the service decides on 10 A (and
  // reports it), then the confirmation comes, and the 10 A follow it.
  ReportMainMeter(5, 28);
  const auto decided = [&](int current) {
    while (auto m = peer_->Next(60s)) {
      auto body = nlohmann::json::parse(m->payload, nullptr, false);
      if (!body.is_object() || body.value("type", "") != "evt.schedule.effective_schedule_report" ||
          !body["val"].is_array())
        continue;
      for (const auto& device : body["val"])
        if (device.value("device_id", 0) == 2 &&
            device.value("/effective_action/target_offered_current"_json_pointer, 0) == current)
          return true;
    }
    return false;
  };
  ASSERT_TRUE(decided(10)) << lw.Stderr();
  ASSERT_TRUE(peer_->Publish(first->confirmation->topic, first->confirmation->body));
  ASSERT_EQ(adapter->NextCurrent(1, 60s), 10) << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace
