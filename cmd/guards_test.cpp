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

}  // namespace
