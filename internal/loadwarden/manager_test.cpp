/*
 * Drives the guard cycle, the release, the session end, the status report and their handlers and
 * tasks against fakes of the clock, settings, store, scheduler and executor. A test seeds spans
 * and actions in the fake scheduler, triggers the manager directly or through a handler or task,
 * and then reads the executor's recorded calls and the scheduler's state. Span times are chosen
 * around the clock's start at 12:00, so moving the clock is what brings later spans into force.
 * Recordings add up within a test, so later expectations either count the earlier calls in or cut
 * them off first.
 */
#include "internal/loadwarden/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "brackenfold/config/handlers.h"
#include "brackenfold/event/event.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/loadwarden/testing/fake_config_service.h"
#include "internal/loadwarden/testing/fake_executor.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "internal/schedule/testing/times.h"

namespace loadwarden::loadwarden {
namespace {

using namespace std::chrono_literals;
using devicemanager::testing::FakeStore;
using devicemanager::testing::RecordingPublisher;
using schedule::testing::At;
using schedule::testing::FakeScheduler;
using ::testing::ElementsAre;
using testing::FakeConfigService;
using testing::FakeScheduleExecutor;
using ::testing::IsEmpty;

// A pending span of the max guard over 11:00-13:00; the cycle at 12:00 makes it active.
schedule::Span Span(std::int64_t device) {
  auto s = schedule::NewSpan(device, At(11), At(13), schedule::TierGuardianship, "",
                             schedule::SpanTypeKeepScaledDown, "max_guard", true);
  // The ID follows from the device, so a test can look a span up by a known name: Span(5) is
  // "span-5". Two of these for one device would share an ID.
  s.SpanID = "span-" + std::to_string(device);
  return s;
}

// An action of the balance guard with a predictable ID. Its creation time of 11:30 lies before
// every cycle here, as the clock starts at 12:00 and only moves forward.
schedule::BalancingAction Action(std::int64_t device, std::int64_t current) {
  auto a = schedule::NewBalancingAction(device, "balance_guard", current,
                                        devicemanager::PhaseMode("NL1L2L3"));
  a.ID = "action-" + std::to_string(device);
  a.CreatedAt = At(11, 30);
  return a;
}

// Keeps the order of the calls and any repeats, so comparing the result checks the sequence of
// passes and that no device was passed twice.
std::vector<std::int64_t> IDs(const std::vector<FakeScheduleExecutor::Call>& calls) {
  std::vector<std::int64_t> out;
  for (const auto& c : calls) out.push_back(c.deviceID);
  return out;
}

// The object value of a built envelope as its JSON text.
std::string Body(const trelkit::TrelMessage& m) {
  // The value may hold another alternative or no JSON; the placeholder then makes the comparison
  // fail with readable text instead of dereferencing null.
  const auto* v = std::get_if<trelkit::ObjectValue>(&m.Value);
  if (!v || !v->json) return "<no object value>";
  return *v->json;
}

// GoogleTest builds a new fixture for each test, so no span, setting or recorded call leaks from
// one to the next. The fakes are shared pointers because the test goes on changing and reading the
// same objects the manager holds.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Device 1 is what makes the status report a meter, 5 mostly carries spans and 7 actions.
    // Tests use 8, 42 and 43 as devices the store does not list.
    store_->SetDevices({devicemanager::testing::NewTestMeter(1, *clock_),
                        devicemanager::testing::NewTestWaterBoiler(5, *clock_),
                        devicemanager::testing::NewTestLoadBalancingCapableCarCharger(7, *clock_)});
    store_->SetReady(true);
  }

  // The executor is a parameter so that a test can pass one with a hook. The other collaborators
  // are taken from the fixture at the time of the call, so a test that replaces scheduler_ must do
  // so before it.
  std::shared_ptr<Manager> NewManagerWith(std::shared_ptr<FakeScheduleExecutor> executor) {
    return NewManager(cfg_, std::move(executor), store_, scheduler_, *clock_);
  }

  // Must stay declared before scheduler_: members are initialised in declaration order, and the
  // scheduler's initialiser dereferences this pointer.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(At(12));
  std::shared_ptr<FakeConfigService> cfg_ = std::make_shared<FakeConfigService>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeScheduler> scheduler_ = std::make_shared<FakeScheduler>(*clock_);
  std::shared_ptr<FakeScheduleExecutor> executor_ = std::make_shared<FakeScheduleExecutor>();
};

TEST_F(ManagerTest, GuardAsksAPassOfEachControlledDevice) {
  // A span of a device the store does not list now waits, pending, for the device to come back.
  scheduler_->SetSpans({Span(5), Span(42)});
  // Action 43 is the counterpart of span 42: its device is not in the store, so only 5 and 7 may
  // get a pass.
  scheduler_->SetActions({Action(7, 16), Action(43, 10)});
  ASSERT_TRUE(NewManagerWith(executor_)->Guard());

  // The exact match fixes the order, spans before actions, and that a sweep runs each step once.
  EXPECT_THAT(scheduler_->Calls(), ElementsAre("ProcessScheduleSpans", "ProcessBalancingActions"));
  auto calls = executor_->Calls();
  ASSERT_EQ(IDs(calls), (std::vector<std::int64_t>{5, 7}));
  // A guard cycle and a release reach the executor through the same call; the pass kind is what
  // tells them apart, kGuard here and kGiveBack after a release.
  for (const auto& c : calls) EXPECT_EQ(c.pass, Pass::kGuard);
  // The pass reads what the processing left.
  EXPECT_EQ(scheduler_->EffectiveScheduleSpan(5)->Status, schedule::SpanStatusActive);
  EXPECT_EQ(scheduler_->EffectiveBalancingAction(7)->TargetOfferedCurrent, 16);
}

// Either step failing is enough to stop the cycle. When the actions fail, the spans have already
// been processed, and still no device is executed, not even 5, whose span is in order.
TEST_F(ManagerTest, AFailedProcessingStepExecutesNothing) {
  for (std::string op : {"ProcessScheduleSpans", "ProcessBalancingActions"}) {
    SCOPED_TRACE(op);
    // Each round needs its own scheduler and executor, or spans already processed and calls
    // already recorded would carry over. Both are replaced before NewManagerWith picks them up.
    scheduler_ = std::make_shared<FakeScheduler>(*clock_);
    scheduler_->SetSpans({Span(5)});
    scheduler_->SetActions({Action(7, 16)});
    executor_ = std::make_shared<FakeScheduleExecutor>();
    scheduler_->FailNext(op, base::Error("scheduler: boom"));
    auto r = NewManagerWith(executor_)->Guard();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "loadwarden: failed to update the schedule: scheduler: boom");
    EXPECT_THAT(executor_->Calls(), IsEmpty());
  }
}

TEST_F(ManagerTest, ADeviceGoneFromTheStoreMidCycleIsSkipped) {
  // Both devices are due a pass when the cycle starts. Device 5 goes first, and its call removes 7
  // from the store, so a cycle that trusted a device list taken at its start would also execute 7
  // and fail here.
  scheduler_->SetSpans({Span(5), Span(7)});
  // The store replaces its list while the cycle executes the first device.
  auto executor = std::make_shared<FakeScheduleExecutor>([this](const FakeScheduleExecutor::Call&) {
    store_->SetDevices({devicemanager::testing::NewTestMeter(1, *clock_),
                        devicemanager::testing::NewTestWaterBoiler(5, *clock_)});
  });
  ASSERT_TRUE(NewManagerWith(executor)->Guard());
  EXPECT_THAT(IDs(executor->Calls()), ElementsAre(5));
}

