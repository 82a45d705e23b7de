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

}  // namespace

LW_BROKER_TESTS("RestartTest.*");
