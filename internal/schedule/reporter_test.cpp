/*
 * Checks when the effective-schedule report goes out, and which events and task settings lead to
 * it. A fake scheduler supplies the schedule, the reporter under test publishes it through a real
 * transport, and a second client called the hub reads the topic. Since messages are read in the
 * order they were sent, a test shows that nothing extra went out by publishing a different
 * schedule afterwards and expecting it next. The transport stays unstarted until a test starts it,
 * which is how failed publications are produced. The last test stands apart: it needs no broker
 * and checks the filters on logged scaling operations.
 */
#include "internal/schedule/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/config/handlers.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/testing/fake_config_service.h"
#include "internal/schedule/testing/fake_scheduler.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace loadwarden::schedule {
namespace {

using namespace std::chrono_literals;
namespace event = brackenfold::event;

constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

// One line per id, in the given order, with only the id and the controlled flag set. Two schedules
// made here therefore differ exactly when their id lists do, which is what the on-change check is
// tested with.
EffectiveSchedule Lines(std::vector<std::int64_t> controlled) {
  EffectiveSchedule s;
  for (auto id : controlled) {
    EffectiveDeviceSchedule line;
    line.DeviceID = id;
    line.Controlled = true;
    s.push_back(line);
  }
  return s;
}

// The reporter over a real transport and loopback broker; the hub's view of the report topic is
// a plain client's.
class ScheduleReporter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri(), "schedule-reporter");
    auto hub = trelkit::testing::TestClient::Connect(broker_.Uri(), "hub");
    ASSERT_TRUE(hub);
    hub_ = std::move(*hub);
    ASSERT_TRUE(hub_->Subscribe(kReportTopic));
    reporter_ = NewReporter(scheduler_, mqtt_);  // not connected until a test starts it
  }
  // TearDown runs even when an ASSERT in SetUp failed, so the transport may not have been made
  // yet.
  void TearDown() override {
    if (mqtt_) mqtt_->Stop();
  }

  // The device ids of the next report the hub receives; nullopt when none comes.
  std::optional<std::vector<std::int64_t>> NextReport() {
    // Waits up to 10 s, so a test that expects a report which never comes ends with nullopt
    // instead of hanging.
    auto m = hub_->Next(10s);
    if (!m) return std::nullopt;
    auto body = base::json::Parse(m->payload);
    EXPECT_TRUE(body);
    if (!body) return std::nullopt;
    EXPECT_EQ((*body)["type"], "evt.schedule.effective_schedule_report");
    EXPECT_EQ((*body)["serv"], "schedule");
    EXPECT_EQ((*body)["val_t"], "object");
    std::vector<std::int64_t> ids;
    for (const auto& line : (*body)["val"]) ids.push_back(line["device_id"]);
    return ids;
  }

  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<trelkit::testing::TestClient> hub_;
  std::shared_ptr<testing::FakeScheduler> scheduler_ =
      std::make_shared<testing::FakeScheduler>(base::SystemClock::Instance());
  std::shared_ptr<Reporter> reporter_;
};

LW_BROKER_TESTS("ScheduleReporter*");

TEST_F(ScheduleReporter, PublishesOnlyWhenTheScheduleChanged) {
  ASSERT_TRUE(mqtt_->Start());
  scheduler_->SetEffectiveSchedule(Lines({7}));
  ASSERT_TRUE(reporter_->ReportEffectiveSchedule());
  // Goes through the reporter's cache a second time with the same list; the success returned here
  // means "nothing to send", not "sent".
  ASSERT_TRUE(reporter_->ReportEffectiveSchedule());  // unchanged: nothing goes out
  scheduler_->SetEffectiveSchedule(Lines({7, 9}));
  ASSERT_TRUE(reporter_->ReportEffectiveSchedule());

  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{7}));
  // Had the repeated call published, this would read a second {7}, so the check covers the silent
  // call as well.
  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{7, 9}));
}

TEST_F(ScheduleReporter, ConcurrencyOneScheduleIsPublishedOnceWhoeverAsks) {
  ASSERT_TRUE(mqtt_->Start());
  scheduler_->SetEffectiveSchedule(Lines({7}));
  {
    // The threads join when this vector is destroyed at the end of the block. All 4 x 20 = 80
    // calls are thus over before the schedule changes below; without the block, a late caller
    // could publish {9} first.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([this] {
        for (int j = 0; j < 20; ++j) EXPECT_TRUE(reporter_->ReportEffectiveSchedule());
      });
  }
  // A different schedule closes the sequence: any duplicate of {7} sent by the callers would
  // arrive before it and fail the second check.
  scheduler_->SetEffectiveSchedule(Lines({9}));
  ASSERT_TRUE(reporter_->ReportEffectiveSchedule());

  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{9}));
}

TEST_F(ScheduleReporter, AFailedPublicationIsNotRememberedAndGoesOutNextTime) {
  scheduler_->SetEffectiveSchedule(Lines({7}));
  // The transport has not been started, so PublishToTopic fails and the reporter returns before it
  // records the report in its cache.
  auto failed = reporter_->ReportEffectiveSchedule();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(),
              ::testing::StartsWith("schedule: failed to publish effective schedule report: "));

  ASSERT_TRUE(mqtt_->Start());
  // The schedule is the same as in the failed call. It goes out only because that call left the
  // cache untouched.
  ASSERT_TRUE(reporter_->ReportEffectiveSchedule());
  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{7}));
}

TEST_F(ScheduleReporter, TheHandlerReactsToProcessingAndToLoadwardenBeingSwitched) {
  auto handler = NewScheduleProcessedEventHandler(reporter_);
  EXPECT_EQ(handler.sub_id, "schedule_schedule_processed_handler");
  EXPECT_EQ(handler.buffer, 10u);
  // One event and whether the handler's filters must let it through.
  struct Case {
    event::Event e;
    bool accepted;
  };
  // The rejected events each miss by one part: the class, the domain, the configuration service or
  // the setting. This shows that domain and class are required together, while the configuration
  // change is an alternative to both.
  for (const auto& [e, accepted] : std::vector<Case>{
           {event::New("schedule", "schedule_processed"), true},
           {brackenfold::config::NewConfigurationChangeEvent("loadwarden", "enabled"), true},
           {event::New("schedule", "schedule_update"), false},
           {event::New("device_manager", "schedule_processed"), false},
           {brackenfold::config::NewConfigurationChangeEvent("max_guard", "enabled"), false},
           {brackenfold::config::NewConfigurationChangeEvent("loadwarden", "guard_interval"),
            false},
       }) {
    SCOPED_TRACE(e.Domain() + " " + e.Class());
    EXPECT_EQ(event::Accepts(handler.filters, e), accepted);
  }

  // Not connected yet: the failure is logged.
  {
    base::log::CapturingSink log;
    // Calls the processor directly, without a bus, so the failure is logged before the next line
    // looks for it.
    handler.processor(event::New("schedule", "schedule_processed"));
    EXPECT_TRUE(log.Has("schedule: failed to report effective schedule", base::log::Level::kError));
  }

  // Switching loadwarden changes which devices are controlled even when no span changed.
  ASSERT_TRUE(mqtt_->Start());
  scheduler_->SetEffectiveSchedule(Lines({3}));
  auto bus = event::NewManager(base::testing::SystemEnvironment(), 10);
  // The handler is moved into the listener, so its filters and processor had to be checked before
  // this point.
  auto listener = event::NewListener(base::testing::SystemEnvironment(), bus, {std::move(handler)});
  ASSERT_TRUE(listener->Start());
  bus->Publish(brackenfold::config::NewConfigurationChangeEvent("loadwarden", "enabled"));
  // The schedule {3} is the first message the hub gets, because the direct call above failed while
  // the transport was down.
  EXPECT_EQ(NextReport(), (std::vector<std::int64_t>{3}));
  ASSERT_TRUE(listener->Stop());
}

TEST_F(ScheduleReporter, TheTaskRunsAtTheIntervalAndLogsFailures) {
  base::log::CapturingSink log;
  testing::FakeConfigService cfg;
  cfg.Put(settings::kReporterInterval, 2min);
  auto task = Task(cfg, reporter_);
  EXPECT_EQ(task.duration, 2min);
  // No voters means nothing can hold the task back, so reports go on while loadwarden is disabled.
  EXPECT_TRUE(task.voters.empty());
  task.handler();  // not connected: the report fails
  EXPECT_TRUE(log.Has("schedule: failed to report status", base::log::Level::kError));

  // A negative interval could only run the task once.
  cfg.Put(settings::kReporterInterval, -5s);
  // Task reads the setting when it is built, so a new task is needed to see the changed value: -5s
  // gives the 30s fallback.
  EXPECT_EQ(Task(cfg, reporter_).duration, 30s);
  auto warnings = log.Entries();
  // Looks for the warning by its level and its field naming the setting rather than by its
  // wording, so the message text may change freely.
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const base::log::Entry& e) {
    return e.level == base::log::Level::kWarning &&
           std::any_of(e.fields.begin(), e.fields.end(), [](const base::log::Field& f) {
             return f.key == "setting" && f.value == "reporter_interval";
           });
  }));
}

TEST(WaitForScalingOperation, MatchesOnlyLoggedScalingOperationsPassingEveryFilter) {
  ScalingLog log;
  log.Tier = TierOptimization;
  log.Type = OperationTypeScalingDown;
  log.Source = "price_guard";
  log.Result = OperationResultSuccess;
  // All three filters must pass; the log above satisfies each of them.
  auto priceGuardDown = WaitForScalingOperation({FilterScalingLogByTiers({TierOptimization}),
                                                 FilterScalingLogBySources({"price_guard"}),
                                                 FilterScalingLogByResult(OperationResultSuccess)});
  // Differs from the accepted log in its result alone, so only the result filter can turn it away.
  ScalingLog failed = log;
  failed.Result = OperationResultFailure;
  BalancingLog balancing;

  struct Case {
    std::string name;
    event::Event e;
    bool any, filtered;  // accepted without filters, with them
  };
  // The wrong-class and wrong-domain events carry a proper scaling log, so they are refused for
  // their address and not for their payload. The two events with the right address but no scaling
  // log show that the payload's type counts even without filters.
  for (const auto& c : std::vector<Case>{
           {"the log", event::NewWithPayload("schedule", "scaling_operation", log), true, true},
           {"a failed one", event::NewWithPayload("schedule", "scaling_operation", failed), true,
            false},
           {"no payload", event::New("schedule", "scaling_operation"), false, false},
           {"another payload type",
            event::NewWithPayload("schedule", "scaling_operation", balancing), false, false},
           {"another class", event::NewWithPayload("schedule", "balancing_operation", log), false,
            false},
           {"another domain", event::NewWithPayload("config", "scaling_operation", log), false,
            false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitForScalingOperation()(c.e), c.any);
    EXPECT_EQ(priceGuardDown(c.e), c.filtered);
  }
}

}  // namespace
}  // namespace loadwarden::schedule
