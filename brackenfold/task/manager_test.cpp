/*
 * Checks when the task manager runs its tasks, when it skips or drops runs, and what its start and
 * stop promise. Tests about ticks use simulated time moved by hand, so run counts and start times
 * can be compared exactly; tests about blocking or racing threads use the system environment.
 * Handlers run on the manager's threads, so they report through atomics, latches or a vector under
 * a mutex. Whatever a handler captures, and the environment, is declared before the manager and so
 * outlives it.
 */
#include "brackenfold/task/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"

namespace brackenfold::task {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
namespace log = base::log;

// Time moves only when the test moves it; each Advance returns once the task threads it woke wait
// again, so every step is deterministic.
class SimulatedTime {
 public:
  base::SimulatedEnvironment env{base::Time::Unix(0),
                                 base::SimulatedEnvironment::Advancing::kByHand};
  // Initialised from `env`, so it has to stay declared after it. Elapsed() counts from here, which
  // lets the expected start times be written as offsets from zero.
  const base::SteadyTime start = env.SteadyNow();
  base::Duration Elapsed() const { return env.SteadyNow() - start; }
};

TEST(TaskManager, SlowRunIsFollowedByOneRunAtOnceNotABurst) {
  struct Case {
    const char* name;
    std::vector<base::Duration> runs;    // how long each run takes
    std::vector<base::Duration> starts;  // when each run starts
  };
  // With ticks at 5, 10 and 15 min, a run lasting from 0 to 12 loses the ticks at 5 and 10, is
  // followed by one run at 12, and the cadence resumes at 15. Two 6 min runs lose one tick each:
  // the second starts at 6, the third at 12.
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
    SimulatedTime time;
    std::mutex mu;
    std::vector<base::Duration> starts;
    auto manager = NewManager({NewStoppable(
                                  [&](std::stop_token stop) {
                                    std::size_t i;
                                    {
                                      std::lock_guard lock(mu);
                                      // The number of starts so far is this run's index, which
                                      // selects its own length from `runs`.
                                      i = starts.size();
                                      starts.push_back(time.Elapsed());
                                    }
                                    // Sleeps after `mu` is released: the test loop takes `mu`
                                    // while a run may still be asleep, and only that loop moves
                                    // time, so sleeping under the lock would deadlock. Runs beyond
                                    // the table take no time.
                                    if (i < c.runs.size()) time.env.SleepFor(c.runs[i], stop);
                                  },
                                  5min)},
                              time.env);
    ASSERT_TRUE(manager->Start());
    for (;;) {
      time.env.Advance(1min);  // every run starts and ends on a whole minute
      std::lock_guard lock(mu);
      if (starts.size() >= c.starts.size()) break;
    }
    // Once Stop returns the task thread is done with `starts`, so the comparison below needs no
    // lock.
    ASSERT_TRUE(manager->Stop());
    EXPECT_THAT(starts, ElementsAreArray(c.starts));
  }
}

TEST(TaskManager, VotersGateEachRun) {
  SimulatedTime time;
  std::atomic<int> runs = 0;
  std::atomic<bool> ready = false;
  std::atomic<int> second_asked = 0;
  auto manager = NewManager({New([&] { ++runs; }, 1min, [&] { return ready.load(); },
                                 [&] { return ++second_asked, true; })},
                            time.env);
  ASSERT_TRUE(manager->Start());
  // Moves no time, but returns only when the task thread waits again, so the vote at start has
  // been taken before the counters are read.
  time.env.Advance(0s);
  EXPECT_EQ(runs, 0) << "the voter refused at start";
  EXPECT_EQ(second_asked, 0) << "voters are asked up to the first refusal";
  ready = true;
  // The first tick. The run refused at start is not made up for, so one run is expected here, not
  // two.
  time.env.Advance(1min);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(second_asked, 1);
  ASSERT_TRUE(manager->Stop());
}

