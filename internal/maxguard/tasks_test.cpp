/*
 * Checks the two tasks built by Task and the handler built by NewConfigurationChangeHandler by
 * calling their functions directly, with no scheduler running them. The guard task asks the
 * manager for a cycle, the report task sends a message through the reporter, and the handler runs
 * a cycle when the controlled devices change. The max guard manager, the settings, the device
 * store and the publisher are fakes, so outcomes are read from the cycle count, the sent messages
 * and the captured logs. The loadwarden manager comes from NewManager and is switched on through
 * its fake configuration.
 */
#include "internal/maxguard/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "brackenfold/config/handlers.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/loadwarden/testing/fake_config_service.h"
#include "internal/loadwarden/testing/fake_executor.h"
#include "internal/maxguard/testing/fake_config_service.h"
#include "internal/maxguard/testing/fake_manager.h"
#include "internal/schedule/testing/fake_scheduler.h"

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
namespace cache = brackenfold::adapter::cache;

class MaxGuardTasks : public ::testing::Test {
 protected:
  // Writes to the configuration that loadwardenManager_ was built with, not to cfg_. Until a test
  // calls this, loadwarden counts as disabled.
  void Enable(bool on) { loadwardenConfig_->Put(loadwarden::settings::kEnabled, on); }
  std::vector<brackenfold::task::Task> Tasks() {
    return Task(cfg_, manager_, reporter_, loadwardenManager_, store_);
  }

  std::shared_ptr<testing::FakeConfigService> cfg_ = std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<testing::FakeManager> manager_ = std::make_shared<testing::FakeManager>();
  std::shared_ptr<devicemanager::testing::FakeStore> store_ =
      std::make_shared<devicemanager::testing::FakeStore>();
  std::shared_ptr<loadwarden::testing::FakeConfigService> loadwardenConfig_ =
      std::make_shared<loadwarden::testing::FakeConfigService>();
  // Members are initialised in declaration order, so the store and the loadwarden configuration
  // must stay above this manager, and the publisher and manager_ above the reporter. Otherwise
  // they would be passed on before they are constructed.
  std::shared_ptr<loadwarden::Manager> loadwardenManager_ = loadwarden::NewManager(
      loadwardenConfig_, std::make_shared<loadwarden::testing::FakeScheduleExecutor>(), store_,
      std::make_shared<schedule::testing::FakeScheduler>(base::SystemClock::Instance()),
      base::SystemClock::Instance());
  std::shared_ptr<devicemanager::testing::RecordingPublisher> publisher_ =
      std::make_shared<devicemanager::testing::RecordingPublisher>();
  std::shared_ptr<Reporter> reporter_ =
      NewReporter(publisher_, manager_, cache::ReportOnChangeOnly(),
                  std::make_shared<cache::ReportingCache>(base::SystemClock::Instance()));
};

TEST_F(MaxGuardTasks, TheGuardWaitsForLoadwardenAndTheStoreTheReportDoesNot) {
  auto tasks = Tasks();
  // Stops the test before the indexing below could run past the end of the list.
  ASSERT_EQ(tasks.size(), 2u);
  const auto& guard = tasks[0];
  const auto& report = tasks[1];
  EXPECT_EQ(guard.duration, 30s);
  EXPECT_EQ(report.duration, 30s);
  ASSERT_EQ(guard.voters.size(), 2u);
  EXPECT_TRUE(report.voters.empty());

  EXPECT_FALSE(guard.voters[0]());  // loadwarden disabled
  EXPECT_FALSE(guard.voters[1]());  // no device list yet
  // The list is not rebuilt after these two changes: the voters look at the current state each
  // time they are called.
  Enable(true);
  store_->SetReady(true);
  EXPECT_TRUE(guard.voters[0]());
  EXPECT_TRUE(guard.voters[1]());

  guard.handler();
  EXPECT_EQ(manager_->Cycles(), 1u);
  // No eligible devices were set, yet the first report is sent, because the cache holds no earlier
  // one to compare with.
  report.handler();
  ASSERT_EQ(publisher_->Sent().size(), 1u);
  EXPECT_EQ(publisher_->Sent()[0].message.Type, "evt.max_guard.eligible_devices_report");
}

