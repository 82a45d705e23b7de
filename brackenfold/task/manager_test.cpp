#include "brackenfold/task/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/log.h"

namespace brackenfold::task {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
namespace log = base::log;

// Time moves only when the test (or a handler "taking" time) says so. AwaitSleepers lets the test
// wait until the task threads are parked, so every step is deterministic.
class FakeTimer final : public Timer {
 public:
  explicit FakeTimer(TimePoint start = {}) : now_(start) {}
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) const override {
    std::unique_lock lock(mu_);
    auto it = sleepers_.insert(deadline);
    cv_.notify_all();
    const bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    sleepers_.erase(it);
    return reached;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits until `n` threads sleep towards a time still to come, or a test gave up on that.
  void AwaitSleepers(std::size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Pending() >= n || givenUp_; });
  }
  // Ends every AwaitSleepers now and later: for a task that runs when it should sleep.
  void GiveUp() {
    std::lock_guard lock(mu_);
    givenUp_ = true;
    cv_.notify_all();
  }
  // Moves time to the earliest deadline a thread sleeps towards.
  void AdvanceToNextDeadline() {
    std::lock_guard lock(mu_);
    now_ = *sleepers_.upper_bound(now_);
    cv_.notify_all();
  }
  base::Duration Elapsed() const { return Now() - TimePoint{}; }

 private:
  std::size_t Pending() const {
    return static_cast<std::size_t>(std::distance(sleepers_.upper_bound(now_), sleepers_.end()));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_;
  bool givenUp_ = false;
  mutable std::multiset<TimePoint> sleepers_;
};

TEST(TaskManager, SlowRunIsFollowedByOneRunAtOnceNotABurst) {
  struct Case {
    const char* name;
    std::vector<base::Duration> runs;    // how long each run takes
    std::vector<base::Duration> starts;  // when each run starts
  };
  const Case cases[] = {
      {"quick runs keep the cadence", {0s, 0s, 0s}, {0min, 5min, 10min}},
      {"a 7 min run is followed at once by one run", {7min, 0s, 0s}, {0min, 7min, 10min}},
      {"ticks lost during a 12 min run", {12min, 0s, 0s}, {0min, 12min, 15min}},
      {"a run ending on a tick", {5min, 0s, 0s}, {0min, 5min, 10min}},
      {"two slow runs in a row", {6min, 6min, 0s}, {0min, 6min, 12min}},
      {"a short run keeps the ticks", {2min, 4min, 0s}, {0min, 5min, 10min}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timer = std::make_shared<FakeTimer>();
    std::mutex mu;
    std::vector<base::Duration> starts;
    auto manager = NewManager({New(
                                  [&] {
                                    std::size_t i;
                                    {
                                      std::lock_guard lock(mu);
                                      i = starts.size();
                                      starts.push_back(timer->Elapsed());
                                    }
                                    if (i < c.runs.size()) timer->Advance(c.runs[i]);
                                  },
                                  5min)},
                              timer);
    ASSERT_TRUE(manager->Start());
    for (;;) {
      timer->AwaitSleepers(1);
      std::lock_guard lock(mu);
      if (starts.size() >= c.starts.size()) break;
      timer->AdvanceToNextDeadline();
    }
    ASSERT_TRUE(manager->Stop());
    EXPECT_THAT(starts, ElementsAreArray(c.starts));
  }
}

TEST(TaskManager, VotersGateEachRun) {
  auto timer = std::make_shared<FakeTimer>();
  std::atomic<int> runs = 0;
  std::atomic<bool> ready = false;
  std::atomic<int> second_asked = 0;
  auto manager = NewManager({New([&] { ++runs; }, 1min, [&] { return ready.load(); },
                                 [&] { return ++second_asked, true; })},
                            timer);
  ASSERT_TRUE(manager->Start());
  timer->AwaitSleepers(1);
  EXPECT_EQ(runs, 0) << "the voter refused at start";
  EXPECT_EQ(second_asked, 0) << "voters are asked up to the first refusal";
  ready = true;
  timer->AdvanceToNextDeadline();
  timer->AwaitSleepers(1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(second_asked, 1);
  ASSERT_TRUE(manager->Stop());
}

TEST(TaskManager, CrashIsLoggedWithStackAndTheTaskKeepsItsTicks) {
  log::CapturingSink sink;
  auto timer = std::make_shared<FakeTimer>();
  std::atomic<int> runs = 0;
  auto manager = NewManager({New(
                                 [&] {
                                   ++runs;
                                   throw std::runtime_error("boom");
                                 },
                                 1min),
                             New([] { throw 42; }, 0s)},
                            timer);
  ASSERT_TRUE(manager->Start());
  for (int i = 0; i < 3; ++i) {
    timer->AwaitSleepers(1);
    timer->AdvanceToNextDeadline();
  }
  timer->AwaitSleepers(1);
  ASSERT_TRUE(manager->Stop());
  EXPECT_EQ(runs, 4);
  auto entries = sink.Entries();
  auto crashes = std::count_if(entries.begin(), entries.end(), [](const log::Entry& e) {
    return e.message == "task manager: panic occurred while running a task: boom" &&
           e.level == log::Level::kError && e.fields.size() == 1 && e.fields[0].key == "stack" &&
           !e.fields[0].value.empty();
  });
  EXPECT_EQ(crashes, 4);
  EXPECT_EQ(sink.Count("task manager: panic occurred while running a task: exception of type int"),
            1);
}

TEST(TaskManager, AThrowingTimerEndsTheTicksNotTheProcess) {
  struct BrokenTimer final : Timer {
    TimePoint Now() const override { throw std::runtime_error("no clock"); }
    bool SleepUntil(TimePoint, std::stop_token) const override { return false; }
  };
  log::CapturingSink sink;
  std::atomic<int> runs = 0;
  auto manager = NewManager({New([&] { ++runs; }, 1min)}, std::make_shared<BrokenTimer>());
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(manager->Stop());
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(sink.Count("task manager: panic occurred while running a task: no clock"), 1);
}

TEST(TaskManager, ZeroOrNegativeIntervalRunsOnceAtEveryStart) {
  for (auto interval : {base::Duration(0s), base::Duration(-1s)}) {
    SCOPED_TRACE(interval.count());
    std::atomic<int> runs = 0;
    auto manager = NewManager({New([&] { ++runs; }, interval)});
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(manager->Stop());  // waits for the run
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(manager->Stop());
    EXPECT_EQ(runs, 2);
  }
}

TEST(TaskManager, StartTwiceAndStopTwiceFailAndChangeNothing) {
  std::atomic<int> runs = 0;
  auto manager = NewManager({New([&] { ++runs; }, 0s)});
  struct Step {
    bool start;
    const char* error;  // nullptr: succeeds
  };
  const Step steps[] = {
      {false, "task manager: cannot be stopped as it is already not running"}, {true, nullptr},
      {true, "task manager: cannot be started as it is already running"},      {false, nullptr},
      {false, "task manager: cannot be stopped as it is already not running"},
  };
  for (const auto& s : steps) {
    auto r = s.start ? manager->Start() : manager->Stop();
    if (s.error == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), s.error);
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kWrongState));
    }
  }
  EXPECT_EQ(runs, 1) << "the refused start ran nothing";
}

