// What the guards make of a household as the hub reports it: decisions that hold while the load
// stays as it is.
#include <signal.h>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

// The charger draws `amps` on every phase.
std::shared_ptr<trelkit::TrelMessage> ChargerDraws(double amps) {
  return trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                             trelkit::FloatMap{{"i1", amps}, {"i2", amps}, {"i3", amps}});
}

// Other loads wavering by a fraction of an ampere around a whole ampere of room stepped the
// charger up and down at every balancing back-off once its charging was steady. Only a room a
// whole ampere beyond the step raises it. The charger's charging counts as steady after 90 s of
// even readings, which this test waits for.
TEST_F(LoadwardenTest, MeterNoiseStepsTheChargerNeitherUpNorDown) {
  ASSERT_TRUE(ChargerAndMainMeterOverInflux(
      {{"log_level", "debug"},
       {"loadwarden", {{"enabled", true}, {"execution_cooldown", "0s"}}},
       {"device_manager", {{"auto_start_backoff", "1ms"}}},
       {"balance_guard",
        BalanceGuardingCharger2({{"balancing_backoff_v2", "1ms"}, {"report_internals", true}})}}));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();
  const std::string charger = "pt:j1/mt:evt" + ServiceAddress(2, "meter_elec");

  // 30.5 A with the charger's 16 A: the other 14.5 A leave it floor(22.5 - 14.5 + 0.2) = 8 A.
  ReportMainMeter(5, 30.5);
  ASSERT_EQ(adapter->NextCurrent(0, 60s), 8) << lw.Stderr();

  // The other loads waver between 13.4 A and 13.8 A: a room of 9.1 A or 8.7 A, which rounded
  // asks for 9 A or 8 A. Until the charging is steady no raise is made at all.
  const auto noise = [&] {
    for (double other : {13.4, 13.8}) {
      Publish(charger, ChargerDraws(8));
      ReportMainMeter(5, 8 + other);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (lw.Stderr().find(R"("is_charging_stable": true)") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << lw.Stderr();
    noise();
    ASSERT_FALSE(adapter->Next(1, 500ms)) << lw.Stderr();
  }
  for (int i = 0; i < 5; ++i) noise();

  // Then the other loads fall to 11 A: 11.5 A of room, a whole ampere beyond a step to 10 A. The
  // first command after the lowering is that raise.
  Publish(charger, ChargerDraws(8));
  ReportMainMeter(5, 8 + 11);
  auto raise = adapter->Next(1, 60s);
  ASSERT_TRUE(raise) << lw.Stderr();
  EXPECT_EQ(raise->envelope["val"], 10) << raise->envelope.dump();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// A charger the max guard bounds was started at its full current and cut only when the back-off
// after its change of state ran out. Here the household draws 50 kW against an hour of 0.1 kWh:
// the max guard's step for a start is the lowest, 7 A, and the start comes with it. The back-off
// after a change of state is 40 s (the start waits it out after the car's arrival), so a current
// that waited for it would come well after the 20 s allowed.
TEST_F(LoadwardenTest, AChargerTheMaxGuardBoundsStartsWithinTheBound) {
  ASSERT_TRUE(ChargerAndMainMeterOverInflux(
      {{"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}, {"execution_cooldown", "0s"}}},
       {"device_manager", {{"auto_start_backoff", "40s"}}},
       {"max_guard", MaxGuardingCharger2()}}));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  const std::string chargepoint = "pt:j1/mt:evt" + ServiceAddress(2, "chargepoint");
  const auto state = [&](const char* s) {
    Publish(chargepoint, trelkit::NewStringMessage("evt.state.report", "chargepoint", s));
  };

  // A car waits at the charger, which offers 32 A; the max guard says the step it is to start on.
  const auto bounded = [&] {
    auto report =
        Ask(trelkit::NewNullMessage("cmd.schedule.get_active_balancing_actions", "schedule"));
    if (report.is_object() && report["val"].is_array())
      for (const auto& a : report["val"])
        if (a.value("device_id", 0) == 2 && a.value("target_offered_current", 0) == 7) return true;
    return false;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        state("ready_to_charge");
        Publish(chargepoint,
                trelkit::NewMessage("evt.current_session.report", "chargepoint", "float", 0.0,
                                    trelkit::Props{{"offered_current", "32"}}));
        Publish("pt:j1/mt:evt" + ServiceAddress(5, "meter_elec"),
                trelkit::NewMessage("evt.meter.report", "meter_elec", "float", 50000.0,
                                    trelkit::Props{{"unit", "W"}}));
        return bounded();
      },
      60s))
      << lw.Stderr();

  // The user's hold up starts it; the charger confirms its start.
  const auto now = base::SystemClock::Instance().Now();
  const nlohmann::json hold = {
      {"device_id", 2},     {"from", now.FormatRFC3339()}, {"to", now.Add(1h).FormatRFC3339()},
      {"tier", "override"}, {"type", "keep_scaled_up"},    {"source", "app"}};
  auto added = Ask(trelkit::NewMessage("cmd.schedule.add_schedule_override", "schedule", "object",
                                       trelkit::ObjectValue{hold.dump()}));
  ASSERT_EQ(added["type"], "evt.schedule.schedule_override_report") << added.dump();
  auto start = adapter->Next(0, 90s);
  ASSERT_TRUE(start) << lw.Stderr();
  ASSERT_EQ(start->envelope["type"], "cmd.charge.start") << start->envelope.dump();
  state("charging");

  EXPECT_EQ(adapter->NextCurrent(1, 20s), 7) << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// The boiler's 3 kW were on the meter for the last quarter of an hour and are gone now: the
// household beside the charger draws 1 kW, where the 15-minute baseline still holds 4 kW. The
// hour's limit is set so that the power limit lies 1.5 kW above what the household draws now with
// the charger and 1.5 kW below what the baseline says it draws. The max guard stepped the charger
// down to 9 A on that baseline, a step the next minutes took back; once a load is gone a step
// down goes only as far as the present power asks, and here it asks none. The charger offers its
// maximum, so that no raise can come either, in whatever minute of the hour the test runs.
TEST_F(LoadwardenTest, TheMaxGuardStepsNoChargerDownForALoadGoneFromTheMeter) {
  nlohmann::json maxGuard = MaxGuardingCharger2();
  maxGuard["hourly_energy_limit"] = 1000;
  ASSERT_TRUE(ChargerAndMainMeterOverInflux(
      {{"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}, {"execution_cooldown", "0s"}}},
       {"device_manager", {{"auto_start_backoff", "1ms"}}},
       {"max_guard", maxGuard}}));
  prime::Device charger = BalancingCharger(2);
  charger.Services["chargepoint"].Props["sup_max_current"] = 16;
  ServeInventory({charger, MainMeter(5)});
  // The meters' history: the household with the boiler and the charger, and the charger.
  constexpr double kCharger = 16 * 3 * 230;  // W: 16 A on three phases
  const auto now = base::SystemClock::Instance().Now();
  std::string history;
  for (auto at = now.Add(-14min); at.Before(now.Add(-30s)); at = at.Add(30s)) {
    history += fmt::format("electricity_meter_power,dev_id=5,unit=W,dir=import value={} {}\n",
                           4000 + kCharger, at.Unix());
    history += fmt::format("electricity_meter_power,dev_id=2,unit=W,dir=import value={} {}\n",
                           kCharger, at.Unix());
  }
  ASSERT_TRUE(InfluxdEnvironment::Server()->Write("historian", "gen_raw", history));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();
  const auto household = [&] {
    Publish("pt:j1/mt:evt" + ServiceAddress(2, "meter_elec"),
            trelkit::NewMessage("evt.meter.report", "meter_elec", "float", kCharger,
                                trelkit::Props{{"unit", "W"}}));
    Publish("pt:j1/mt:evt" + ServiceAddress(5, "meter_elec"),
            trelkit::NewMessage("evt.meter.report", "meter_elec", "float", 1000 + kCharger,
                                trelkit::Props{{"unit", "W"}}));
  };
  nlohmann::json status;
  ASSERT_TRUE(Eventually(
      [&] {
        household();
        status = Ask(trelkit::NewNullMessage("cmd.max_guard.get_energy_status", "max_guard"));
        return status.is_object() && status["val"].is_object() &&
               status["val"].value("power", 0.0) == 1000 + kCharger &&
               status["val"].value("power_baseline_15", 0.0) > 3000;
      },
      60s))
      << status.dump() << lw.Stderr();

  // A power limit of the present power and 1.5 kW more, short of the baseline's by 1.5 kW.
  const auto at = base::SystemClock::Instance().Now();
  const double hoursLeft = std::chrono::duration<double>(at.Truncate(1h).Add(1h).Sub(at)) /
                           std::chrono::duration<double>(1h);
  const double buffer = status["val"]["safety_buffer"].get<double>();
  const double limit =
      ((2500 + kCharger) / 1000 * hoursLeft + status["val"]["energy"].get<double>()) / (1 - buffer);
  auto set = Ask(trelkit::NewMessage("cmd.config.set_hourly_energy_limit", "max_guard", "float",
                                     limit, trelkit::Props{}));
  ASSERT_TRUE(set.is_object()) << lw.Stderr();
  // Five decisions on the new limit: none steps the charger down, and nothing is sent to it.
  const auto decided = base::SystemClock::Instance().Now();
  ASSERT_TRUE(Eventually(
      [&] {
        household();
        // The wait paces the reports; a command ends it at once.
        return adapter->Next(0, 250ms) || MaxGuardDecisionsAfter(decided) >= 5;
      },
      90s))
      << lw.Stderr();
  EXPECT_THAT(Rows(fmt::format("SELECT target_current_limit, target_phase_mode FROM "
                               "autogen.balancing_recommendations WHERE time > {} AND "
                               "device_id = '2' AND target_current_limit < 16",
                               decided.UnixNano())),
              ::testing::IsEmpty());
  auto command = adapter->Next(0, 0s);
  EXPECT_FALSE(command) << command->envelope.dump() << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace
