#include "internal/loadwarden/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/log.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_manager.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/schedule/testing/fake_operation_logger.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "internal/schedule/testing/times.h"

namespace loadwarden::loadwarden {
namespace {

using namespace std::chrono_literals;
using devicemanager::NewBinaryStateValue;
using devicemanager::NewStateValue;
using devicemanager::testing::FakeManager;
using schedule::testing::At;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Call = FakeManager::Call;

constexpr auto kCooldown = 50ms;

schedule::Span ActiveSpan(std::int64_t device, schedule::SpanType type, bool revert,
                          base::Time to = At(13)) {
  schedule::Span s = schedule::NewSpan(device, At(11), std::move(to), schedule::TierGuardianship,
                                       "", std::move(type), "max_guard", revert);
  s.SpanID = "span-" + std::to_string(device);
  s.Status = schedule::SpanStatusActive;
  return s;
}

schedule::BalancingAction Action(std::int64_t current, std::string mode = "",
                                 std::int64_t device = 7) {
  auto a = schedule::NewBalancingAction(device, "max_guard", current,
                                        devicemanager::PhaseMode(std::move(mode)));
  a.ID = "current";
  a.CreatedAt = At(11, 30);
  return a;
}

// The scheduler's restore of the charger 7.
schedule::BalancingAction Restore(std::int64_t current, std::string mode) {
  auto a = Action(current, std::move(mode));
  a.Source = schedule::RestoreSource;
  return a;
}

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meter_->recordPower(2500, At(12), 24h);
    meter_->recordCurrent(12, At(12), 24h, "i1");
    Charging(charger_);
    Charging(other_);
    switch_->recordState(NewBinaryStateValue(true), At(12));
    switch_->recordPower(2000, At(12), 24h);
    store_->SetDevices({meter_, charger_, other_, switch_});
    ASSERT_TRUE(executor_->Start());
  }

  void TearDown() override {
    manager_->SetHold(false);
    (void)executor_->Stop();
  }

  static void Charging(const std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger>& c) {
    c->recordState(NewStateValue("charging"), At(12));
    c->recordOfferedCurrent(16, At(12));
    c->recordPhaseMode(devicemanager::PhaseMode("NL1L2L3"), At(12));
    c->recordCurrent(16, At(12), 24h, "i1");
  }

  // Lets every command through and waits until every execution has ended.
  void Drain() {
    manager_->SetHold(false);
    ASSERT_TRUE(executor_->Stop());
    ASSERT_TRUE(executor_->Start());
  }

  std::shared_ptr<base::FakeClock> now_ = std::make_shared<base::FakeClock>(At(12));
  // The cool-downs are short real pauses here.
  const std::unique_ptr<base::Environment> env_ = base::NewSystemEnvironment();
  std::shared_ptr<devicemanager::Meter> meter_ = devicemanager::testing::NewTestMeter(1, *now_);
  std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> charger_ =
      devicemanager::testing::NewTestLoadBalancingCapableCarCharger(7, *now_);
  std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> other_ =
      devicemanager::testing::NewTestLoadBalancingCapableCarCharger(8, *now_);
  std::shared_ptr<devicemanager::Controller> switch_ =
      devicemanager::testing::NewTestBinarySwitch(5, *now_);
  std::shared_ptr<devicemanager::testing::FakeStore> store_ =
      std::make_shared<devicemanager::testing::FakeStore>();
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::shared_ptr<schedule::testing::FakeScheduler> scheduler_ =
      std::make_shared<schedule::testing::FakeScheduler>(*now_);
  std::shared_ptr<schedule::testing::FakeOperationLogger> logger_ =
      std::make_shared<schedule::testing::FakeOperationLogger>(*now_);
  std::shared_ptr<ScheduleExecutor> executor_ =
      NewScheduleExecutor(manager_, store_, scheduler_, logger_, kCooldown, *now_, *env_);
};