TEST_F(ManagerTest, EnabledControlledDevicesAndStatus) {
  auto manager = NewManagerWith(executor_);
  // The devices are configured while the switch is still off, so the empty answer below comes from
  // the switch and not from missing configuration.
  cfg_->Update([](auto& v) { v.controlledDevices = {5, 7}; });
  EXPECT_FALSE(manager->IsEnabled());
  EXPECT_THAT(manager->ControlledDevices(), IsEmpty());
  cfg_->Put(settings::kEnabled, true);
  EXPECT_TRUE(manager->IsEnabled());
  EXPECT_THAT(manager->ControlledDevices(), ElementsAre(5, 7));

  EXPECT_EQ(manager->GetStatus(), (Status{.Ready = true, .Meter = true}));
  // The two flags are independent of each other: Ready follows the store's readiness, Meter the
  // presence of device 1, which the new list leaves out.
  store_->SetReady(false);
  store_->SetDevices({devicemanager::testing::NewTestWaterBoiler(5, *clock_)});
  EXPECT_EQ(manager->GetStatus(), (Status{.Ready = false, .Meter = false}));
  EXPECT_EQ(*base::json::Write(Status{.Ready = true, .Meter = false}),
            R"({"ready":true,"meter":false})");
}

// The schedule-update handler runs a cycle only while guarding is enabled and the store is ready:
// before that, a user's override must not reach any device.
TEST_F(ManagerTest, ScheduleUpdateRunsACycleOnlyWhenEnabledAndReady) {
  scheduler_->SetSpans({Span(5)});
  auto handler = NewScheduleUpdateEventHandler(NewManagerWith(executor_));
  EXPECT_EQ(handler.sub_id, "loadwarden_schedule_update_handler");
  EXPECT_EQ(handler.buffer, 10u);
  brackenfold::event::Event update("schedule", "schedule_update");
  EXPECT_TRUE(brackenfold::event::Accepts(handler.filters, update));
  EXPECT_FALSE(brackenfold::event::Accepts(
      handler.filters, brackenfold::event::Event("schedule", "schedule_processed")));

  struct Case {
    bool enabled, ready;
    std::size_t executions;
  };
  // The executor is shared by the rounds, so the expected counts are running totals: 0, 0, then 1.
  // The case that executes has to come last.
  for (auto c : {Case{false, true, 0}, Case{true, false, 0}, Case{true, true, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.enabled << c.ready);
    cfg_->Put(settings::kEnabled, c.enabled);
    store_->SetReady(c.ready);
    // This event has no body, so the one cycle that runs is a sweep and needs no device marked as
    // changed.
    handler.processor(update);
    EXPECT_EQ(executor_->Calls().size(), c.executions);
  }
  // Spans stay stored while nothing runs.
  EXPECT_EQ(scheduler_->ActiveSchedule().size(), 1u);
}

// An announcement's cycle passes the devices it names and those its own processing changed (a
// span that came into force, an action withdrawn), not every controlled device; a timer's sweep
// and an announcement that names nothing pass them all.
TEST_F(ManagerTest, AnAnnouncementPassesOnlyTheDevicesItsChangesReach) {
  // Starts at 12:30, after the first cycles, while the other span of 5 already runs. When the
  // clock reaches it, the change comes from the cycle's own processing and not from an
  // announcement.
  auto later = schedule::NewSpan(5, At(12, 30), At(13), schedule::TierOptimization, "",
                                 schedule::SpanTypeKeepScaledDown, "price_guard", false);
  scheduler_->SetSpans({Span(5), later});
  scheduler_->SetActions({Action(7, 16), Action(43, 10)});
  cfg_->Put(settings::kEnabled, true);
  auto manager = NewManagerWith(executor_);
  auto handler = NewScheduleUpdateEventHandler(manager);
  const auto announce = [&](std::vector<std::int64_t> ids) {
    // Marking comes first for two reasons: the cycle takes its devices from the scheduler's marks,
    // so they must be there before the handler runs, and the next statement moves the list away,
    // leaving nothing to mark.
    scheduler_->MarkChanged(ids);
    handler.processor(brackenfold::event::NewWithPayload("schedule", "schedule_update",
                                                         schedule::ScheduleUpdate{std::move(ids)}));
  };
  // Returns only the calls made since it was last asked, by keeping a running count in the lambda.
  // After the first two calls the count is 2, so a third call comes back alone. Skipping it after
  // an announcement would mix those passes into the next expectation.
  auto passes = [&, seen = std::size_t{0}]() mutable {
    auto calls = executor_->Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(seen));
    seen += calls.size();
    return IDs(calls);
  };

  announce({7});
  EXPECT_THAT(passes(), ElementsAre(5, 7)) << "span 5 came into force, action 43's device is gone";
  announce({7});
  EXPECT_THAT(passes(), ElementsAre(7));
  scheduler_->MarkChanged({5});  // its announcement dropped by the handler's full queue
  announce({7});
  EXPECT_THAT(passes(), ElementsAre(5, 7))
      << "the dropped announcement's device comes with the next";
  // A body with an empty list is not a sweep: nothing is marked and the processing changes
  // nothing, so no device is passed. It is the missing body at the end of the test that sweeps.
  announce({});
  EXPECT_THAT(passes(), IsEmpty());
  // Device 8 is neither in the store nor has a span or action, so marking it is not enough to earn
  // a pass.
  announce({5, 8});
  EXPECT_THAT(passes(), ElementsAre(5)) << "no pass of a device with nothing to execute";
  // Exactly the later span's start, which therefore counts as part of the span.
  clock_->Set(At(12, 30));
  announce({7});
  EXPECT_THAT(passes(), ElementsAre(5, 7)) << "the later span of 5 came into force";
  // Marks 5 without announcing it, to show that a sweep uses up the pending marks as well;
  // otherwise the empty announcement afterwards would pass 5 a second time.
  scheduler_->MarkChanged({5});
  ASSERT_TRUE(manager->Guard());
  EXPECT_THAT(passes(), ElementsAre(5, 7));
  announce({});
  EXPECT_THAT(passes(), IsEmpty()) << "the sweep took 5 already";
  handler.processor(brackenfold::event::Event("schedule", "schedule_update"));
  EXPECT_THAT(passes(), ElementsAre(5, 7)) << "one without a body sweeps";
}

