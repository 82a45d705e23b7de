/*
 * Puts the system and the simulated environment through their waits on real threads and checks
 * what ends a wait: a stop, a deadline, a notification or moved time. The simulated tests start
 * threads through the environment and compare the steady time each thread saw with the time at the
 * start. Plain results that a thread writes are read only after its join, which orders the write
 * before the read.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time::Date(2024, 1, 10, 0, 0, 0, 0, Zone::UTC());

// Moved by hand and never moved here: only a stop can end its waits.
std::unique_ptr<Environment> Simulated() {
  return std::make_unique<SimulatedEnvironment>(kStart, SimulatedEnvironment::Advancing::kByHand);
}

TEST(EnvironmentConcurrency, EveryWaitEndsAtTheServiceStopOrTheCallersStop) {
  struct Case {
    const char* name;
    // A factory and not an environment: a requested stop stays requested, so each case needs a
    // fresh one.
    std::function<std::unique_ptr<Environment>()> make;
    bool serviceStop;
  };
  for (const auto& c : std::array{Case{"system, service stop", NewSystemEnvironment, true},
                                  Case{"system, caller's stop", NewSystemEnvironment, false},
                                  Case{"simulated, service stop", Simulated, true},
                                  Case{"simulated, caller's stop", Simulated, false}}) {
    SCOPED_TRACE(c.name);
    auto env = c.make();
    std::stop_source caller;
    std::mutex mu;
    Condition never(*env);
    // Each thread counts down just before its wait, so the stop comes when both are in it or about
    // to enter it; it must end the wait either way.
    std::latch waiting(2);
    // Both begin true, so that a false below can only come from a wait's own result.
    std::atomic<bool> slept{true}, woken{true};
    auto sleeper = env->StartThread([&](std::stop_token) {
      waiting.count_down();
      slept = env->SleepFor(24h, caller.get_token());
    });
    auto waiter = env->StartThread([&](std::stop_token) {
      std::unique_lock lock(mu);
      waiting.count_down();
      woken = never.Wait(lock, caller.get_token(), [] { return false; });
    });
    waiting.wait();
    // The waits are given the caller's token alone, yet the service stop has to reach them too.
    // The cast makes both branches void, as the conditional operator needs.
    c.serviceStop ? env->Stop().Request() : (void)caller.request_stop();
    sleeper.join();
    waiter.join();
    EXPECT_FALSE(slept);
    EXPECT_FALSE(woken);
    // A stop already requested ends the next wait before it begins.
    EXPECT_FALSE(env->SleepFor(1h, caller.get_token()));
  }
}

TEST(Environment, SystemWaitsEndAtTheirDeadline) {
  auto env = NewSystemEnvironment();
  const auto deadline = DeadlineAfter(env->SteadyNow(), 1ms);
  // The empty token can never report a stop, so the wait has to run to its deadline, which it
  // tells by returning true.
  EXPECT_TRUE(env->SleepUntil(deadline, {}));
  EXPECT_GE(env->SteadyNow(), deadline);

  std::mutex mu;
  Condition cond(*env);
  std::unique_lock lock(mu);
  // The result is the predicate's: false once 1 ms has run out, and true at once below, where it
  // already holds. This clock is real, so waiting there would take the full hour.
  EXPECT_FALSE(cond.WaitFor(lock, 1ms, {}, [] { return false; }));
  EXPECT_TRUE(cond.WaitFor(lock, 1h, {}, [] { return true; }));
}

TEST(Environment, ADeadlineBeyondTheClocksRangeStopsAtItsEnd) {
  const auto now = SteadyTime(1h);
  EXPECT_EQ(DeadlineAfter(now, 1min), SteadyTime(61min));
  // One hour plus the largest duration would overflow the clock's count; the sum is held at the
  // end of the range instead, and likewise at the lower end below.
  EXPECT_EQ(DeadlineAfter(now, Duration::max()), SteadyTime::max());
  EXPECT_EQ(DeadlineAfter(SteadyTime(-1h), Duration::min()), SteadyTime::min());
}

TEST(SimulatedEnvironmentConcurrency, TimeMovesOnlyWhenEveryCountedThreadWaits) {
  SimulatedEnvironment env(kStart);
  const auto start = env.SteadyNow();
  std::latch go(1);
  SteadyTime shortWoke, longWoke;
  auto busy = env.StartThread([&](std::stop_token st) {
    go.wait();  // busy outside the environment: time stands still
    // Time cannot move before this sleep begins, so both sleeps count from the start and end at 1
    // h and 2 h. Had time run ahead during the latch, this one would end at 3 h.
    env.SleepFor(2h, st);
    longWoke = env.SteadyNow();
  });
  auto sleeper = env.StartThread([&](std::stop_token st) {
    env.SleepFor(1h, st);
    shortWoke = env.SteadyNow();
  });
  // The sleeper may be in its wait already, but the thread at the latch still counts as running.
  EXPECT_EQ(env.SteadyNow(), start);
  go.count_down();
  sleeper.join();
  busy.join();
  EXPECT_EQ(shortWoke, start + 1h);
  EXPECT_EQ(longWoke, start + 2h);
  EXPECT_EQ(env.Now(), kStart.Add(2h));
}

TEST(SimulatedEnvironmentConcurrency, ANotifiedThreadRunsBeforeTimeMoves) {
  SimulatedEnvironment env(kStart);
  const auto start = env.SteadyNow();
  std::mutex mu;
  Condition cond(env);
  bool item = false;
  bool got = false;
  SteadyTime gotAt;
  // Without the hold, the consumer could wait alone before the producer exists, and time would
  // jump to its deadline at once.
  std::optional<SimulatedEnvironment::Hold> hold(env);
  auto consumer = env.StartThread([&](std::stop_token st) {
    std::unique_lock lock(mu);
    got = cond.WaitFor(lock, 10min, st, [&] { return item; });
    gotAt = env.SteadyNow();
  });
  auto producer = env.StartThread([&](std::stop_token st) {
    env.SleepFor(5min, st);
    {
      // The flag changes under the mutex the consumer tests it with, so the notification cannot
      // fall between that test and the start of the wait.
      std::lock_guard lock(mu);
      item = true;
    }
    cond.NotifyAll();
    // Had the consumer counted as waiting until it woke, this sleep would let time jump to its
    // deadline first.
    env.SleepFor(1h, st);
  });
  // Both threads exist now, so time may move once both wait.
  hold.reset();
  consumer.join();
  producer.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(gotAt, start + 5min);
}

TEST(SimulatedEnvironmentConcurrency, ByHandTimeStopsAtEachDeadlineUntilTheWokenSettle) {
  SimulatedEnvironment env(kStart, SimulatedEnvironment::Advancing::kByHand);
  std::atomic<int> ticks{0};
  auto ticking = env.StartThread([&](std::stop_token st) {
    Ticker ticker(env, 1min);
    while (ticker.Next(st)) ++ticks;
  });
  // One call crosses ten deadlines, at 1 to 10 min. Time has to pause at each, because a ticker
  // that is overtaken loses ticks.
  env.Advance(10min + 30s);
  EXPECT_EQ(ticks, 10);
  EXPECT_EQ(env.Now(), kStart.Add(10min + 30s));
  // Lands exactly on 11 min: a deadline that is just reached counts as passed.
  env.Advance(30s);
  EXPECT_EQ(ticks, 11);
  // Nobody moves time any more, so without the stop Next would go on waiting and the loop would
  // not end.
  env.Stop().Request();
}

TEST(Ticker, ATickThatFellDuringARunIsTakenAtOnceAndTheLaterOnesAreLost) {
  SimulatedEnvironment env(kStart);
  const auto start = env.SteadyNow();
  std::vector<SteadyTime> runs;
  auto thread = env.StartThread([&](std::stop_token st) {
    Ticker ticker(env, 1min);
    // The second run starts at 1 min and sleeps 150 s, to 210 s. The tick after that is at 4 min
    // and not 4.5 min: ticks stay on the ticker's own grid.
    for (auto work : {0s, 150s, 0s, 0s}) {
      runs.push_back(env.SteadyNow());
      env.SleepFor(work, st);
      if (!ticker.Next(st)) return;
    }
  });
  thread.join();
  // The run at 1 min outlasts the ticks at 2 and 3 min: one run at 3.5 min, then 4 and 5 min.
  EXPECT_EQ(runs, (std::vector{start, start + 1min, start + 210s, start + 4min}));
  // The fourth run is followed by a Next as well, which waits until 5 min.
  EXPECT_EQ(env.SteadyNow(), start + 5min);
}

}  // namespace
}  // namespace base