// A decision made while the device's last command awaits its confirmation reaches the device in
// one more pass once that command and its cool-down are over, as the scheduler then holds it;
// other devices are commanded meanwhile.
TEST_F(ExecutorTest, ABusyDeviceGetsTheLatestDecisionOnceFreeWhileOthersRunAtTheSameTime) {
  manager_->OnSuccess([](const Call& call, devicemanager::Controller& c) {
    if (call.op == "BalanceLoad")
      dynamic_cast<devicemanager::LoadBalancingCapableCarCharger&>(c).recordOfferedCurrent(
          std::stoll(call.value), At(12, 0, 1));
  });
  scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledDown, false),
                        ActiveSpan(8, schedule::SpanTypeKeepScaledDown, false)});
  executor_->Execute(charger_);
  ASSERT_TRUE(manager_->WaitForCalls(1));
  scheduler_->SetSpans({ActiveSpan(8, schedule::SpanTypeKeepScaledDown, false)});
  scheduler_->SetActions({Action(12)});
  executor_->Execute(charger_);  // the charger is busy: a pass is remembered
  scheduler_->SetActions({Action(10)});
  executor_->Execute(charger_);  // still one pass
  executor_->Execute(other_);
  ASSERT_TRUE(manager_->WaitForCalls(2));
  EXPECT_EQ(manager_->Held(), 2u);  // both in flight at once
  executor_->Execute(nullptr);
  executor_->Execute(switch_);  // nothing held for it

  manager_->Release(3);
  ASSERT_TRUE(manager_->WaitForReturns(3));
  Drain();
  EXPECT_THAT(manager_->Calls(),
              ElementsAre(Call{"ScaleDownController", 7, ""}, Call{"ScaleDownController", 8, ""},
                          Call{"BalanceLoad", 7, "10"}));
}

// What the scheduler withdrew while the device was busy is not sent: the charger left the balance
// guard's controlled devices while its scale-down awaited the confirmation.
TEST_F(ExecutorTest, APassSendsNothingTheSchedulerWithdrewMeanwhile) {
  scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledDown, false)});
  executor_->Execute(charger_);
  ASSERT_TRUE(manager_->WaitForCalls(1));
  scheduler_->SetSpans({});
  scheduler_->SetActions({Action(10)});
  executor_->Execute(charger_);  // remembered
  scheduler_->SetActions({});
  manager_->Release();
  Drain();
  EXPECT_THAT(manager_->Calls(), ElementsAre(Call{"ScaleDownController", 7, ""}));
}

// A command the loss of the broker connection overtook, or that found no connection, ends the
// pass and drops the one remembered meanwhile: what was decided before the loss is decided again,
// and the guard cycle asks for the next pass.
TEST_F(ExecutorTest, ACommandLostWithTheConnectionDropsTheRememberedPass) {
  manager_->FailNext(
      "BalanceLoad",
      base::Error::Wrap(
          base::Error::Kind(base::ErrorKind::kUnavailable,
                            "executor: the broker connection was restored while waiting"),
          "manager: failed to balance load of controller"));
  scheduler_->SetActions({Action(10)});
  executor_->Execute(charger_);
  ASSERT_TRUE(manager_->WaitForCalls(1));
  executor_->Execute(charger_);  // remembered while the command awaits its confirmation
  manager_->Release();
  Drain();
  EXPECT_EQ(manager_->Calls().size(), 1u);
  executor_->Execute(charger_);  // the next cycle's
  Drain();
  EXPECT_EQ(manager_->Calls().size(), 2u);
}

TEST_F(ExecutorTest, TheSpanGoesFirstSoAStoppedChargerGetsNoCurrentChange) {
  manager_->OnSuccess([this](const Call& call, devicemanager::Controller& c) {
    if (call.op == "ScaleDownController") c.recordState(NewStateValue("finished"), now_->Now());
  });
  scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledDown, false)});
  scheduler_->SetActions({Action(10)});
  executor_->Execute(charger_);
  Drain();
  EXPECT_THAT(manager_->Calls(), ElementsAre(Call{"ScaleDownController", 7, ""}));
  EXPECT_THAT(logger_->RecentBalancingLogs(), IsEmpty());
  auto logs = logger_->RecentScalingLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Type, schedule::OperationTypeScalingDown);
  EXPECT_EQ(logs[0].Result, schedule::OperationResultSuccess);
  EXPECT_EQ(logs[0].MeterPower, 2500);
}

TEST_F(ExecutorTest, SkipControlSendsNothingButTheActionStillRuns) {
  scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeSkipControl, true)});
  scheduler_->SetActions({Action(10)});
  executor_->Execute(charger_);
  Drain();
  EXPECT_THAT(manager_->Calls(), ElementsAre(Call{"BalanceLoad", 7, "10"}));
  EXPECT_THAT(scheduler_->RevertTos(), IsEmpty());
  auto logs = logger_->RecentBalancingLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Type, schedule::BalancingOperationTypeBalancingDown);
  EXPECT_EQ(logs[0].ActionID, "current");
  EXPECT_EQ(logs[0].OfferedCurrent, 16);
  EXPECT_EQ(logs[0].TargetOfferedCurrentSource, "max_guard");
  EXPECT_EQ(logs[0].DeviceCurrents, (schedule::PhaseCurrents{{"i1", 16}}));
  EXPECT_EQ(logs[0].MeterCurrents, (schedule::PhaseCurrents{{"i1", 12}}));
}