TEST_F(ManagerTest, CycleFailuresAreLoggedByTheHandlers) {
  namespace fwconfig = brackenfold::config;
  // Both handler factories have the same signature, so a plain function pointer lets one loop
  // cover the guard cycle and the release. The switch position decides which of the two the event
  // sets off.
  struct Case {
    bool enabled;
    std::string failing;
    brackenfold::event::Handler (*handler)(std::shared_ptr<Manager>);
    brackenfold::event::Event event;
    std::string message, error;
  };
  for (const auto& c : {
           Case{true, "ProcessScheduleSpans", NewScheduleUpdateEventHandler,
                brackenfold::event::Event("schedule", "schedule_update"),
                "loadwarden: failed to perform loadwarden guardianship",
                "loadwarden: failed to update the schedule: scheduler: boom"},
           Case{false, "EnsureScheduleSpans", NewEnabledChangeEventHandler,
                fwconfig::NewConfigurationChangeEvent("loadwarden", "enabled"),
                "loadwarden: failed to give back the guarded devices",
                "loadwarden: failed to release the schedule: scheduler: boom"},
       }) {
    SCOPED_TRACE(c.failing);
    // Created anew in each round, so the expected single entry counts only that round's failure.
    base::log::CapturingSink logs;
    cfg_->Put(settings::kEnabled, c.enabled);
    scheduler_->SetSpans({Span(5)});
    scheduler_->FailNext(c.failing, base::Error("scheduler: boom"));
    c.handler(NewManagerWith(executor_)).processor(c.event);
    // The executor is shared by both rounds and stays empty throughout, since each failure comes
    // before any execution.
    EXPECT_THAT(executor_->Calls(), IsEmpty());
    auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::log::Level::kError);
    EXPECT_EQ(entries[0].message, c.message);
    ASSERT_EQ(entries[0].fields.size(), 1u);
    // The log message names what was attempted; the wrapped cause travels separately, in the
    // entry's only field.
    EXPECT_EQ(entries[0].fields[0].value, c.error);
  }
}

