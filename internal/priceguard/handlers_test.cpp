/*
 * Covers the price guard's event handlers and its two tasks, using fakes for the configuration,
 * devices, scheduler, notifier and reporter. One test runs sample events through the handlers'
 * filters to see who takes what. The others call the processors directly, past the filters, and
 * look at the calls recorded by the fakes and at the captured log. The manager is the real one, so
 * the override and schedule tests also run through manager.cpp down to the fake scheduler.
 * Handlers are picked by their position in the list that Handlers returns.
 */
#include "brackenfold/config/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/priceguard/routes.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/schedule/testing/fake_scheduler.h"

namespace loadwarden::priceguard {
namespace {

namespace event = brackenfold::event;
using schedule::testing::FakeScheduler;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// A handler takes an event only if each of its filters does, so one without filters would take
// everything.
bool Accepts(const event::Handler& h, const event::Event& e) {
  for (const auto& f : h.filters)
    if (!f(e)) return false;
  return true;
}

// Only the four fields that the scaling handler filters on can be chosen; the device is fixed to
// 9, the charger of the fixture.
schedule::ScalingLog Log(schedule::Tier tier, schedule::OperationType type, std::string source,
                         schedule::OperationResult result) {
  schedule::ScalingLog log;
  log.SpanID = "s1";
  log.DeviceID = 9;
  log.Tier = std::move(tier);
  log.Type = std::move(type);
  log.Source = std::move(source);
  log.Result = std::move(result);
  return log;
}

// An active user override of the device, as the scheduler holds it.
schedule::Span Override(std::string id, std::int64_t device) {
  const base::Time now = base::SystemClock::Instance().Now();
  // The span reaches from an hour ago to an hour ahead, so it covers the moment of the test. Its
  // source is "app", since the manager picks overrides by device, tier and status and not by who
  // made them.
  auto s = schedule::NewSpan(device, now.Add(-1h), now.Add(1h), schedule::TierOverride, "",
                             schedule::SpanTypeKeepScaledUp, "app", true);
  s.SpanID = std::move(id);
  // Set by hand, because the manager passes over overrides that are not active.
  s.Status = schedule::SpanStatusActive;
  return s;
}

class PriceGuardHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->SetDevices(
        {devicemanager::testing::NewTestWaterBoiler(5, base::SystemClock::Instance()),
         devicemanager::testing::NewTestLoadBalancingCapableCarCharger(
             9, base::SystemClock::Instance())});
    // Of the two devices only the boiler, 5, is controlled. The charger, 9, is eligible but not
    // controlled, which is what makes its override an orphan in the test further down. The manager
    // already exists at this point and sees the value because it shares this configuration object.
    cfg_->Set(settings::kControlledDevices, {5});
  }

  // The order matters: the tests use the indexes 0 to 4, and the letters R S L C N follow it. Each
  // call builds new handlers over the same fakes, so what one call leaves in the scheduler is seen
  // by the next.
  std::vector<event::Handler> Handlers(bool enabled) {
    return {NewDeviceRefreshEventHandler(reporter_), NewScalingOperationEventHandler(notifier_),
            NewSessionLifecycleEventHandler(manager_),
            NewConfigurationChangeHandler(manager_, [enabled] { return enabled; }),
            NewNotificationEventHandler(notifier_)};
  }

  std::shared_ptr<testing::FakeConfigService> cfg_ = std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<devicemanager::testing::FakeStore> store_ =
      std::make_shared<devicemanager::testing::FakeStore>();
  std::shared_ptr<FakeScheduler> scheduler_ =
      std::make_shared<FakeScheduler>(base::SystemClock::Instance());
  // Built from the three members above, so it has to be declared after them: members are
  // initialized in the order of their declaration.
  std::shared_ptr<Manager> manager_ =
      NewManager(cfg_, store_, std::make_shared<testing::FakeEnergyPriceManager>(), scheduler_,
                 base::SystemClock::Instance());
  std::shared_ptr<testing::FakeNotifier> notifier_ = std::make_shared<testing::FakeNotifier>();
  std::shared_ptr<testing::FakeReporter> reporter_ = std::make_shared<testing::FakeReporter>();
};