TEST_F(ExecutorTest, AnEndedSpanIsRevertedOrExpired) {
  struct Case {
    const char* name;
    std::optional<devicemanager::StateValue> revertTo;
    bool fail;
    std::vector<Call> calls;
    std::vector<schedule::testing::FakeScheduler::ExpireCall> expired;
    std::vector<schedule::OperationResult> logged;
  };
  const std::string off = R"({"type":"binary"})";
  const Case cases[] = {
      {"nothing to revert to", std::nullopt, false, {}, {{"span-5", false, false}}, {}},
      {"already in the state",
       NewBinaryStateValue(true),
       false,
       {},
       {{"span-5", false, false}},
       {}},
      {"reverted",
       NewBinaryStateValue(false),
       false,
       {{"RevertController", 5, off}},
       {{"span-5", true, false}},
       {schedule::OperationResultSuccess}},
      {"failed: the next cycle tries again",
       NewBinaryStateValue(false),
       true,
       {{"RevertController", 5, off}},
       {},
       {schedule::OperationResultFailure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = std::make_shared<FakeManager>();
    manager_->SetHold(false);
    scheduler_ = std::make_shared<schedule::testing::FakeScheduler>(*now_);
    logger_ = std::make_shared<schedule::testing::FakeOperationLogger>(*now_);
    auto executor =
        NewScheduleExecutor(manager_, store_, scheduler_, logger_, kCooldown, *now_, *env_);
    ASSERT_TRUE(executor->Start());
    if (c.fail) manager_->FailNext("RevertController", base::Error("manager: boom"));
    schedule::Span span = ActiveSpan(5, schedule::SpanTypeKeepScaledDown, true, At(11, 59));
    span.RevertTo = c.revertTo;
    scheduler_->SetSpans({span});
    executor->Execute(switch_);
    ASSERT_TRUE(executor->Stop());
    EXPECT_EQ(manager_->Calls(), c.calls);
    EXPECT_EQ(scheduler_->Expired(), c.expired);
    std::vector<schedule::OperationResult> logged;
    for (const auto& l : logger_->RecentScalingLogs()) {
      EXPECT_EQ(l.Type, schedule::OperationTypeReverting);
      EXPECT_EQ(l.Power, 2000);
      logged.push_back(l.Result);
    }
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(ExecutorTest, TheStateToRestoreIsTakenOnceBeforeTheFirstCommand) {
  base::log::CapturingSink logs;
  manager_->SetHold(false);
  schedule::Span span = ActiveSpan(5, schedule::SpanTypeKeepScaledDown, true);
  scheduler_->SetSpans({span});

  // Without the state to restore nothing is sent.
  scheduler_->FailNext("SetScheduleSpanRevertTo", base::Error("scheduler: boom"));
  executor_->Execute(switch_);
  Drain();
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "loadwarden: failed to ensure revert to state is set");
  EXPECT_EQ(entries[0].fields.at(0).value,
            "loadwarden: failed to set revert to state for span span-5 and device " +
                switch_->Name() + " (5) : scheduler: boom");

  manager_->OnSuccess([this](const Call&, devicemanager::Controller& c) {
    c.recordState(NewBinaryStateValue(false), now_->Now());
  });
  executor_->Execute(switch_);
  Drain();
  switch_->recordState(NewBinaryStateValue(true), At(12));  // switched on by hand meanwhile
  executor_->Execute(switch_);
  Drain();

  EXPECT_EQ(manager_->Calls(),
            (std::vector<Call>{{"ScaleDownController", 5, ""}, {"ScaleDownController", 5, ""}}));
  auto revertTos = scheduler_->RevertTos();
  ASSERT_EQ(revertTos.size(), 2u);  // the failed one, then the one that was kept
  EXPECT_EQ(revertTos[1].state, NewBinaryStateValue(true));
  EXPECT_EQ(scheduler_->EffectiveScheduleSpan(5)->RevertTo, NewBinaryStateValue(true));
}

// A pass remembered while the device's scale-down was in flight runs after that pass stored the
// state to restore, and the span has ended by then: it reverts to the state stored meanwhile
// rather than expiring the span unreverted and leaving the device cut.
TEST_F(ExecutorTest, AKeptRequestRunsTheSpanAsTheSchedulerHoldsItNow) {
  const schedule::Span span = ActiveSpan(5, schedule::SpanTypeKeepScaledDown, true, At(12, 0, 30));
  scheduler_->SetSpans({span});
  manager_->OnSuccess([this](const Call& call, devicemanager::Controller& c) {
    c.recordState(NewBinaryStateValue(call.op != "ScaleDownController"), now_->Now());
  });
  executor_->Execute(switch_);
  ASSERT_TRUE(manager_->WaitForCalls(1));
  executor_->Execute(switch_);  // remembered
  now_->Set(At(12, 1));
  manager_->Release();
  ASSERT_TRUE(manager_->WaitForCalls(2));
  Drain();

  EXPECT_EQ(
      manager_->Calls(),
      (std::vector<Call>{{"ScaleDownController", 5, ""},
                         {"RevertController", 5, *base::json::Write(NewBinaryStateValue(true))}}));
  EXPECT_EQ(scheduler_->Expired(),
            (std::vector<schedule::testing::FakeScheduler::ExpireCall>{{"span-5", true, false}}));
}

TEST_F(ExecutorTest, TheChargerGetsAPhaseSwitchOrACurrentChangeNeverBoth) {
  struct Case {
    const char* name;
    std::string state;
    schedule::BalancingAction action;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"phase mode first", "charging", Action(20, "NL1"), {{"SetPhaseMode", 7, "NL1"}}},
      {"then the current", "charging", Action(10, "NL1L2L3"), {{"BalanceLoad", 7, "10"}}},
      {"no phase mode asked", "charging", Action(20), {{"BalanceLoad", 7, "20"}}},
      {"the current is already offered", "charging", Action(16), {}},
      // What the next session starts with: a charger whose session ended while it was cut
      // would otherwise keep the cut current until it charged again.
      {"a restore to a charger that is not charging: phase mode first",
       "disconnected",
       Restore(20, "NL1"),
       {{"SetPhaseMode", 7, "NL1"}}},
      {"then its current", "disconnected", Restore(10, "NL1L2L3"), {{"BalanceLoad", 7, "10"}}},
      {"not charging", "ready_to_charge", Action(10, "NL1"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = std::make_shared<FakeManager>();
    manager_->SetHold(false);
    logger_ = std::make_shared<schedule::testing::FakeOperationLogger>(*now_);
    auto executor =
        NewScheduleExecutor(manager_, store_, scheduler_, logger_, kCooldown, *now_, *env_);
    ASSERT_TRUE(executor->Start());
    charger_->recordState(NewStateValue(c.state), At(12));
    scheduler_->SetActions({c.action});
    executor->Execute(charger_);
    ASSERT_TRUE(executor->Stop());
    EXPECT_EQ(manager_->Calls(), c.calls);
    EXPECT_EQ(logger_->RecentBalancingLogs().size(), c.calls.size());
  }
  auto phase = NewScheduleExecutor(manager_, store_, scheduler_, logger_, kCooldown, *now_, *env_);
  charger_->recordState(NewStateValue("charging"), At(12));
  ASSERT_TRUE(phase->Start());
  scheduler_->SetActions({Action(20, "NL1")});
  phase->Execute(charger_);
  ASSERT_TRUE(phase->Stop());
  auto logs = logger_->RecentBalancingLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Type, schedule::BalancingOperationTypeSwitchingPhases);
  EXPECT_EQ(logs[0].PhaseMode.String(), "NL1L2L3");
  EXPECT_EQ(logs[0].TargetPhaseModeSource, "max_guard");

  // An action for a controller that is no load-balancing charger is ignored.
  scheduler_->SetActions({Action(10, "", 5)});
  executor_->Execute(switch_);
  Drain();
  EXPECT_THAT(manager_->Calls(), ::testing::SizeIs(1));
}

// After a start the store has heard nothing of a charging charger's current and phases yet. The
// guards' action the files held then was sent before the stop: it waits for the charger's
// reports and then sends only what differs, while anything else the guards decide goes at once,
// and so does the action for a charger that draws beyond it.
TEST_F(ExecutorTest, AnActionHeldAtTheStartWaitsForTheChargersReports) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::int64_t, std::string>> reported;  // current, phase mode
    schedule::BalancingAction decided;
    std::vector<Call> calls;
    double drawn = 7;                           // A on L1, the one reading of a plain meter
    std::string mode = "NL1";                   // of the held action
    std::map<std::string, double> phases = {};  // A at the start, of a meter that reports each
  };
  const Case cases[] = {
      {"it has what the action holds", std::pair{7, std::string("NL1")}, Action(7, "NL1"), {}},
      {"it has something else: the lowering first",
       std::pair{16, std::string("NL1L2L3")},
       Action(7, "NL1"),
       {{"BalanceLoad", 7, "7"}}},
      {"not heard yet, another decision",
       std::nullopt,
       Action(9, "NL1"),
       {{"SetPhaseMode", 7, "NL1"}}},
      // The stop came between the action's save and its command.
      {"not heard yet, drawing beyond the action",
       std::nullopt,
       Action(7, "NL1"),
       {{"SetPhaseMode", 7, "NL1"}},
       16},
      {"on L2, a plain meter's one current", std::nullopt, Action(7, "NL2"), {}, 7, "NL2"},
      {"on L2, each phase reported",
       std::nullopt,
       Action(7, "NL2"),
       {},
       0,
       "NL2",
       {{"i1", 0}, {"i2", 7}, {"i3", 0}}},
      {"on L2, drawing on L1 too",
       std::nullopt,
       Action(7, "NL2"),
       {{"SetPhaseMode", 7, "NL2"}},
       7,
       "NL2",
       {{"i1", 0}, {"i2", 7}, {"i3", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto charger = devicemanager::testing::NewTestLoadBalancingCapableCarCharger(7, *now_);
    charger->recordState(NewStateValue("charging"), At(12));
    charger->recordCurrent(7, At(12), 24h, "i1");
    for (const auto& [phase, amps] : c.phases) charger->recordCurrent(amps, At(12), 24h, phase);
    store_->SetDevices({meter_, charger});
    manager_ = std::make_shared<FakeManager>();
    manager_->SetHold(false);
    scheduler_->SetActions({Action(7, c.mode)});
    auto executor =
        NewScheduleExecutor(manager_, store_, scheduler_, logger_, kCooldown, *now_, *env_);
    ASSERT_TRUE(executor->Start());
    executor->Execute(charger);
    ASSERT_TRUE(executor->Stop());
    EXPECT_THAT(manager_->Calls(), IsEmpty());

    charger->recordCurrent(c.drawn, At(12, 0, 1), 24h, "i1");
    if (c.reported) {
      charger->recordOfferedCurrent(c.reported->first, At(12, 0, 1));
      charger->recordPhaseMode(devicemanager::PhaseMode(c.reported->second), At(12, 0, 1));
    }
    scheduler_->SetActions({c.decided});
    ASSERT_TRUE(executor->Start());
    executor->Execute(charger);
    ASSERT_TRUE(executor->Stop());
    EXPECT_EQ(manager_->Calls(), c.calls);
  }
}

// The new phases take the present current at once: from one phase at 16 A, a switch to three
// phases with 8 A left on L2 and L3 would put 16 A on them. A switch that comes with a lower
// current lowers it first; the phase mode follows in the next execution.
TEST_F(ExecutorTest, APhaseSwitchWithALowerCurrentLowersTheCurrentFirst) {
  using Draw = std::map<std::string, std::int64_t>;  // A per phase
  const auto draw = [](const std::string& mode, std::int64_t offered) {
    if (mode == "NL1") return Draw{{"L1", offered}, {"L2", 0}, {"L3", 0}};
    return Draw{{"L1", offered}, {"L2", offered}, {"L3", offered}};
  };
  struct Case {
    const char* name;
    std::string mode;
    std::int64_t offered;
    schedule::BalancingAction action;
    std::vector<Call> calls;  // over two executions
  };
  const Case cases[] = {
      {"one phase to three",
       "NL1",
       16,
       Action(8, "NL1L2L3"),
       {{"BalanceLoad", 7, "8"}, {"SetPhaseMode", 7, "NL1L2L3"}}},
      {"three phases to one",
       "NL1L2L3",
       16,
       Action(9, "NL1"),
       {{"BalanceLoad", 7, "9"}, {"SetPhaseMode", 7, "NL1"}}},
      {"a higher current follows the switch",
       "NL1L2L3",
       7,
       Action(12, "NL1"),
       {{"SetPhaseMode", 7, "NL1"}, {"BalanceLoad", 7, "12"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    charger_->recordPhaseMode(devicemanager::PhaseMode(c.mode), At(12, 0, 1));
    charger_->recordOfferedCurrent(c.offered, At(12, 0, 1));
    manager_ = std::make_shared<FakeManager>();
    manager_->SetHold(false);
    std::vector<Draw> draws;  // after each command; read once the executions have ended
    manager_->OnSuccess([&](const Call& call, devicemanager::Controller& controller) {
      auto& charger = dynamic_cast<devicemanager::LoadBalancingCapableCarCharger&>(controller);
      if (call.op == "BalanceLoad")
        charger.recordOfferedCurrent(std::stoll(call.value), At(12, 0, 2));
      else
        charger.recordPhaseMode(devicemanager::PhaseMode(call.value), At(12, 0, 2));
      draws.push_back(draw(charger.PhaseMode().String(), charger.OfferedCurrent()));
    });
    auto executor =
        NewScheduleExecutor(manager_, store_, scheduler_, logger_, kCooldown, *now_, *env_);
    for (int execution = 0; execution < 2; ++execution) {
      ASSERT_TRUE(executor->Start());
      scheduler_->SetActions({c.action});
      executor->Execute(charger_);
      ASSERT_TRUE(executor->Stop());
    }
    EXPECT_EQ(manager_->Calls(), c.calls);
    // No phase ever draws more than it did before or than the action allows it.
    const Draw before = draw(c.mode, c.offered);
    const Draw target = draw(c.action.TargetPhaseMode.String(), c.action.TargetOfferedCurrent);
    for (const Draw& d : draws)
      for (const auto& [phase, amperes] : d)
        EXPECT_LE(amperes, std::max(before.at(phase), target.at(phase))) << phase;
  }
}

// A charger started at its full current drew above the max guard's bound until the back-off
// after its change of state ran out and the guard's next cycle cut it, its phases half a minute
// later still. The pass that starts it sets the bound right after the start, the change that
// lowers the draw first.
TEST_F(ExecutorTest, AChargerThePassStartsTakesItsBoundWithTheStart) {
  struct Case {
    const char* name;
    schedule::BalancingAction action;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"a lower current on one phase",
       Action(9, "NL1"),
       {{"ScaleUpController", 7, ""}, {"BalanceLoad", 7, "9"}, {"SetPhaseMode", 7, "NL1"}}},
      {"one phase at a higher current",
       Action(20, "NL1"),
       {{"ScaleUpController", 7, ""}, {"SetPhaseMode", 7, "NL1"}, {"BalanceLoad", 7, "20"}}},
      {"the restore waits", Restore(10, "NL1"), {{"ScaleUpController", 7, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_ = std::make_shared<FakeManager>();
    manager_->SetHold(false);
    // As the device manager does after a charger's change of state.
    manager_->OnSuccess([this](const Call& call, devicemanager::Controller& ch) {
      if (call.op != "ScaleUpController") return;
      ch.recordState(NewStateValue("charging"), now_->Now());
      manager_->SetBackoff(7, true);
    });
    auto executor =
        NewScheduleExecutor(manager_, store_, scheduler_, logger_, kCooldown, *now_, *env_);
    ASSERT_TRUE(executor->Start());
    Charging(charger_);
    charger_->recordState(NewStateValue("ready_to_charge"), At(12));
    scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledUp, false)});
    scheduler_->SetActions({c.action});
    executor->Execute(charger_);
    // A stop during the start would rightly hold back what follows it.
    EXPECT_TRUE(manager_->WaitForReturns(c.calls.size()));
    ASSERT_TRUE(executor->Stop());
    EXPECT_EQ(manager_->Calls(), c.calls);
  }
}

TEST_F(ExecutorTest, BackOffBlocksTheSpanAndTheAction) {
  manager_->SetBackoff(7, true);
  scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledDown, false)});
  scheduler_->SetActions({Action(10)});
  executor_->Execute(charger_);
  Drain();
  EXPECT_THAT(manager_->Calls(), IsEmpty());
  EXPECT_THAT(manager_->BackoffQuestions(), ElementsAre(7, 7));
}

// An overload after a raise waited out the cool-down after that raise: a lower current goes out
// as soon as the command ahead of it is confirmed, whether it was decided during the confirmation
// wait or during the cool-down; a raise still waits the cool-down out.
TEST_F(ExecutorTest, ALowerCurrentEndsTheCooldownARaiseWaitsItOut) {
  manager_->OnSuccess([this](const Call& call, devicemanager::Controller& c) {
    if (call.op == "BalanceLoad")
      dynamic_cast<devicemanager::LoadBalancingCapableCarCharger&>(c).recordOfferedCurrent(
          std::stoll(call.value), now_->Now());
  });
  auto executor = NewScheduleExecutor(manager_, store_, scheduler_, logger_, 1h, *now_, *env_);
  ASSERT_TRUE(executor->Start());
  auto decide = [&](std::int64_t current) {
    scheduler_->SetActions({Action(current)});
    executor->Execute(charger_);
  };
  decide(20);
  ASSERT_TRUE(manager_->WaitForCalls(1));
  decide(10);  // while the raise awaits its confirmation
  manager_->SetHold(false);
  ASSERT_TRUE(manager_->WaitForReturns(2));

  decide(12);  // a raise: remembered for the cool-down's end
  decide(8);   // during the cool-down, in place of the raise
  ASSERT_TRUE(manager_->WaitForReturns(3));
  decide(12);
  ASSERT_TRUE(executor->Stop());  // drops the raise still kept
  EXPECT_THAT(manager_->Calls(),
              ElementsAre(Call{"BalanceLoad", 7, "20"}, Call{"BalanceLoad", 7, "10"},
                          Call{"BalanceLoad", 7, "8"}));
}

// A raise or restore whose confirmation does not come (an idle charger's, or one lost on the way)
// kept the lowering that answers an overload, and the price guard's stop, waiting up to the
// device's time-out: either now ends that wait at once and follows it, with no failure recorded.
TEST_F(ExecutorTest, ALoweringOrAScaleDownEndsTheWaitOfARaiseOrRestore) {
  base::log::CapturingSink logs;
  struct Case {
    std::string name;
    schedule::BalancingAction raise;
    std::function<void()> decide;
    Call then;
  };
  const std::vector<Case> cases{
      {"a lower current after a raise", Action(20), [&] { scheduler_->SetActions({Action(10)}); },
       Call{"BalanceLoad", 7, "10"}},
      {"a scale-down after a restore", Restore(32, ""),
       [&] {
         scheduler_->SetActions({});
         scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledDown, false)});
       },
       Call{"ScaleDownController", 7, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = manager_->Calls().size();
    manager_->SetHold(true);
    scheduler_->SetSpans({});
    scheduler_->SetActions({c.raise});
    executor_->Execute(charger_);
    ASSERT_TRUE(manager_->WaitForCalls(before + 1));
    c.decide();
    executor_->Execute(charger_);
    ASSERT_TRUE(manager_->WaitForCalls(before + 2));  // while the raise is still held
    Drain();
    auto calls = manager_->Calls();
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls.back(), c.then);
  }
  for (const auto& l : logger_->RecentBalancingLogs())
    EXPECT_EQ(l.Result, schedule::OperationResultSuccess) << "the raise recorded no failure";
  EXPECT_TRUE(logs.Has("loadwarden: a lowering ended the wait for a command's confirmation",
                       base::log::Level::kInfo));
}

// The default cool-down of 30 s would hold the stop for as long; Stop ends it at once, and no
// command follows it.
TEST_F(ExecutorTest, StopEndsACooldownAtOnce) {
  manager_->SetHold(false);
  auto executor = NewScheduleExecutor(manager_, store_, scheduler_, logger_, 30s, *now_, *env_);
  ASSERT_TRUE(executor->Start());
  scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledDown, false)});
  executor->Execute(charger_);
  ASSERT_TRUE(manager_->WaitForReturns(1));
  scheduler_->SetSpans({});
  scheduler_->SetActions({Action(20)});
  executor->Execute(charger_);  // a raise, remembered for the cool-down's end, which the stop is
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(executor->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_EQ(manager_->Calls().size(), 1u);  // the stop dropped the remembered pass

  // Executions run whether or not the service is started; a start gives them cool-downs again.
  executor->Execute(charger_);
  ASSERT_TRUE(manager_->WaitForCalls(2));
  ASSERT_TRUE(executor->Start());
  ASSERT_TRUE(executor->Stop());
}