// Switched off, the guards give back what they took: their spans end now and the executor
// restores each device as at a span's own end; the scheduler is told to give the charger back its
// full current, which it holds as a restore until the charger has it; the user's override stays
// held and is left alone.
TEST_F(ManagerTest, SwitchingOffGivesBackWhatTheGuardsTook) {
  // The charger is charging and is already offered 10, the target of the guard's action below, so
  // it stands as one the guard has changed and has something to get back.
  auto charger = devicemanager::testing::NewTestLoadBalancingCapableCarCharger(7, *clock_);
  charger->recordState(devicemanager::NewStateValue("charging"), At(11));
  charger->recordOfferedCurrent(10, At(11, 30));
  store_->SetDevices({devicemanager::testing::NewTestMeter(1, *clock_),
                      devicemanager::testing::NewTestWaterBoiler(5, *clock_), charger,
                      devicemanager::testing::NewTestWaterBoiler(9, *clock_)});
  // Still pending at the switch-off at 12:10, this span has taken nothing from the device, so the
  // release removes it instead of ending it.
  auto later = schedule::NewSpan(5, At(13), At(14), schedule::TierOptimization, "",
                                 schedule::SpanTypeKeepScaledDown, "price_guard", false);
  later.SpanID = "later";
  // Active over the same hours as the guard's span, but of the override tier, which is the only
  // reason the release must pass it by.
  auto user = schedule::NewSpan(9, At(11), At(13), schedule::TierOverride, "",
                                schedule::SpanTypeKeepScaledDown, "user", false);
  user.SpanID = "user";
  scheduler_->SetSpans({Span(5), later, user});
  scheduler_->SetActions({Action(7, 10)});
  cfg_->Put(settings::kEnabled, true);
  auto manager = NewManagerWith(executor_);
  ASSERT_TRUE(manager->Guard());
  // One pass each for 5, 7 and 9: while guarding is on, the user's override is executed too.
  ASSERT_EQ(executor_->Calls().size(), 3u);

  auto handler = NewEnabledChangeEventHandler(manager);
  EXPECT_EQ(handler.sub_id, "loadwarden_enabled_change_handler");
  EXPECT_EQ(handler.buffer, 10u);
  namespace fwconfig = brackenfold::config;
  const auto change = fwconfig::NewConfigurationChangeEvent("loadwarden", "enabled");
  EXPECT_TRUE(brackenfold::event::Accepts(handler.filters, change));
  EXPECT_FALSE(brackenfold::event::Accepts(
      handler.filters, fwconfig::NewConfigurationChangeEvent("loadwarden", "guard_interval")));
  // The event names the setting without its value, so the handler has to read the switch itself;
  // it is still on, and no call is added.
  handler.processor(change);  // still on: nothing given back
  EXPECT_EQ(executor_->Calls().size(), 3u);

  cfg_->Put(settings::kEnabled, false);
  // Ten minutes on, so that an end time of 12:10 can be told from the span's planned 13:00 and
  // from the 12:00 of the first cycle.
  clock_->Set(At(12, 10));
  handler.processor(change);
  auto spans = scheduler_->ActiveSchedule();
  ASSERT_EQ(spans.size(), 2u) << "the pending span of a guard goes";
  auto guard = spans.Find({schedule::FilterSpanByIDs({"span-5"})});
  ASSERT_TRUE(guard);
  // The ended span stays active until its device has been restored. That is what Releasing looks
  // for, and what lets a later release try again.
  EXPECT_EQ(guard->Status, schedule::SpanStatusActive);
  EXPECT_EQ(guard->To, At(12, 10)) << "ended now, its revert due";
  auto held = spans.Find({schedule::FilterSpanByIDs({"user"})});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Status, schedule::SpanStatusActive) << "the user's override as it was";
  EXPECT_EQ(held->To, At(13));
  EXPECT_THAT(scheduler_->ActiveBalancingActions(), IsEmpty());
  EXPECT_EQ(scheduler_->GivenBack(), (std::vector<std::vector<std::int64_t>>{{7}}));

  auto calls = executor_->Calls();
  // Drops the three passes of the guard cycle, leaving those of the release.
  calls.erase(calls.begin(), calls.begin() + 3);
  ASSERT_EQ(IDs(calls), (std::vector<std::int64_t>{5})) << "not the user's device 9";
  EXPECT_EQ(calls[0].pass, Pass::kGiveBack);
  EXPECT_TRUE(manager->Releasing());

  // A busy device is given back by the next release, which the guard task runs while off, the
  // charger's restore too; once everything is back, there is nothing left to release.
  auto restore = schedule::NewBalancingAction(7, schedule::RestoreSource, 32, {});
  // Put into the fake by hand as the restore the scheduler would hold. Its source is RestoreSource
  // and not a guard, so the release executes it instead of withdrawing it.
  restore.ID = "restore-7";
  scheduler_->SetActions({restore});
  auto tasks =
      Task(cfg_, manager, NewReporter(std::make_shared<RecordingPublisher>(), manager, scheduler_),
           store_);
  // With the switch off, the first voter still agrees as long as something is left to give back.
  // The handler then runs a release in place of a guard cycle.
  ASSERT_TRUE(tasks[0].voters[0]());
  tasks[0].handler();
  calls = executor_->Calls();
  // Four calls came before: three from the guard cycle and one from the first release. The two
  // that follow bring the total to the 6 expected below.
  calls.erase(calls.begin(), calls.begin() + 4);
  EXPECT_THAT(IDs(calls), ElementsAre(5, 7));
  // Stands for the boiler's restore having been carried out. The charger's restore alone must now
  // keep the release going.
  ASSERT_TRUE(scheduler_->ExpireScheduleSpan("span-5", true, false));
  EXPECT_TRUE(manager->Releasing()) << "the restore is still held";
  scheduler_->SetActions({});  // the charger has its full current: the scheduler withdrew it
  tasks[0].handler();
  EXPECT_EQ(executor_->Calls().size(), 6u) << "nothing left to execute";
  EXPECT_FALSE(manager->Releasing());
  EXPECT_FALSE(tasks[0].voters[0]());
  EXPECT_EQ(scheduler_->ActiveSchedule().Find({schedule::FilterSpanByIDs({"user"})})->Status,
            schedule::SpanStatusActive);
}

