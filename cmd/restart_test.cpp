// A kill of the service and its start over the same files within one clock hour: the hour's
// energy goes on from what the service counted before the kill, not from the first reading after
// the start stretched back over the hour.
#include <signal.h>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

// The max guard's cycle every second over the main meter 5 alone; InfluxDB down, so that a start
// has no meter history.
const nlohmann::json kMaxGuarding = {
    {"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}}},
    {"max_guard", {{"guard_interval", "1s"}, {"power_refresh_interval", "1h"}}}};

class RestartTest : public LoadwardenTest {
 protected:
  void Draw(double watts) {
    Publish("pt:j1/mt:evt" + ServiceAddress(5, "meter_elec"),
            trelkit::NewMessage("evt.meter.report", "meter_elec", "float", watts,
                                trelkit::Props{{"unit", "W"}}));
  }

  // The service's answer to `request`; null when none came within a few seconds, so that a
  // request the service missed while it started is asked again soon.
  nlohmann::json Quickly(const std::shared_ptr<trelkit::TrelMessage>& request) {
    Publish("pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1", request);
    while (auto m = peer_->Next(3s)) {
      auto body = nlohmann::json::parse(m->payload, nullptr, false);
      if (body.is_object() && body.value("corid", "") == request->UID) return body;
    }
    return nullptr;
  }

  // The service's energy status once it shows `watts`, drawn from now on: its clock hour
  // ("2026-12-17T21") and energy; an empty hour when none came.
  std::pair<std::string, double> StatusAt(double watts) {
    std::pair<std::string, double> out;
    Eventually(
        [&] {
          Draw(watts);
          auto status =
              Quickly(trelkit::NewNullMessage("cmd.max_guard.get_energy_status", "max_guard"));
          if (!status.is_object() || !status["val"].is_object() || status["val"]["power"] != watts)
            return false;
          out = {status["val"]["time"].get<std::string>().substr(0, 13),
                 status["val"]["energy"].get<double>()};
          return true;
        },
        60s);
    return out;
  }
};

TEST_F(RestartTest, AStartWithinTheHourGoesOnFromTheEnergyCountedBeforeTheKill) {
  // Both runs fall in one clock hour: not in its last two minutes.
  ASSERT_TRUE(Eventually(
      [] {
        const auto now = base::SystemClock::Instance().Now();
        return now.Sub(now.Truncate(1h)) < 58min;
      },
      3min));
  auto first = StartWith(kMaxGuarding, {MainMeter(5)});
  ASSERT_TRUE(first);
  // 20 kW, until the hour's energy of it is in the service's files (or a while, so that a
  // service that keeps none is seen to count the hour wrong, not to keep nothing).
  const auto before = StatusAt(20000);
  ASSERT_FALSE(before.first.empty()) << first->Stderr();
  Eventually(
      [&] {
        Draw(20000);
        return Read(work_ / "data.db").find("max_guard:hourEnergy") != std::string::npos;
      },
      10s);
  first->Signal(SIGKILL);
  first->Exit();

  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  // 100 W after the start; before the kill the hour had 20 kW since its start.
  const auto after = StatusAt(100);
  ASSERT_EQ(after.first, before.first) << "the runs fell in two clock hours";
  EXPECT_GE(after.second, before.second * 0.9) << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// The max guard holds a charging charger at its lowest step, 7 A on one phase: the household
// draws 50 kW against an hour of 0.1 kWh, in whatever minute of the clock hour the test runs.
// The service is killed and started over the same files. The charger's adapter reports the
// charger's current and phases only a while after the start, as a hub's adapter may; until then
// the service knows from its files what the guards hold, not what the charger offers. The charger
// already has the bound: nothing after the start may command it, until the car leaves and the
// charger gets back the 16 A on three phases it had before the guard.
TEST_F(RestartTest, AStartKeepsTheMaxGuardsBoundAndTheGiveBackItOwes) {
  nlohmann::json config = {
      {"loadwarden",
       {{"enabled", true},
        {"guard_interval", "1s"},
        {"execution_cooldown", "0s"},
        {"disable_charger_pausing", true}}},
      {"device_manager", {{"auto_start_backoff", "1ms"}}},
      {"balance_guard", BalanceGuardingCharger2({{"balancing_backoff_v2", "1ms"}})},
      {"max_guard", MaxGuardingCharger2()}};
  // InfluxDB up, empty: the max guard's decisions are counted there.
  ASSERT_TRUE(OverInflux(config));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  auto first = StartWith(config, {PhaseSwitchingCharger(2), MainMeter(5)});
  ASSERT_TRUE(first);
  const std::string chargepoint = "pt:j1/mt:evt" + ServiceAddress(2, "chargepoint");
  const std::string chargerMeter = "pt:j1/mt:evt" + ServiceAddress(2, "meter_elec");
  // The charger draws `amps` on the phases of `mode`, the household 50 kW in all and 1.5 A a
  // phase beside the charger, well within the fuse.
  std::string mode = "NL1L2L3";
  int amps = 16;
  const auto household = [&] {
    trelkit::FloatMap charger, main;
    for (const char* phase : {"1", "2", "3"}) {
      const bool loaded = mode == "NL1L2L3" || mode == std::string("NL") + phase;
      charger[std::string("i") + phase] = loaded ? amps : 0;
      main[std::string("i") + phase] = 1.5 + (loaded ? amps : 0);
    }
    Draw(50000);
    Publish(chargerMeter,
            trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map", charger));
    Publish("pt:j1/mt:evt" + ServiceAddress(5, "meter_elec"),
            trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map", main));
  };
  const auto started =
      base::SystemClock::Instance().Now().Add(-std::chrono::minutes(10)).FormatRFC3339();
  const auto offers = [&] {
    Publish(chargepoint, trelkit::NewStringMessage("evt.phase_mode.report", "chargepoint", mode));
    Publish(chargepoint,
            trelkit::NewMessage("evt.current_session.report", "chargepoint", "float", 1.5,
                                trelkit::Props{{"started_at", started},
                                               {"offered_current", std::to_string(amps)}}));
  };
  offers();
  ASSERT_TRUE(ReportCharging(2, 16, started)) << first->Stderr();

  // The max guard cuts the charger to its lowest step, which its adapter confirms.
  std::size_t seen = 0;
  const auto follow = [&](base::Duration wait) {
    bool any = false;
    while (auto c = adapter->Next(seen, wait)) {
      ++seen;
      any = true;
      if (c->envelope["type"] == "cmd.phase_mode.set") mode = c->envelope["val"].get<std::string>();
      if (c->envelope["type"] == "cmd.current_session.set_current")
        amps = c->envelope["val"].get<int>();
    }
    return any;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        household();
        follow(500ms);
        return mode != "NL1L2L3" && amps == 7;
      },
      90s))
      << first->Stderr();
  // Steady at the cut, and the max guard's action in its files.
  const auto bounded = [&] {
    auto report =
        Quickly(trelkit::NewNullMessage("cmd.schedule.get_active_balancing_actions", "schedule"));
    if (report.is_object() && report["val"].is_array())
      for (const auto& a : report["val"])
        if (a.value("device_id", 0) == 2 && a.value("source", "") == "max_guard" &&
            a.value("target_offered_current", 0) == 7)
          return true;
    return false;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        household();
        return bounded() && !follow(1s);
      },
      30s))
      << first->Stderr();
  ASSERT_TRUE(first->WaitFor("schedule:charger_give_backs", "data.db")) << first->Stderr();
  first->Signal(SIGKILL);
  first->Exit();

  // The start: the charger charges as it did, but says its current and phases only a while
  // later.
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  // Five of the max guard's decisions before the charger's reports and five after them, with
  // whatever the service sent meanwhile.
  std::vector<std::string> after;
  const auto watch = [&](bool reporting) {
    const auto from = base::SystemClock::Instance().Now();
    return Eventually(
        [&] {
          Publish(chargepoint,
                  trelkit::NewStringMessage("evt.state.report", "chargepoint", "charging"));
          household();
          if (reporting) offers();
          // The wait paces the reports.
          while (auto c = adapter->Next(seen, 250ms)) {
            ++seen;
            after.push_back(c->envelope["type"].get<std::string>() + " " +
                            c->envelope["val"].dump());
          }
          return MaxGuardDecisionsAfter(from) >= 5;
        },
        90s);
  };
  ASSERT_TRUE(watch(false)) << lw.Stderr();
  ASSERT_TRUE(watch(true)) << lw.Stderr();
  EXPECT_THAT(after, ElementsAre()) << lw.Stderr();

  // The car leaves: the charger is given back the 16 A on three phases it had before the guard.
  // Idle, it is sent its phases, which its adapter does not confirm; the current follows them at
  // its next charging.
  Publish(chargepoint, trelkit::NewStringMessage("evt.state.report", "chargepoint", "finished"));
  Publish(chargepoint,
          trelkit::NewMessage(
              "evt.current_session.report", "chargepoint", "float", 1.5,
              trelkit::Props{{"started_at", started},
                             {"finished_at", base::SystemClock::Instance().Now().FormatRFC3339()},
                             {"offered_current", std::to_string(amps)}}));
  auto back = adapter->Next(seen, 30s);
  ASSERT_TRUE(back) << lw.Stderr();
  EXPECT_EQ(back->envelope["type"], "cmd.phase_mode.set") << back->envelope.dump();
  EXPECT_EQ(back->envelope["val"], "NL1L2L3") << back->envelope.dump();
  auto held =
      Quickly(trelkit::NewNullMessage("cmd.schedule.get_active_balancing_actions", "schedule"));
  ASSERT_TRUE(held.is_object() && held["val"].is_array() && held["val"].size() == 1) << held.dump();
  EXPECT_EQ(held["val"][0].value("target_offered_current", 0), 16) << held.dump();
  EXPECT_EQ(held["val"][0].value("target_phase_mode", ""), "NL1L2L3") << held.dump();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace

LW_BROKER_TESTS("RestartTest.*");
