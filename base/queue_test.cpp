#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Long enough that a blocked call has surely started waiting; the tests never wait for it to
// run out.
constexpr auto kSettle = 20ms;

Environment& Env() {
  static const auto env = NewSystemEnvironment();
  return *env;
}

// The service's stop ends the waits that have a time-out at once, whatever is left of it; the
// waits without one are another thread's to end.
TEST(Queue, TheServiceStopEndsTheTimedWaits) {
  const auto env = NewSystemEnvironment();
  BoundedQueue<int> full(*env, 1), empty(*env, 1);
  ASSERT_TRUE(full.TryPush(1));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(kSettle);
    env->Stop().Request();
  });
  EXPECT_FALSE(full.PushFor(2, 1h));
  stopper.join();
  EXPECT_EQ(empty.PopFor(1h), std::nullopt);
  EXPECT_EQ(empty.PopUntil(env->SteadyNow() + 1h), std::nullopt);
  // What is there is still handed out.
  EXPECT_EQ(full.PopFor(1h), 1);
  ASSERT_TRUE(empty.TryPush(3));
  EXPECT_EQ(empty.Pop(), 3);
}

TEST(Queue, HoldsUpToItsCapacityInOrder) {
  BoundedQueue<int> q(Env(), 2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.PopFor(1ms), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(Queue, TimedCallsRunOutOnlyWhenNothingMoves) {
  BoundedQueue<int> q(Env(), 1);
  ASSERT_TRUE(q.TryPush(1));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.PushFor(2, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(q.Size(), 1u);

  // Room made while a pusher waits lets it in.
  std::jthread popper([&] {
    std::this_thread::sleep_for(kSettle);
    q.TryPop();
  });
  EXPECT_TRUE(q.PushFor(2, 10s));
  popper.join();
  EXPECT_EQ(q.TryPop(), 2);

  EXPECT_EQ(q.PopFor(10ms), std::nullopt);
  std::jthread pusher([&] {
    std::this_thread::sleep_for(kSettle);
    q.TryPush(7);
  });
  EXPECT_EQ(q.PopFor(10s), 7);
}

TEST(Queue, StopTokenEndsABlockedCall) {
  BoundedQueue<int> q(Env(), 1);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(kSettle);
    stop.request_stop();
  });
  EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt);
  stopper.join();
  // A requested stop also refuses a value that is there.
  ASSERT_TRUE(q.TryPush(1));
  EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt);
  EXPECT_FALSE(q.Push(2, stop.get_token()));
  EXPECT_EQ(q.Pop(), 1);
}

TEST(Queue, ATakerTakesTheFirstValueOrLeavesItFirst) {
  BoundedQueue<int> q(Env(), 2);
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  int seen = 0;
  EXPECT_FALSE(q.PopWith({}, [&](int& v) {
    seen = v;
    return false;
  }));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(q.Size(), 2u);
  int taken = 0;
  EXPECT_TRUE(q.PopWith({}, [&](int& v) {
    taken = v;
    return true;
  }));
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(q.Pop(), 2);
  q.Close();
  EXPECT_FALSE(q.PopWith({}, [](int&) { return true; }));
}

TEST(Queue, CloseWakesEveryWaiterAndDrains) {
  BoundedQueue<int> full(Env(), 1), empty(Env(), 1);
  ASSERT_TRUE(full.TryPush(1));
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!full.Push(9)) ++woken;
    });
    waiters.emplace_back([&] {
      if (!full.PushFor(9, 10s)) ++woken;
    });
    waiters.emplace_back([&] {
      if (!empty.Pop()) ++woken;
    });
    waiters.emplace_back([&] {
      if (!empty.PopFor(10s)) ++woken;
    });
  }
  std::this_thread::sleep_for(kSettle);
  full.Close();
  empty.Close();
  waiters.clear();  // joins
  EXPECT_EQ(woken, 12);
  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.TryPush(2));
  // What was in before the close is still handed out, then nothing.
  EXPECT_EQ(full.Pop(), 1);
  EXPECT_EQ(full.Pop(), std::nullopt);
  EXPECT_EQ(full.PopFor(10s), std::nullopt);
}

TEST(QueueConcurrency, EveryValueArrivesExactlyOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  BoundedQueue<int> q(Env(), 3);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::stop_source stop;
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      // Mix the waiting kinds, as the system's consumers do.
      while (true) {
        std::optional<int> v = c % 2 == 0 ? q.Pop(stop.get_token()) : q.PopFor(1s);
        if (!v) {
          if (q.Closed()) return;
          continue;
        }
        ++seen[*v];
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          if (p % 2 == 0) {
            ASSERT_TRUE(q.Push(v));
          } else {
            while (!q.PushFor(v, 1ms)) {
            }
          }
        }
      });
    }
  }
  q.Close();
  consumers.clear();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
}

}  // namespace
}  // namespace base