// Pins the subscription ids and the buffer size, then shows which handlers accept each kind of
// event.
TEST_F(PriceGuardHandlers, SubscribeToTheirOwnEvents) {
  const auto handlers = Handlers(true);
  std::vector<std::string> ids;
  for (const auto& h : handlers) {
    ids.push_back(h.sub_id);
    EXPECT_EQ(h.buffer, 10u) << h.sub_id;
  }
  EXPECT_THAT(
      ids,
      ElementsAre("price_guard_device_refresh_handler", "price_guard_scaling_operation_handler",
                  "price_guard_session_lifecycle_handler",
                  "price_guard_configuration_change_handler", "price_guard_notification_handler"));

  // The one log the scaling handler accepts. Each of the four refused logs below differs from it
  // in a single field, so every filter is shown to refuse on its own.
  const auto ok = Log(schedule::TierOptimization, schedule::OperationTypeScalingDown, "price_guard",
                      schedule::OperationResultSuccess);
  // The lifecycle is the only part that varies. "started" passes to the notification handler
  // alone, "finished" to the session handler as well.
  auto lifecycle = [](const char* l) {
    return devicemanager::NewSessionLifecycleEvent(9, l, base::SystemClock::Instance().Now(), {},
                                                   1);
  };
  auto scaling = [](schedule::ScalingLog log) {
    return event::NewWithPayload("schedule", "scaling_operation", std::move(log));
  };
  struct Case {
    const char* name;
    event::Event e;
    std::string accepted;  // one letter per handler in order: R S L C N, '.' where refused
  };
  for (const auto& c : std::vector<Case>{
           {"devices refresh", devicemanager::newDevicesRefreshEvent(), "R...."},
           {"session started", lifecycle("started"), "....N"},
           {"session finished", lifecycle("finished"), "..L.N"},
           {"price guard scale-down", scaling(ok), ".S..."},
           {"failed scale-down",
            scaling(Log(schedule::TierOptimization, schedule::OperationTypeScalingDown,
                        "price_guard", schedule::OperationResultFailure)),
            "....."},
           {"scale-up",
            scaling(Log(schedule::TierOptimization, schedule::OperationTypeScalingUp, "price_guard",
                        schedule::OperationResultSuccess)),
            "....."},
           {"max guard's scale-down",
            scaling(Log(schedule::TierOptimization, schedule::OperationTypeScalingDown, "max_guard",
                        schedule::OperationResultSuccess)),
            "....."},
           {"override scale-down",
            scaling(Log(schedule::TierOverride, schedule::OperationTypeScalingDown, "price_guard",
                        schedule::OperationResultSuccess)),
            "....."},
           {"controlled devices changed",
            brackenfold::config::NewConfigurationChangeEvent("price_guard", "controlled_devices"),
            "...C."},
           {"another setting",
            brackenfold::config::NewConfigurationChangeEvent("price_guard",
                                                             "demarcation_percentile"),
            "....."},
           {"another guard's devices",
            brackenfold::config::NewConfigurationChangeEvent("max_guard", "controlled_devices"),
            "....."},
       }) {
    SCOPED_TRACE(c.name);
    std::string accepted;
    // The letter is taken by the handler's index, so a further handler needs a letter of its own
    // here and a place in each expected string.
    for (std::size_t i = 0; i < handlers.size(); ++i)
      accepted += Accepts(handlers[i], c.e) ? "RSLCN"[i] : '.';
    EXPECT_EQ(accepted, c.accepted);
  }
}