TEST(TaskManager, CrashIsLoggedWithStackAndTheTaskKeepsItsTicks) {
  log::CapturingSink sink;
  SimulatedTime time;
  std::atomic<int> runs = 0;
  auto manager = NewManager({New(
                                 [&] {
                                   ++runs;
                                   throw std::runtime_error("boom");
                                 },
                                 1min),
                             New([] { throw 42; }, 0s)},
                            time.env);
  ASSERT_TRUE(manager->Start());
  time.env.Advance(3min);
  ASSERT_TRUE(manager->Stop());
  // The run at start and the ticks at 1, 2 and 3 min make four, though each of them threw.
  EXPECT_EQ(runs, 4);
  auto entries = sink.Entries();
  auto crashes = std::count_if(entries.begin(), entries.end(), [](const log::Entry& e) {
    return e.message == "task manager: panic occurred while running a task: boom" &&
           e.level == log::Level::kError && e.fields.size() == 1 && e.fields[0].key == "stack" &&
           !e.fields[0].value.empty();
  });
  EXPECT_EQ(crashes, 4);
  // An int carries no message, so the log gives its type instead. The zero interval means a single
  // run, hence a single entry.
  EXPECT_EQ(sink.Count("task manager: panic occurred while running a task: exception of type int"),
            1);
}

TEST(TaskManager, AThrowingClockEndsTheTicksNotTheProcess) {
  // Both clocks throw and Wait returns at once, so the task thread has no time to count its ticks
  // from. An exception leaving a thread's function would terminate the process, so the manager has
  // to catch this one too.
  struct BrokenClock final : base::Environment {
    base::Time Now() const override { throw std::runtime_error("no clock"); }
    base::SteadyTime SteadyNow() const override { throw std::runtime_error("no clock"); }

   protected:
    bool Wait(const std::shared_ptr<base::Condition::State>&, std::unique_lock<std::mutex>&,
              base::SteadyTime, const std::stop_token&, const std::function<bool()>&) override {
      return false;
    }
    void Notify(const std::shared_ptr<base::Condition::State>&) override {}
  } broken;
  log::CapturingSink sink;
  std::atomic<int> runs = 0;
  auto manager = NewManager({New([&] { ++runs; }, 1min)}, broken);
  ASSERT_TRUE(manager->Start());
  ASSERT_TRUE(manager->Stop());
  EXPECT_EQ(runs, 0);
  // One entry rather than a stream of them: the thread gives up after the first failure instead of
  // trying the clock again.
  EXPECT_EQ(sink.Count("task manager: panic occurred while running a task: no clock"), 1);
}

TEST(TaskManager, ZeroOrNegativeIntervalRunsOnceAtEveryStart) {
  for (auto interval : {base::Duration(0s), base::Duration(-1s)}) {
    SCOPED_TRACE(interval.count());
    std::atomic<int> runs = 0;
    auto env = base::NewSystemEnvironment();
    auto manager = NewManager({New([&] { ++runs; }, interval)}, *env);
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(manager->Stop());  // waits for the run
    EXPECT_EQ(runs, 1);
    // A restart gives the task a new run at start, so the count goes from 1 to 2 with no tick
    // involved.
    ASSERT_TRUE(manager->Start());
    ASSERT_TRUE(manager->Stop());
    EXPECT_EQ(runs, 2);
  }
}

TEST(TaskManager, StartTwiceAndStopTwiceFailAndChangeNothing) {
  std::atomic<int> runs = 0;
  auto env = base::NewSystemEnvironment();
  auto manager = NewManager({New([&] { ++runs; }, 0s)}, *env);
  struct Step {
    bool start;
    const char* error;  // nullptr: succeeds
  };
  // The steps share one manager, so order matters: each refused call follows the call that put the
  // manager into the state it is refused in.
  const Step steps[] = {
      {false, "task manager: cannot be stopped as it is already not running"}, {true, nullptr},
      {true, "task manager: cannot be started as it is already running"},      {false, nullptr},
      {false, "task manager: cannot be stopped as it is already not running"},
  };
  for (const auto& s : steps) {
    auto r = s.start ? manager->Start() : manager->Stop();
    if (s.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read
      // from a successful result.
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), s.error);
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kWrongState));
    }
  }
  // The accepted Stop has already waited for the run, so the count is final; a second set of
  // threads would have made it 2.
  EXPECT_EQ(runs, 1) << "the refused start ran nothing";
}

