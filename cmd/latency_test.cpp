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

// After a lowering the guard answered the next overload only when its balancing back-off (45 s)
// had passed, and the executor held that answer for its cool-down (30 s) after the lowering as
// well: with the shipped back-offs a second overload is answered within the overload back-off.
TEST_F(LoadwardenTest, ASecondOverloadIsAnsweredWithinTheOverloadBackoff) {
  ASSERT_TRUE(ChargerAndMainMeterOverInflux({{"log_level", "debug"},
                                             {"loadwarden", {{"enabled", true}}},
                                             {"device_manager", {{"auto_start_backoff", "1ms"}}},
                                             {"balance_guard",
                                              {{"controlled_devices", {2}},
                                               {"fuse_limit", 25},
                                               {"sensitivity", "balanced"},
                                               {"report_internals", true}}}}));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();

  // 25 A with the charger's 16 A: the other 9 A leave it floor(22.5 - 9 + 0.2) = 13 A.
  ReportMainMeter(5, 25);
  ASSERT_EQ(adapter->NextCurrent(0, 60s), 13) << lw.Stderr();
  // The meter reports on until the guard's cycle knows of that lowering, as its data shows.
  const auto known = std::chrono::steady_clock::now() + 60s;
  while (lw.Stderr().find(R"("last_balance_at": "20)") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), known) << lw.Stderr();
    ReportMainMeter(5, 25);
    ASSERT_FALSE(adapter->Next(1, 200ms)) << lw.Stderr();
  }

  // The charger draws its 13 A and the other loads rise to 12 A: 25 A again, 10 A left for it.
  // The meter reports on; the answer is due 5 s after the lowering, far under 30 s.
  const auto overloaded = std::chrono::steady_clock::now();
  std::optional<ChargerAdapter::Command> second;
  while (!second && std::chrono::steady_clock::now() - overloaded < 20s) {
    Publish("pt:j1/mt:evt" + ServiceAddress(2, "meter_elec"),
            trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                                trelkit::FloatMap{{"i1", 13}, {"i2", 13}, {"i3", 13}}));
    ReportMainMeter(5, 25);
    second = adapter->Next(1, 1s);
  }
  ASSERT_TRUE(second) << "the overload waited for the back-off or the cool-down\n" << lw.Stderr();
  EXPECT_EQ(second->envelope["type"], "cmd.current_session.set_current");
  EXPECT_EQ(second->envelope["val"], 10) << second->envelope.dump();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace
