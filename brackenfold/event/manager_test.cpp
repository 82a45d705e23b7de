/*
 * Exercises the bus through its public interface, first with plain subscriptions, then with
 * one-off waits, and last with both under many threads. Publish fills queues before it returns, so
 * the single-threaded tests can check sizes and contents straight after it. Tests that expect
 * drops capture the log, both to check the warning and to keep it off the console. Wait tests use
 * long time-outs where an event or a stop must end the wait, and short ones where the time-out
 * itself must.
 */
#include "brackenfold/event/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/testing/environment.h"

namespace brackenfold::event {
namespace {

using namespace std::chrono_literals;
namespace log = base::log;

const char* const kBusy = "event manager: event subscriber ID ";

// The config event passes the domain filter of "both" but fails its class filter, since
// "configuration_change" is not "other". That leaves sizes 2, 1 and 0.
TEST(EventManager, DeliversToEverySubscriptionWhoseFiltersAllAccept) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  auto all = bus->Subscribe("all", 10);
  auto config = bus->Subscribe("config", 10, {WaitForDomain("config")});
  auto both = bus->Subscribe("both", 10, {WaitForDomain("config"), WaitForClass("other")});
  bus->Publish(New("schedule", "schedule_update"));
  bus->Publish(New("config", "configuration_change"));
  EXPECT_EQ(all->Size(), 2u);
  EXPECT_EQ(config->Size(), 1u);
  EXPECT_EQ(both->Size(), 0u);
  EXPECT_EQ(config->TryPop()->Class(), "configuration_change");
}

TEST(EventManager, FullQueueDropsWithWarningAndKeepsTheRest) {
  log::CapturingSink sink;
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  auto ch = bus->Subscribe("slow_handler", 10);
  // Classes "0" to "9" fill the ten places, so the eleventh event, class "10", is the one lost. A
  // full queue drops the newcomer and not its oldest entry.
  for (int i = 0; i < 11; ++i) bus->Publish(New("device_manager", std::to_string(i)));
  EXPECT_EQ(ch->Size(), 10u);
  EXPECT_TRUE(
      sink.Has("event manager: event subscriber ID slow_handler is busy, an event for "
               "domain device_manager and class 10 was dropped",
               log::Level::kWarning));
  EXPECT_EQ(sink.Count(kBusy), 1);
  EXPECT_EQ(ch->TryPop()->Class(), "0");
}

TEST(EventManager, SubscribingTwiceGivesTheSameQueueAndKeepsTheFirstFilters) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  auto first = bus->Subscribe("id", 10, {WaitForDomain("config")});
  // Both the smaller buffer and the other filter must have no effect: "x" is rejected by the first
  // filter, and the capacity stays 10.
  auto second = bus->Subscribe("id", 1, {WaitForDomain("schedule")});
  EXPECT_EQ(first, second);
  bus->Publish(New("schedule", "x"));
  bus->Publish(New("config", "y"));
  ASSERT_EQ(first->Size(), 1u);
  EXPECT_EQ(first->TryPop()->Domain(), "config");
  EXPECT_EQ(first->Capacity(), 10u);
}

TEST(EventManager, UnsubscribeStopsDeliveryAndLeavesQueuedEvents) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  auto ch = bus->Subscribe("id", 10);
  bus->Publish(New("d", "kept"));
  bus->Unsubscribe("id");
  // Removing an unknown id must neither fail nor disturb the others.
  bus->Unsubscribe("never subscribed");
  bus->Publish(New("d", "lost"));
  ASSERT_EQ(ch->Size(), 1u);
  EXPECT_EQ(ch->TryPop()->Class(), "kept");
  EXPECT_FALSE(ch->Closed());
}

TEST(EventManagerWaitFor, Answers) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  struct Case {
    const char* name;
    base::Duration timeout;
    std::vector<const char*> before_get;  // classes published between WaitFor and Get
    std::optional<std::string> answer;
  };
  // In the third case "other" is rejected and must not count as the answer, "state" is taken, and
  // "state2" would pass the filter but comes too late.
  const Case cases[] = {
      {"zero time-out gives no event at once", 0s, {}, std::nullopt},
      {"an event published after the call", 10s, {"state"}, "state"},
      {"the first accepted event", 10s, {"other", "state", "state2"}, "state"},
      {"only rejected events until the time-out", 20ms, {"other"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiter = bus->WaitFor(c.timeout, {Or({WaitForClass("state"), WaitForClass("state2")})});
    for (const char* cls : c.before_get) bus->Publish(New("device_manager", cls));
    auto start = std::chrono::steady_clock::now();
    auto e = waiter.Get();
    // Five seconds lies well between the 20 ms and 10 s time-outs, so a Get that sleeps through
    // its 10 s although an event is queued fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(e.has_value(), c.answer.has_value());
    if (e) {
      EXPECT_EQ(e->Class(), *c.answer);
    }
    // The first Get has dropped the queue, so this one returns without waiting.
    EXPECT_FALSE(waiter.Get()) << "one answer only";
  }
}

TEST(EventManagerWaitFor, SeesNothingPublishedAfterTheDeadline) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  auto waiter = bus->WaitFor(10ms, {WaitForClass("state")});
  // Sleeping past the 10 ms deadline makes Publish skip the subscription by its own clock reading,
  // so Get's last look finds an empty queue.
  std::this_thread::sleep_for(30ms);
  bus->Publish(New("device_manager", "state"));
  EXPECT_FALSE(waiter.Get());
}