// Runs three handlers twice, first with fakes that succeed and then with fakes that fail.
TEST_F(PriceGuardHandlers, PassTheirEventsOnAndLogFailures) {
  base::log::CapturingSink logs;
  const auto handlers = Handlers(true);
  const auto log = Log(schedule::TierOptimization, schedule::OperationTypeScalingDown,
                       "price_guard", schedule::OperationResultSuccess);
  const auto finished = devicemanager::NewSessionLifecycleEvent(
      9, "finished", base::SystemClock::Instance().Now(), {}, 2);

  // The processor is called directly, so the filters have no part in this test.
  handlers[0].processor(devicemanager::newDevicesRefreshEvent());
  handlers[1].processor(event::NewWithPayload("schedule", "scaling_operation", log));
  handlers[4].processor(finished);
  EXPECT_EQ(reporter_->Reports(), 1);
  // The log arrives with all its fields unchanged, as it is compared whole.
  EXPECT_THAT(notifier_->Postponed(), ElementsAre(log));
  ASSERT_THAT(notifier_->Sessions(), SizeIs(1));
  EXPECT_EQ(notifier_->Sessions()[0].Lifecycle, "finished");
  // A successful run writes nothing under the service's name, so the entries checked further down
  // come from the failing run.
  EXPECT_EQ(logs.Count("price_guard:"), 0);

  // The fakes' own error texts differ from the messages checked below, which are those the
  // handlers add.
  reporter_->SetResult(base::Fail("price_guard: failed to publish eligible devices report"));
  notifier_->SetResult(base::Fail("notification: failed to send a notification event"));
  handlers[0].processor(devicemanager::newDevicesRefreshEvent());
  handlers[1].processor(event::NewWithPayload("schedule", "scaling_operation", log));
  handlers[4].processor(finished);
  EXPECT_TRUE(logs.Has("price_guard: failed to report eligible devices", base::log::Level::kError));
  EXPECT_TRUE(logs.Has("price_guard: failed to report device lifecycle", base::log::Level::kError));
  // Only the beginning of the message is given; the handler goes on with the id of the device.
  EXPECT_EQ(logs.Count("price_guard: failed to notify about postponed charging"), 1);
}

// Device 9 ends its session while both devices have an override, so the test shows that the other
// device's override is left alone.
TEST_F(PriceGuardHandlers, AFinishedSessionEndsTheChargersRunningOverrides) {
  base::log::CapturingSink logs;
  scheduler_->SetSpans({Override("mine", 9), Override("other", 5)});
  const auto finished = devicemanager::NewSessionLifecycleEvent(
      9, "finished", base::SystemClock::Instance().Now(), {}, 2);
  Handlers(true)[2].processor(finished);
  // One call, for the charger's span alone, with the two flags that ExpireOverrides passes to the
  // scheduler.
  EXPECT_THAT(scheduler_->Expired(), ElementsAre(FakeScheduler::ExpireCall{"mine", false, true}));

  // The first override is already expired, so a new active one is needed for the manager to call
  // the scheduler, and so meet the failure, at all.
  scheduler_->SetSpans({Override("again", 9)});
  scheduler_->FailNext("ExpireScheduleSpan", base::Error("scheduler: disk full"));
  Handlers(true)[2].processor(finished);
  EXPECT_TRUE(
      logs.Has("price_guard: failed to expired overrides for device 9", base::log::Level::kError));
}