// A command the stop cut short says nothing about the device: no failure is recorded, and the
// log says what happened.
TEST_F(ExecutorTest, ACommandCutShortByTheStopIsNoFailure) {
  base::log::CapturingSink logs;
  manager_->SetHold(false);
  manager_->FailNext("ScaleDownController",
                     base::Error::Wrap(base::Error::Kind(base::ErrorKind::kCanceled,
                                                         "executor: stopped while waiting"),
                                       "manager: failed to scale down controller"));
  scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledDown, false)});
  executor_->Execute(charger_);
  Drain();
  ASSERT_EQ(manager_->Calls().size(), 1u);
  EXPECT_THAT(logger_->RecentScalingLogs(), IsEmpty());
  EXPECT_TRUE(logs.Has("loadwarden: the stop cut a command short", base::log::Level::kInfo));
  EXPECT_FALSE(logs.Has("loadwarden: failed to log the operation", base::log::Level::kError));
}

TEST_F(ExecutorTest, StartAndStopRefuseTheStateTheyAreIn) {
  auto again = executor_->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "schedule executor: already started");
  ASSERT_TRUE(executor_->Stop());
  auto stopped = executor_->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "schedule executor: already stopped");
  ASSERT_TRUE(executor_->Start());
}

TEST_F(ExecutorTest, AFailedLogIsLoggedAndTheExecutionGoesOn) {
  base::log::CapturingSink logs;
  manager_->SetHold(false);
  manager_->FailNext("ScaleDownController", base::Error("manager: boom"));
  logger_->FailNextLog(base::Error("operation logger: failed to save scaling log: full"));
  scheduler_->SetSpans({ActiveSpan(7, schedule::SpanTypeKeepScaledDown, false)});
  scheduler_->SetActions({Action(10)});
  executor_->Execute(charger_);
  // Both commands before the stop: one after the span's command would not follow it.
  ASSERT_TRUE(manager_->WaitForCalls(2));
  Drain();
  EXPECT_TRUE(logs.Has("loadwarden: failed to log the operation", base::log::Level::kError));
  // The failed scale-down left the charger charging, so the current change follows.
  EXPECT_THAT(manager_->Calls(),
              ElementsAre(Call{"ScaleDownController", 7, ""}, Call{"BalanceLoad", 7, "10"}));
  ASSERT_EQ(logger_->RecentScalingLogs().size(), 1u);
  EXPECT_EQ(logger_->RecentScalingLogs()[0].Result, schedule::OperationResultFailure);
}