TEST(EventManagerWaitFor, WakesOnAnEventFromAnotherThread) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  auto waiter = bus->WaitFor(10s, {WaitForClass("state")});
  std::jthread publisher([&] {
    // The pause makes it likely that Get is already blocked when the event comes. The result is
    // the same if it is not, since the event then waits in the queue.
    std::this_thread::sleep_for(10ms);
    bus->Publish(New("device_manager", "state"));
  });
  auto e = waiter.Get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Class(), "state");
}

TEST(EventManagerWaitFor, TakesOneEventSoAWaitingWaiterIsNeverBusy) {
  log::CapturingSink sink;
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  auto waiter = bus->WaitFor(10s);
  // 25 events are more than the 10 places. Without the rule of one answer, the eleventh would find
  // the queue full and log a warning.
  for (int i = 0; i < 25; ++i) bus->Publish(New("d", std::to_string(i)));
  EXPECT_EQ(sink.Count(kBusy), 0);
  EXPECT_EQ(waiter.Get()->Class(), "0");
}

TEST(EventManagerWaitFor, TheLargestTimeOutWaitsForTheEventOrTheStop) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  {
    // Adding the largest duration to the current time must not wrap round to a past deadline,
    // which would make Get return before the event.
    auto waiter = bus->WaitFor(base::Duration::max(), {WaitForClass("state")});
    std::jthread publisher([&] { bus->Publish(New("device_manager", "state")); });
    auto e = waiter.Get();
    ASSERT_TRUE(e) << "returned before the event";
    EXPECT_EQ(e->Class(), "state");
  }
  {
    auto waiter = bus->WaitFor(base::Duration::max());
    std::stop_source stop;
    // The request may come before or during the wait; a stop token stays requested, so either
    // order ends it.
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_FALSE(waiter.Get(stop.get_token()));
  }
}

TEST(EventManagerWaitFor, AStopEndsTheWaitAtOnce) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  // With an hour's time-out, only the stop can end this test in reasonable time.
  auto waiter = bus->WaitFor(1h);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(waiter.Get(stop.get_token()));
}

TEST(EventManagerWaitFor, WaiterMayOutliveTheBus) {
  // Waiter has no default constructor, so the optional lets it be declared outside the scope in
  // which the bus dies.
  std::optional<Waiter> waiter;
  {
    auto bus = NewManager(base::testing::SystemEnvironment(), 10);
    waiter.emplace(bus->WaitFor(10ms));
  }
  // The waiter still owns its queue, so the wait runs to its deadline; its callback then finds the
  // table gone and does nothing.
  EXPECT_FALSE(waiter->Get());
}

TEST(EventManagerConcurrency, PublishSubscribeAndWaitFromManyThreads) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  log::CapturingSink sink;  // drops are expected; keep them off the console
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0;
  std::vector<std::jthread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; !stop; ++i) {
        bus->Publish(NewWithPayload("d", std::to_string(i % 3), p));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      auto id = "sub" + std::to_string(i % 4);
      // Four ids are reused in turn, so entries keep appearing and vanishing while the publishers
      // walk the table.
      auto ch = bus->Subscribe(id, 2, {WaitForPayload(1)});
      while (ch->TryPop()) {
      }
      bus->Unsubscribe(id);
    }
  });
  threads.emplace_back([&] {
    // This bounded loop sets the length of the test: after 200 waits of at most about 1 ms each it
    // stops the other threads.
    for (int i = 0; i < 200; ++i) {
      if (bus->WaitFor(1ms, {WaitForClass("1")}).Get()) ++answered;
    }
    stop = true;
  });
  // Destroying the threads joins them, so the count is final when it is read below.
  threads.clear();
  // How many waits get an event depends on scheduling, so just one is required.
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace brackenfold::event
