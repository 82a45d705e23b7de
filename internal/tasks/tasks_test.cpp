#include "internal/tasks/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/config/service.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/energyprice/testing/fake_manager.h"

namespace loadwarden::tasks {
namespace {

namespace prime = brackenfold::prime;
using namespace std::chrono_literals;
using devicemanager::testing::FakeStore;

base::Error Broken() { return base::Error("broken", base::ErrorKind::kInvalid); }

// Counts its refreshes, which fail when told to.
class CountingObserver final : public prime::observer::Observer {
 public:
  base::Result<prime::Areas> GetAreas() override { return base::Fail(Broken()); }
  base::Result<prime::Devices> GetDevices() override { return base::Fail(Broken()); }
  base::Result<prime::Rooms> GetRooms() override { return base::Fail(Broken()); }
  base::Result<prime::Things> GetThings() override { return base::Fail(Broken()); }
  base::Result<void> Refresh(bool force) override {
    (force ? forced : unforced)++;
    if (fail) return base::Fail(Broken());
    return {};
  }
  base::Result<void> Update(const prime::Notify&) override { return {}; }

  std::atomic<int> forced = 0, unforced = 0;
  std::atomic<bool> fail = false;
};

// Counts its passes, which fail when told to.
class CountingWatcher final : public devicemanager::Watcher {
 public:
  base::Result<void> RefreshAmperageMeasurements(devicemanager::Meter&) override { return {}; }
  base::Result<void> RefreshControllerState(devicemanager::Controller&) override { return {}; }
  base::Result<void> RefreshEnergyMeasurement(devicemanager::Meter&) override { return {}; }
  base::Result<void> RefreshPowerMeasurement(devicemanager::Meter&) override { return {}; }
  base::Result<void> Watch(std::stop_token) override {
    ++passes;
    if (fail) return base::Fail(Broken());
    return {};
  }

  std::atomic<int> passes = 0;
  std::atomic<bool> fail = false;
};

void RunOnce(const brackenfold::task::Task& t, std::stop_token stop = {}) {
  if (t.stoppable) {
    t.stoppable(stop);
  } else {
    t.handler();
  }
}

class TaskList : public ::testing::Test {
 protected:
  // What each task has done so far: inventory refreshes, device refreshes, maximum-power
  // refreshes, watch passes.
  std::vector<int> Done() const {
    return {observer_->forced + observer_->unforced,
            static_cast<int>(store_->RefreshDevicesCalls().size()),
            store_->RefreshMaximumPowerValuesCalls(), watcher_->passes};
  }

  std::shared_ptr<CountingObserver> observer_ = std::make_shared<CountingObserver>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<CountingWatcher> watcher_ = std::make_shared<CountingWatcher>();
  // No configuration file: every interval at its fallback.
  brackenfold::database::testing::TempDir dir_;
  std::shared_ptr<config::Service> config_ = config::NewConfigService(dir_.path(), dir_.path());
  std::shared_ptr<energyprice::testing::FakeManager> prices_ =
      std::make_shared<energyprice::testing::FakeManager>();
  std::vector<brackenfold::task::Task> tasks_ = New(MakeInputs());

  tasks::Inputs MakeInputs(std::shared_ptr<brackenfold::root::Service> influx = nullptr) const {
    return {.observer = observer_,
            .deviceStore = store_,
            .deviceWatcher = watcher_,
            .influxClient = std::move(influx),
            .energyPriceConfig = config_,
            .energyPriceManager = prices_};
  }
};

// The four built-in tasks come first.
constexpr std::size_t kBuiltIn = 4;

TEST_F(TaskList, InventoryThenDevicesThenMaximumPowerThenWatchEveryFiveMinutes) {
  ASSERT_EQ(tasks_.size(), 5u);
  for (std::size_t i = 0; i < kBuiltIn; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tasks_[i].duration, 5min);
    EXPECT_TRUE(tasks_[i].voters.empty());
    std::vector<int> expected = Done();
    RunOnce(tasks_[i]);
    ++expected[i];
    EXPECT_EQ(Done(), expected);  // only this task's component moved
  }
  // The periodic refreshes leave it to the components whether a refresh is due.
  EXPECT_EQ(observer_->forced, 0);
  EXPECT_THAT(store_->RefreshDevicesCalls(), ::testing::ElementsAre(false));
}

TEST_F(TaskList, AFailedRunIsLoggedWithItsCause) {
  observer_->fail = true;
  watcher_->fail = true;
  store_->SetRefreshDevicesResult(base::Fail(Broken()));
  store_->SetRefreshMaximumPowerValuesResult(base::Fail(Broken()));
  const std::vector<std::string> texts = {
      "observer: failed to refresh", "store: failed to refresh devices",
      "store: failed to refresh maximum power values of devices",
      "watcher: failed to watch devices"};
  ASSERT_EQ(texts.size(), kBuiltIn);
  for (std::size_t i = 0; i < kBuiltIn; ++i) {
    SCOPED_TRACE(texts[i]);
    base::log::CapturingSink logs;
    RunOnce(tasks_[i]);
    auto entries = logs.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::log::Level::kError);
    EXPECT_EQ(entries[0].message, texts[i]);
    ASSERT_EQ(entries[0].fields.size(), 1u);
    EXPECT_EQ(entries[0].fields[0].key, "error");
    EXPECT_NE(entries[0].fields[0].value.find("broken"), std::string::npos);
  }
}

// Records its stops.
class CountingService final : public brackenfold::root::Service {
 public:
  base::Result<void> Start() override { return {}; }
  base::Result<void> Stop() override {
    ++stops;
    return {};
  }
  std::atomic<int> stops = 0;
};

TEST_F(TaskList, TheStopOfTheDeviceRefreshesStopsTheInfluxClient) {
  auto influx = std::make_shared<CountingService>();
  auto tasks = New(MakeInputs(influx));
  ASSERT_EQ(tasks.size(), 5u);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    const int before = influx->stops;
    RunOnce(tasks[i]);
    EXPECT_EQ(influx->stops, before);  // a run without a stop leaves the client alone
    std::stop_source stop;
    stop.request_stop();
    RunOnce(tasks[i], stop.get_token());
    const bool storeTask = i == 1 || i == 2;
    EXPECT_EQ(influx->stops, before + (storeTask ? 1 : 0));
  }
}

TEST_F(TaskList, TheEnergyPriceReportFollowsAtItsIntervalWhileConfigured) {
  ASSERT_EQ(tasks_.size(), 5u);
  const auto& report = tasks_[kBuiltIn];
  EXPECT_EQ(report.duration, 30s);
  ASSERT_EQ(report.voters.size(), 1u);
  EXPECT_FALSE(report.voters[0]());
  prices_->SetConfigured(true);
  EXPECT_TRUE(report.voters[0]());
  std::vector<int> before = Done();
  RunOnce(report);
  EXPECT_EQ(prices_->Calls().sendReport, 1);
  EXPECT_EQ(Done(), before);
}

}  // namespace
}  // namespace loadwarden::tasks