// Stop returns only once every execution thread has let go of the executor and of what it was
// given, so they may all be destroyed right after it, under ThreadSanitizer too.
TEST(ExecutorConcurrency, ObjectsDestroyedRightAfterStop) {
  const auto now = std::make_shared<base::FakeClock>(At(12));
  const auto env = base::NewSystemEnvironment();
  for (int round = 0; round < 20; ++round) {
    auto store = std::make_shared<devicemanager::testing::FakeStore>();
    auto manager = std::make_shared<FakeManager>();
    manager->SetHold(false);
    auto logger = std::make_shared<schedule::testing::FakeOperationLogger>(*now);
    auto scheduler = std::make_shared<schedule::testing::FakeScheduler>(*now);
    auto executor = NewScheduleExecutor(manager, store, scheduler, logger, 30s, *now, *env);
    ASSERT_TRUE(executor->Start());
    std::vector<std::shared_ptr<devicemanager::Controller>> switches;
    schedule::Spans spans;
    for (int id = 1; id <= 4; ++id)
      spans.push_back(ActiveSpan(id, schedule::SpanTypeKeepScaledDown, false));
    scheduler->SetSpans(spans);
    for (int id = 1; id <= 4; ++id) {
      auto s = devicemanager::testing::NewTestBinarySwitch(id, *now);
      s->recordState(NewBinaryStateValue(true), At(12));
      executor->Execute(s);
      switches.push_back(std::move(s));
    }
    ASSERT_TRUE(manager->WaitForReturns(switches.size()));
    ASSERT_TRUE(executor->Stop());
    // The last owners go here, not on an execution thread.
    EXPECT_EQ(executor.use_count(), 1);
    for (const auto& s : switches) EXPECT_EQ(s.use_count(), 1);
    executor.reset();
    EXPECT_EQ(manager.use_count(), 1);
    EXPECT_EQ(scheduler.use_count(), 1);
    EXPECT_EQ(logger.use_count(), 1);
    switches.clear();
    manager.reset();
    scheduler.reset();
    logger.reset();
    store.reset();
  }
}

