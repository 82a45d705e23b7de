// How long a guard's action lives in the running service: a balancing action ends with the
// charging it was decided for, and a charger is given back the current it had before the guard
// cut it when its session ends, and after a release that a restart cut short.
#include <signal.h>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

const std::string kChargerEvents = "pt:j1/mt:evt" + ServiceAddress(2, "chargepoint");

// The balance guard on the charger 2 behind a 25 A fuse at "balanced" (22.5 A a phase), the guard
// cycle every second, no pause after a command and a back-off of a millisecond after the charger
// started. The balancing back-off stays at its default, so the guard's cycles are held for a
// while after each command it gave.
nlohmann::json Balancing() {
  return {
      {"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}, {"execution_cooldown", "0s"}}},
      {"device_manager", {{"auto_start_backoff", "1ms"}}},
      {"balance_guard",
       {{"controlled_devices", {2}}, {"fuse_limit", 25}, {"sensitivity", "balanced"}}}};
}

class Lifetime : public LoadwardenTest {
 protected:
  void State(const std::string& state) {
    Publish(kChargerEvents, trelkit::NewStringMessage("evt.state.report", "chargepoint", state));
  }

  // Waits up to 20 s (well inside the balancing back-off) for an effective-schedule report whose
  // line of the charger 2 satisfies `want`; the service reports at every guard cycle.
  bool Reported(const std::function<bool(const nlohmann::json&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = peer_->Next(5s);
      if (!m) return false;
      auto body = nlohmann::json::parse(m->payload, nullptr, false);
      if (!body.is_object() || body.value("type", "") != "evt.schedule.effective_schedule_report" ||
          !body["val"].is_array())
        continue;
      for (const auto& device : body["val"])
        if (device.value("device_id", 0) == 2 && want(device)) return true;
    }
    return false;
  }

  // The service balancing the charger 2, which charges at 16 A while the household draws 30 A a
  // phase: the guard left it 8 A. The reports before are read past.
  void StartOverloaded() {
    adapter_ = ChargerAdapter::Start(broker_.Uri());
    ASSERT_NE(adapter_, nullptr);
    service_ = StartWith(Balancing(), {BalancingCharger(2), MainMeter(5)});
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(ReportCharging(2)) << service_->Stderr();
    ReportMainMeter(5, 30);
    ASSERT_EQ(adapter_->NextCurrent(0), 8) << service_->Stderr();
    ASSERT_TRUE(Reported([](const nlohmann::json& d) {
      return d.value("/effective_action/target_offered_current"_json_pointer, 0) == 8;
    })) << service_->Stderr();
  }

  static void Stop(Process& lw) {
    lw.Signal(SIGTERM);
    EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  }

  std::unique_ptr<ChargerAdapter> adapter_;
  std::unique_ptr<Process> service_;
};

// The charger stops while the guard's cycles are held by the balancing back-off: its lowering is
// withdrawn at once rather than kept for the charging that follows, and the restart gets no
// command decided for the household of before.
TEST_F(Lifetime, ABalancingActionEndsWithTheChargingItWasDecidedFor) {
  ASSERT_NO_FATAL_FAILURE(StartOverloaded());
  Process& lw = *service_;

  State("ready_to_charge");
  ASSERT_TRUE(Reported([](const nlohmann::json& d) { return !d.contains("effective_action"); }))
      << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), HasSubstr("balance_guard: the charger started or stopped charging"));

  // Charging again at 16 A: nothing is sent until the guard decides from a new report, which the
  // back-off still holds.
  State("charging");
  Publish(kChargerEvents, trelkit::NewMessage("evt.current_session.report", "chargepoint", "float",
                                              1.5, trelkit::Props{{"offered_current", "16"}}));
  EXPECT_FALSE(adapter_->Next(1, 5s)) << adapter_->Next(1, 0s)->envelope.dump();
  Stop(lw);
}

// The car leaves while its charger is held at 8 A: the next session gets the 16 A the charger had
// before the guard cut it instead of starting where the last one was cut. The restore is sent
// once while the charger is idle, unconfirmed, and again once it charges.
TEST_F(Lifetime, TheNextSessionStartsAtTheChargersFullCurrent) {
  ASSERT_NO_FATAL_FAILURE(StartOverloaded());
  Process& lw = *service_;

  State("disconnected");
  ASSERT_TRUE(Reported([](const nlohmann::json& d) {
    return d.value("/effective_action/target_offered_current"_json_pointer, 0) == 16;
  })) << lw.Stderr();
  EXPECT_EQ(adapter_->NextCurrent(1), 16) << lw.Stderr();
  State("charging");
  EXPECT_EQ(adapter_->NextCurrent(2), 16) << lw.Stderr();
  Stop(lw);
}

// Guarding is switched off while the charger is held at 8 A and its adapter is gone, and the
// service is killed before the charger has its 16 A back: the restarted service still gives it
// back, once the charger charges again.
TEST_F(Lifetime, AReleaseCutShortByAKillIsCarriedOutAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(StartOverloaded());
  adapter_.reset();

  auto off = Ask(trelkit::NewBoolMessage("cmd.config.set_enabled", "loadwarden", false));
  ASSERT_EQ(off.value("val", true), false) << service_->Stderr();
  // The restore is saved with the other actions.
  ASSERT_TRUE(Eventually(
      [&] { return Read(work_ / "data.db").find(R"("source":"loadwarden")") != std::string::npos; },
      30s))
      << service_->Stderr();
  service_->Signal(SIGKILL);
  service_->Exit();

  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  // Charging at 8 A as the restarted store learns it.
  std::optional<int> current;
  Eventually(
      [&] {
        State("charging");
        Publish(kChargerEvents,
                trelkit::NewMessage("evt.current_session.report", "chargepoint", "float", 1.5,
                                    trelkit::Props{{"offered_current", "8"}}));
        current = adapter->NextCurrent(0, 1s);
        return current.has_value();
      },
      60s);
  EXPECT_EQ(current, 16) << lw.Stderr();
  Stop(lw);
}

}  // namespace

LW_BROKER_TESTS("Lifetime.*");