TEST_F(MaxGuardTasks, IntervalsAreReadWhenTheListIsBuiltAndANegativeOneFallsBack) {
  cfg_->Put(settings::kGuardInterval, 10s);
  cfg_->Put(settings::kReporterInterval, 0s);  // once, at start
  // Zero is kept as it is; only a negative interval is replaced.
  auto tasks = Tasks();
  EXPECT_EQ(tasks[0].duration, 10s);
  EXPECT_EQ(tasks[1].duration, 0s);

  // A hand-edited file may still hold a negative interval, which must not stop the task.
  cfg_->Put(settings::kGuardInterval, -1min);
  cfg_->Put(settings::kReporterInterval, -5s);
  // The sink must exist before the list is rebuilt, since the warnings are logged while Task reads
  // the intervals.
  base::log::CapturingSink logs;
  tasks = Tasks();
  EXPECT_EQ(tasks[0].duration, 30s);
  EXPECT_EQ(tasks[1].duration, 30s);
  std::vector<std::string> settings;
  for (const auto& e : logs.Entries()) {
    EXPECT_EQ(e.level, base::log::Level::kWarning);
    for (const auto& f : e.fields)
      if (f.key == "setting") settings.push_back(f.value);
  }
  // Checks count and order as well: one warning for each replaced interval, the guard's first.
  EXPECT_THAT(settings, ::testing::ElementsAre("guard_interval", "reporter_interval"));
}

TEST_F(MaxGuardTasks, FailuresAreLoggedWithTheirCause) {
  manager_->SetApplyResult(base::Fail("max_guard: failed to expire alert: disk"));
  // The fixture's reporter is bound to a publisher that accepts messages, so this test needs a
  // reporter of its own around one that refuses them.
  auto failing = std::make_shared<devicemanager::testing::RecordingPublisher>(
      [](auto, auto&) -> base::Result<void> { return base::Fail("offline"); });
  auto tasks =
      Task(cfg_, manager_,
           NewReporter(failing, manager_, cache::ReportOnChangeOnly(),
                       std::make_shared<cache::ReportingCache>(base::SystemClock::Instance())),
           loadwardenManager_, store_);
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "max_guard: failed to apply max guard schedule"},
      {1, "max_guard: failed to report eligible devices"}};
  // The index picks the task: 0 is the guard, 1 the report. A new sink for each round keeps the
  // count at one entry. The handlers run although loadwarden is disabled, because calling them
  // directly bypasses the voters.
  for (const auto& [i, text] : cases) {
    SCOPED_TRACE(text);
    base::log::CapturingSink logs;
    tasks[i].handler();
    auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::log::Level::kError);
    EXPECT_EQ(entries[0].message, text);
    ASSERT_EQ(entries[0].fields.size(), 1u);
    EXPECT_EQ(entries[0].fields[0].key, "error");
  }
}

TEST_F(MaxGuardTasks, AChangeOfTheControlledDevicesRunsACycleWhileLoadwardenIsEnabled) {
  auto handler = NewConfigurationChangeHandler(manager_, loadwardenManager_);
  EXPECT_EQ(handler.sub_id, "max_guard_configuration_change_handler");
  EXPECT_EQ(handler.buffer, 10u);
  namespace fwconfig = brackenfold::config;
  auto change = fwconfig::NewConfigurationChangeEvent("max_guard", "controlled_devices");
  EXPECT_TRUE(brackenfold::event::Accepts(handler.filters, change));
  // Each of these events differs from the accepted one in a single part, first the key and then
  // the section, so a filter that compared only one of them would fail here.
  for (const auto& other :
       {fwconfig::NewConfigurationChangeEvent("max_guard", "safety_buffer"),
        fwconfig::NewConfigurationChangeEvent("price_guard", "controlled_devices")})
    EXPECT_FALSE(brackenfold::event::Accepts(handler.filters, other));

  handler.processor(change);  // loadwarden disabled: nothing
  EXPECT_EQ(manager_->Cycles(), 0u);
  Enable(true);
  manager_->SetApplyResult(base::Fail("max_guard: failed to clean up schedule"));
  base::log::CapturingSink logs;
  handler.processor(change);
  // The fake counts a cycle before it returns its result, so the failed one is counted too. The
  // count of 1 also shows that the earlier call, made while disabled, added nothing.
  EXPECT_EQ(manager_->Cycles(), 1u);
  EXPECT_TRUE(logs.Has("max_guard: failed to apply schedule", base::log::Level::kError));
}

}  // namespace
}  // namespace loadwarden::maxguard