TEST_F(PriceGuardHandlers, AChangeOfControlledDevicesExpiresOrphansThenApplies) {
  base::log::CapturingSink logs;
  const auto change =
      brackenfold::config::NewConfigurationChangeEvent("price_guard", "controlled_devices");
  // Device 9 is not in the controlled list and 5 is, so just the first override is an orphan.
  scheduler_->SetSpans({Override("orphan", 9), Override("kept", 5)});

  // While loadwarden is disabled nothing happens.
  Handlers(false)[3].processor(change);
  // The voter is asked before either step, so not even the expiry has reached the scheduler.
  EXPECT_THAT(scheduler_->Calls(), IsEmpty());

  // A failed expiry is logged and the schedule is applied all the same.
  scheduler_->FailNext("ExpireScheduleSpan", base::Error("scheduler: disk full"));
  // Both steps fail in the same run, so that each of the two log messages can be checked.
  scheduler_->FailNext("EnsureScheduleSpans", base::Error("scheduler: disk full"));
  Handlers(true)[3].processor(change);
  // One expiry, for the single orphan, and then the attempt to hand over the schedule, in this
  // order.
  EXPECT_THAT(scheduler_->Calls(), ElementsAre("ExpireScheduleSpan", "EnsureScheduleSpans"));
  EXPECT_TRUE(logs.Has("price_guard: failed to expire overrides for unmangaed devices",
                       base::log::Level::kError));
  EXPECT_TRUE(logs.Has("price_guard: failed to apply schedule", base::log::Level::kError));

  // The failures set above are used up, so this run gets through and ends the orphan that the
  // failed run left active.
  Handlers(true)[3].processor(change);
  const auto held = scheduler_->ActiveSchedule();
  EXPECT_EQ(held.Find({schedule::FilterSpanByIDs({"orphan"})})->Status,
            schedule::SpanStatusExpired);
  EXPECT_EQ(held.Find({schedule::FilterSpanByIDs({"kept"})})->Status, schedule::SpanStatusActive);
  // The failed attempt is recorded as well, which makes two with this run. Fatal on a mismatch,
  // because the next check reads the last element.
  ASSERT_THAT(scheduler_->EnsuredSpans(), SizeIs(2));
  // The boiler's day of fallback spans: the schedule was applied for the controlled device.
  EXPECT_THAT(scheduler_->EnsuredSpans().back().spans, SizeIs(1));
}

// Checks the order, intervals and voters of the tasks. Only the reporting task is run; the guard
// task is inspected but not started.
TEST(PriceGuardTasks, GuardThenReportWithTheirIntervals) {
  base::log::CapturingSink logs;
  auto cfg = std::make_shared<testing::FakeConfigService>();
  auto store = std::make_shared<devicemanager::testing::FakeStore>();
  auto reporter = std::make_shared<testing::FakeReporter>();
  auto manager = NewManager(cfg, store, std::make_shared<testing::FakeEnergyPriceManager>(),
                            std::make_shared<FakeScheduler>(base::SystemClock::Instance()),
                            base::SystemClock::Instance());
  // The intervals have to be set before Task is called, as each is read while its task is being
  // built. The two values differ so that a mix-up would show.
  cfg->Set(settings::kGuardInterval, 45s);
  cfg->Set(settings::kReporterInterval, 2min);

  auto tasks = Task(
      cfg, manager, reporter, [] { return true; }, store);
  ASSERT_THAT(tasks, SizeIs(2));
  EXPECT_EQ(tasks[0].duration, 45s);
  // The enabled switch and the readiness of the device store. The reporting task has neither.
  EXPECT_THAT(tasks[0].voters, SizeIs(2));
  EXPECT_EQ(tasks[1].duration, 2min);
  EXPECT_THAT(tasks[1].voters, IsEmpty());

  tasks[1].handler();
  EXPECT_EQ(reporter->Reports(), 1);
  reporter->SetResult(base::Fail("price_guard: failed to publish eligible devices report"));
  // Calling the handler again after a failure is fine: the failure is logged and does not leave
  // the handler.
  tasks[1].handler();
  EXPECT_TRUE(logs.Has("price_guard: failed to report eligible devices", base::log::Level::kError));

  // A stored negative interval cannot drive a task: both give way to 30 s.
  cfg->Set(settings::kGuardInterval, -1s);
  cfg->Set(settings::kReporterInterval, -5s);
  // The tasks made earlier keep their intervals, so new ones are built to see the changed
  // settings.
  tasks = Task(
      cfg, manager, reporter, [] { return true; }, store);
  EXPECT_EQ(tasks[0].duration, 30s);
  EXPECT_EQ(tasks[1].duration, 30s);
}

}  // namespace
}  // namespace loadwarden::priceguard