// The end of a controlled charger's session gives it back, while guarding is on.
TEST_F(ManagerTest, TheEndOfAGuardedChargersSessionGivesItBack) {
  auto manager = NewManagerWith(executor_);
  auto handler = NewSessionFinishedEventHandler(manager);
  EXPECT_EQ(handler.sub_id, "loadwarden_session_finished_handler");
  const auto finished = [](std::int64_t id) {
    return devicemanager::NewSessionLifecycleEvent(id, devicemanager::SessionLifecycleFinished,
                                                   At(11), At(12), 3);
  };
  EXPECT_FALSE(brackenfold::event::Accepts(
      handler.filters, devicemanager::NewSessionLifecycleEvent(
                           7, devicemanager::SessionLifecycleStarted, At(11), {}, 0)));
  ASSERT_TRUE(brackenfold::event::Accepts(handler.filters, finished(7)));
  // Makes 7 a guarded charger through the settings alone; 8 stays outside, so the end of its
  // session changes nothing.
  cfg_->Update([](auto& v) { v.controlledDevices = {7}; });
  handler.processor(finished(7));  // off: the release gives back
  cfg_->Put(settings::kEnabled, true);
  handler.processor(finished(8));  // no guard's
  handler.processor(finished(7));
  // Compares the whole history: of the three events delivered, only the last, with the switch on
  // and a guarded charger, may have led to a give-back.
  EXPECT_EQ(scheduler_->GivenBack(), (std::vector<std::vector<std::int64_t>>{{7}}));
}