TEST(TaskManager, StopWaitsForTheRunInProgress) {
  std::latch entered(1);
  std::atomic<bool> release = false, finished = false, stopped = false;
  auto env = base::NewSystemEnvironment();
  auto manager = NewManager({New(
                                [&] {
                                  // A latch of one may be counted down only once. The one-hour
                                  // interval ensures that, as no second run comes within the test.
                                  entered.count_down();
                                  while (!release) std::this_thread::sleep_for(1ms);
                                  finished = true;
                                },
                                1h)},
                            *env);
  ASSERT_TRUE(manager->Start());
  entered.wait();
  // Stop blocks until the handler returns, so it needs its own thread while the test decides when
  // to let the handler go.
  std::jthread stopper([&] {
    EXPECT_TRUE(manager->Stop());
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped) << "Stop returned while the handler was running";
  // Must come before the join: the stopper waits for Stop, Stop for the handler, and the handler
  // for this flag.
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);
}

// The second interval is 1000h less 1 ns short of the maximum, so added to a steady time 1000h or
// more past the epoch it overflows. A tick wrapped into the past would make the task run again at
// once.
TEST(TaskManager, AnIntervalBeyondTheClocksRangeNeverTicks) {
  // Simulated time starts well after the clock's epoch, so the first tick lies past its range.
  for (auto interval : {base::Duration::max(), base::Duration::max() - 1000h + 1ns}) {
    SCOPED_TRACE(interval.count());
    SimulatedTime time;
    std::atomic<int> runs = 0;
    auto manager = NewManager({NewStoppable(
                                  [&](std::stop_token stop) {
                                    // A run that should not have come waits for the stop, so that
                                    // the test ends rather than hangs.
                                    if (++runs > 1)
                                      time.env.SleepUntil(base::SteadyTime::max(), stop);
                                  },
                                  interval)},
                              time.env);
    ASSERT_TRUE(manager->Start());
    time.env.Advance(100000h);
    ASSERT_TRUE(manager->Stop());
    EXPECT_EQ(runs, 1) << "only the run at start";
  }
}

TEST(TaskManager, StopReachesAStoppableHandlerAndEndsItsRun) {
  std::latch entered(1);
  std::atomic<bool> saw_stop = false;
  auto env = base::NewSystemEnvironment();
  auto manager = NewManager({NewStoppable(
                                [&](std::stop_token stop) {
                                  entered.count_down();
                                  std::mutex mu;
                                  std::condition_variable_any cv;
                                  std::unique_lock lock(mu);
                                  // Nobody notifies `cv` and the predicate stays false, so only
                                  // the stop request ends this wait. It then returns the
                                  // predicate's false, which is why the token is asked as well.
                                  saw_stop = cv.wait(lock, stop, [] { return false; }) ||
                                             stop.stop_requested();
                                },
                                1h)},
                            *env);
  ASSERT_TRUE(manager->Start());
  // Makes sure the stop request meets a handler that is already running.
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
  // Calls the handlers directly, without a manager, so the order seen is that of the list alone.
  // The empty list in the middle adds nothing.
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
  auto env = base::NewSystemEnvironment();
  auto manager = NewManager(std::move(tasks), *env);
  // Declared after the manager and the gate, so it is destroyed first: its destructor requests the
  // stop and joins before `gate` goes away.
  std::jthread toggler([&](std::stop_token stop) {
    while (!stop.stop_requested()) gate = !gate;
  });
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(manager->Start());
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(manager->Stop());
  }
  // Twenty rounds give at least 20 runs. The gated tasks add an unpredictable number, possibly
  // none, so only a lower bound holds.
  EXPECT_GE(runs, 20) << "the run-once task alone runs at every start";
}

}  // namespace
}  // namespace brackenfold::task