TEST(ExecutorConcurrency, ExecutionsOfManyDevicesAndStop) {
  const auto now = std::make_shared<base::FakeClock>(At(12));
  const auto env = base::NewSystemEnvironment();
  std::vector<std::shared_ptr<devicemanager::Controller>> switches;
  for (int id = 1; id <= 6; ++id) {
    auto s = devicemanager::testing::NewTestBinarySwitch(id, *now);
    s->recordState(NewBinaryStateValue(true), At(12));
    switches.push_back(s);
  }
  auto store = std::make_shared<devicemanager::testing::FakeStore>();
  auto manager = std::make_shared<FakeManager>();
  manager->SetHold(false);
  auto logger = std::make_shared<schedule::testing::FakeOperationLogger>(*now);
  auto scheduler = std::make_shared<schedule::testing::FakeScheduler>(*now);
  schedule::Spans spans;
  for (const auto& s : switches)
    spans.push_back(ActiveSpan(s->ID(), schedule::SpanTypeKeepScaledDown, false));
  scheduler->SetSpans(spans);
  auto executor = NewScheduleExecutor(manager, store, scheduler, logger, 1ms, *now, *env);
  ASSERT_TRUE(executor->Start());
  std::atomic<int> ready{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      ++ready;
      while (ready < 4) std::this_thread::yield();
      for (int i = 0; i < 50; ++i)
        for (const auto& s : switches) executor->Execute(s);
    });
  }
  callers.clear();
  ASSERT_TRUE(executor->Stop());
  const auto calls = manager->Calls();
  EXPECT_GE(calls.size(), switches.size());
  EXPECT_EQ(logger->RecentScalingLogs().size(), calls.size());
}

}  // namespace
}  // namespace loadwarden::loadwarden