TEST_F(ManagerTest, StatusIsReportedOnChangeOnlyAndRetriedAfterAFailedPublish) {
  bool fail = false;
  // The flag is captured by reference, so the test can make the same publisher fail and recover
  // while the reporter keeps its memory of the last status.
  auto publisher = std::make_shared<RecordingPublisher>(
      [&fail](std::string_view, const trelkit::TrelMessage&) -> base::Result<void> {
        if (fail) return base::Fail("transport: not connected");
        return {};
      });
  auto reporter = NewReporter(publisher, NewManagerWith(executor_), scheduler_);
  auto handler = NewDeviceRefreshEventHandler(reporter);
  EXPECT_EQ(handler.sub_id, "loadwarden_device_refresh_handler");
  EXPECT_TRUE(brackenfold::event::Accepts(
      handler.filters, brackenfold::event::Event("device_manager", "devices_refresh")));

  ASSERT_TRUE(reporter->ReportStatus());
  ASSERT_TRUE(reporter->ReportStatus());  // unchanged: nothing sent
  ASSERT_EQ(publisher->Sent().size(), 1u);
  const auto first = publisher->Sent()[0];
  EXPECT_EQ(first.topic, "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1");
  EXPECT_EQ(first.message.Type, "evt.loadwarden.status_report");
  EXPECT_EQ(first.message.Service, "loadwarden");
  EXPECT_EQ(first.message.ValueType, "object");
  EXPECT_EQ(Body(first.message), R"({"ready":true,"meter":true})");

  // The meter goes away; the first publish fails and is not remembered, so the next one goes out.
  store_->SetDevices({devicemanager::testing::NewTestWaterBoiler(5, *clock_)});
  fail = true;
  auto r = reporter->ReportStatus();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "loadwarden: failed to publish status report: transport: not connected");
  fail = false;
  handler.processor(brackenfold::event::Event("device_manager", "devices_refresh"));
  // The recorder counts refused attempts too: index 0 is the first report, 1 the failed one and 2
  // the retry.
  ASSERT_EQ(publisher->Sent().size(), 3u);
  EXPECT_EQ(Body(publisher->Sent()[2].message), R"({"ready":true,"meter":false})");
  // The successful retry is remembered, so asking again with the same status sends nothing.
  ASSERT_TRUE(reporter->ReportStatus());
  EXPECT_EQ(publisher->Sent().size(), 3u);
}

TEST_F(ManagerTest, TasksReadTheirIntervalsAndANegativeOneFallsBack) {
  base::log::CapturingSink logs;
  // Both intervals must be stored before Task is called, which reads them once. Only a negative
  // value is replaced: -5s becomes 30s, while 0s is kept.
  cfg_->Put(settings::kGuardInterval, -5s);
  cfg_->Put(settings::kReporterInterval, 0s);
  auto manager = NewManagerWith(executor_);
  auto publisher = std::make_shared<RecordingPublisher>();
  auto tasks = Task(cfg_, manager, NewReporter(publisher, manager, scheduler_), store_);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].duration, 30s);
  EXPECT_EQ(tasks[1].duration, 0s);  // zero runs once: accepted as stored
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kWarning);
  EXPECT_EQ(entries[0].message, "negative task interval, using its fallback");
  ASSERT_EQ(entries[0].fields.size(), 4u);
  EXPECT_EQ(entries[0].fields[1].key, "setting");
  EXPECT_EQ(entries[0].fields[1].value, "guard_interval");
  EXPECT_EQ(entries[0].fields[2].value, "-5s");
  EXPECT_EQ(entries[0].fields[3].value, "30s");

  // The guard task waits for both "enabled" and the store; the status task has no voters.
  ASSERT_EQ(tasks[0].voters.size(), 2u);
  EXPECT_TRUE(tasks[1].voters.empty());
  // The switch is off and no span is stored yet, so there is nothing to release either and the
  // voter declines.
  EXPECT_FALSE(tasks[0].voters[0]());
  cfg_->Put(settings::kEnabled, true);
  EXPECT_TRUE(tasks[0].voters[0]());
  EXPECT_TRUE(tasks[0].voters[1]());
  store_->SetReady(false);
  EXPECT_FALSE(tasks[0].voters[1]());

  scheduler_->SetSpans({Span(5)});
  // Calling the handler directly bypasses the voters: the store has not been ready since the lines
  // above, yet device 5 gets its pass. Holding the cycle back until the store is ready is the
  // second voter's part.
  tasks[0].handler();
  EXPECT_THAT(IDs(executor_->Calls()), ElementsAre(5));
  tasks[1].handler();
  EXPECT_EQ(publisher->Sent().size(), 1u);
}

}  // namespace
}  // namespace loadwarden::loadwarden