TEST(TaskManager, StopWaitsForTheRunInProgress) {
  std::latch entered(1);
  std::atomic<bool> release = false, finished = false, stopped = false;
  auto manager = NewManager({New(
      [&] {
        entered.count_down();
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
      },
      1h)});
  ASSERT_TRUE(manager->Start());
  entered.wait();
  std::jthread stopper([&] {
    EXPECT_TRUE(manager->Stop());
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped) << "Stop returned while the handler was running";
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);
}

TEST(TaskManager, AnIntervalBeyondTheClocksRangeNeverTicks) {
  // Started well after the timer's epoch, so the first tick already lies past its range.
  const auto start = Timer::TimePoint{} + 1000h;
  for (auto interval : {base::Duration::max(), base::Duration::max() - 1000h + 1ns}) {
    SCOPED_TRACE(interval.count());
    auto timer = std::make_shared<FakeTimer>(start);
    std::atomic<int> runs = 0;
    auto manager = NewManager({New(
                                  [&] {
                                    if (++runs > 1) timer->GiveUp();
                                  },
                                  interval)},
                              timer);
    ASSERT_TRUE(manager->Start());
    timer->AwaitSleepers(1);
    timer->Advance(100000h);
    timer->AwaitSleepers(1);
    ASSERT_TRUE(manager->Stop());
    EXPECT_EQ(runs, 1) << "only the run at start";
  }
}

TEST(TaskManager, StopReachesAStoppableHandlerAndEndsItsRun) {
  std::latch entered(1);
  std::atomic<bool> saw_stop = false;
  auto manager = NewManager({NewStoppable(
      [&](std::stop_token stop) {
        entered.count_down();
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        saw_stop = cv.wait(lock, stop, [] { return false; }) || stop.stop_requested();
      },
      1h)});
  ASSERT_TRUE(manager->Start());
  entered.wait();
  ASSERT_TRUE(manager->Stop()) << "returns only once the run has ended";
  EXPECT_TRUE(saw_stop);
}

TEST(TaskManager, CombineKeepsOrder) {
  std::vector<int> order;
  auto tasks =
      Combine({{New([&] { order.push_back(1); }, 0s), New([&] { order.push_back(2); }, 0s)},
               {},
               {New([&] { order.push_back(3); }, 0s)}});
  for (const auto& t : tasks) t.handler();
  EXPECT_THAT(order, ElementsAreArray({1, 2, 3}));
}

TEST(TaskManagerConcurrency, StartStopWhileTasksRunOnRealTime) {
  std::atomic<int> runs = 0;
  std::atomic<bool> gate = true;
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(New([&] { ++runs; }, 1ms, [&] { return gate.load(); }));
  }
  tasks.push_back(New([&] { ++runs; }, 0s));
  auto manager = NewManager(std::move(tasks));
  std::jthread toggler([&](std::stop_token stop) {
    while (!stop.stop_requested()) gate = !gate;
  });
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(manager->Start());
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(manager->Stop());
  }
  EXPECT_GE(runs, 20) << "the run-once task alone runs at every start";
}

}  // namespace
}  // namespace brackenfold::task
