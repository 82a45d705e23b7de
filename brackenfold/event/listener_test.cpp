/*
 * Exercises the listener with a real bus: queue overflow, crashing processors, payload types,
 * simulated time, restart, and stopping with work pending. Processors run on worker threads, so
 * the tests steer them with latches and collect results under a lock instead of relying on timing.
 * Whatever a processor captures by reference is declared before the listener, whose destructor
 * joins the workers before those objects go away.
 */
#include "brackenfold/event/listener.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/environment.h"

namespace brackenfold::event {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
namespace log = base::log;

// Records the classes a handler processed and lets a test wait for a count.
class Seen {
 public:
  // Called from worker threads, in some tests from several at once.
  void Add(const std::string& cls) {
    std::lock_guard lock(mu_);
    classes_.push_back(cls);
    cv_.notify_all();
  }
  // Waits up to ten seconds for at least n entries and returns a copy taken under the lock. On a
  // timeout it records a failure and returns what has arrived, so the caller still gets to compare
  // it. The copy may hold more than n entries.
  std::vector<std::string> AwaitCount(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return classes_.size() >= n; }));
    return classes_;
  }

 private:
  // Guards classes_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> classes_;
};

// The processor is held on "first" while eleven more events are published. Ten of them fill the
// buffer and the eleventh finds no room.
TEST(EventListener, BusyHandlerLosesTheEleventhEventWithAWarning) {
  log::CapturingSink sink;
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  Seen seen;
  // Opens once the worker has taken "first" off the queue. Publishing earlier could leave "first"
  // in one of the ten places, and event 10 would be dropped too.
  std::latch busy(1);
  std::latch release(1);
  auto listener = NewListener(base::testing::SystemEnvironment(), bus,
                              {NewHandler(
                                  "max_guard_config_handler",
                                  [&](const Event& e) {
                                    if (e.Class() == "first") {
                                      busy.count_down();
                                      release.wait();
                                    }
                                    seen.Add(e.Class());
                                  },
                                  10)});
  ASSERT_TRUE(listener->Start());
  bus->Publish(New("config", "first"));
  busy.wait();
  std::vector<std::string> queued;
  for (int i = 1; i <= 11; ++i) {
    bus->Publish(New("config", std::to_string(i)));
    // Only 1 to 10 are expected to survive; 11 is published but left out of the list.
    if (i <= 10) queued.push_back(std::to_string(i));
  }
  release.count_down();
  // Eleven in all: "first" and the ten queued events.
  auto classes = seen.AwaitCount(11);
  ASSERT_TRUE(listener->Stop());
  queued.insert(queued.begin(), "first");
  EXPECT_THAT(classes, ElementsAreArray(queued)) << "one at a time, in arrival order";
  // A single warning shows that nothing but event 11 was dropped.
  EXPECT_EQ(sink.Count("event manager: event subscriber ID "), 1);
  EXPECT_TRUE(
      sink.Has("event manager: event subscriber ID max_guard_config_handler is busy, an "
               "event for domain config and class 11 was dropped",
               log::Level::kWarning));
  EXPECT_TRUE(
      sink.Has("event listener: started listening for events with subscriber ID "
               "max_guard_config_handler",
               log::Level::kInfo));
}

TEST(EventListener, CrashIsLoggedAndTheWorkerGoesOn) {
  log::CapturingSink sink;
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  Seen seen;
  auto listener = NewListener(base::testing::SystemEnvironment(), bus,
                              {NewHandler(
                                  "h",
                                  [&](const Event& e) {
                                    // Recorded before the throw, so the crashing event counts
                                    // towards the two awaited below.
                                    seen.Add(e.Class());
                                    if (e.Class() == "bad") {
                                      throw std::runtime_error("nil payload");
                                    }
                                  },
                                  10)});
  ASSERT_TRUE(listener->Start());
  bus->Publish(New("schedule", "bad"));
  bus->Publish(New("schedule", "good"));
  // One worker handles both events in turn, so by the time "good" is recorded the crash of "bad"
  // has already been logged.
  seen.AwaitCount(2);
  ASSERT_TRUE(listener->Stop());
  auto entries = sink.Entries();
  auto crash = std::find_if(entries.begin(), entries.end(), [](const log::Entry& e) {
    return e.message == "event listener: panic occurred while processing the event: nil payload";
  });
  // Asserted, as the lines below dereference the iterator.
  ASSERT_NE(crash, entries.end());
  EXPECT_EQ(crash->level, log::Level::kError);
  ASSERT_EQ(crash->fields.size(), 3u);
  EXPECT_EQ(crash->fields[0].key, "stack");
  // The text of a stack varies between builds and platforms, so only its presence is checked.
  EXPECT_FALSE(crash->fields[0].value.empty());
  EXPECT_EQ(crash->fields[1].key, "domain");
  EXPECT_EQ(crash->fields[1].value, "schedule");
  EXPECT_EQ(crash->fields[2].key, "class");
  EXPECT_EQ(crash->fields[2].value, "bad");
}

// The filter looks at the domain alone, so all three events reach the processor. The string "7"
// reads as null and gives "none", the int 7 gives "7", and the event without payload gives "none"
// again.
TEST(EventListener, HandlerGivenAnotherPayloadTypeSeesNoMatch) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  Seen seen;
  auto listener = NewListener(base::testing::SystemEnvironment(), bus,
                              {NewHandler("h",
                                          [&](const Event& e) {
                                            auto n = e.PayloadAs<int>();
                                            seen.Add(n ? std::to_string(*n) : "none");
                                          },
                                          10, {WaitForDomain("d")})});
  ASSERT_TRUE(listener->Start());
  bus->Publish(NewWithPayload("d", "c", std::string("7")));
  bus->Publish(NewWithPayload("d", "c", 7));
  bus->Publish(New("d", "c"));
  EXPECT_THAT(seen.AwaitCount(3), ElementsAreArray({"none", "7", "none"}));
  ASSERT_TRUE(listener->Stop());
}

// The workers are the environment's: a simulated one moves its time only once each handler has
// finished what it was given, also what one handler publishes for another.
TEST(EventListener, ASimulatedEnvironmentWaitsForTheHandlersBeforeItMovesTime) {
  // The clock starts at 0 and moves only through Advance, so the times noted below are exact.
  base::SimulatedEnvironment env(base::Time::Unix(0),
                                 base::SimulatedEnvironment::Advancing::kByHand);
  auto bus = NewManager(env, 10);
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  // Runs on the workers of both handlers, hence the lock around the list.
  const auto note = [&](const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{} at {}", e.Class(), env.Now().Unix()));
  };
  auto listener = NewListener(env, bus,
                              {NewHandler("a",
                                          [&](const Event& e) {
                                            note(e);
                                            // Handler a sleeps a minute of simulated time and then
                                            // publishes for handler b, and does so only if the
                                            // sleep reports success.
                                            if (env.SleepFor(1min, {})) bus->Publish(New("d", "b"));
                                          },
                                          10, {WaitForClass("a")}),
                               NewHandler("b", note, 10, {WaitForClass("b")})});
  {
    base::SimulatedEnvironment::Hold hold(env);
    ASSERT_TRUE(listener->Start());
  }
  bus->Publish(New("d", "a"));
  // Lets handler a take its event and begin its sleep while the clock still shows 0, so that the
  // sleep ends at 60.
  env.Advance(0s);
  // Goes past the end of the sleep on purpose. Handler b notes 60 and not 120, which shows that
  // the clock stood still at 60 until b had finished the event a published there.
  env.Advance(2min);
  {
    // The workers are still running here, so the list is read under its lock.
    std::lock_guard lock(mu);
    EXPECT_THAT(seen, ElementsAreArray({"a at 0", "b at 60"}));
  }
  env.Stop().Request();  // a handler still asleep would hold the listener's stop
  ASSERT_TRUE(listener->Stop());
}

TEST(EventListener, StartTwiceAndStopTwiceFailAndChangeNothing) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  auto listener = NewListener(base::testing::SystemEnvironment(), bus,
                              {NewHandler(
                                  "h", [](const Event&) {}, 10)});
  // One call in a sequence on the same listener; a null error means that it must succeed.
  struct Step {
    bool start;
    const char* error;
  };
  // The order carries the proof: the stop after the refused second start succeeds, so that refusal
  // left the listener running.
  const Step steps[] = {{false, "listener: already stopped"},
                        {true, nullptr},
                        {true, "listener: already started"},
                        {false, nullptr},
                        {false, "listener: already stopped"}};
  for (const auto& s : steps) {
    auto r = s.start ? listener->Start() : listener->Stop();
    if (s.error == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), s.error);
    }
  }
}

TEST(EventListener, RestartSubscribesAgainAndMissesEventsPublishedWhileStopped) {
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  Seen seen;
  auto listener = NewListener(
      base::testing::SystemEnvironment(), bus,
      {NewHandler(
           "a", [&](const Event& e) { seen.Add(fmt::format("a:{}", e.Class())); }, 10),
       NewHandler("b", [&](const Event& e) { seen.Add(fmt::format("b:{}", e.Class())); }, 10,
                  {WaitForClass("2")})});
  ASSERT_TRUE(listener->Start());
  bus->Publish(New("d", "1"));
  // Waits before stopping, as Stop would drop the event if it were still queued.
  seen.AwaitCount(1);
  ASSERT_TRUE(listener->Stop());
  // Handler a has no filter, so if this event were kept for it, "a:while stopped" would turn up in
  // the result.
  bus->Publish(New("d", "while stopped"));
  ASSERT_TRUE(listener->Start());
  bus->Publish(New("d", "2"));
  // Three in total: "a:1" from the first run, then event 2 once from each handler.
  auto classes = seen.AwaitCount(3);
  ASSERT_TRUE(listener->Stop());
  // The two workers handle event 2 in parallel and may record it in either order. "a:1" was
  // recorded before the restart and keeps its place; only the rest is sorted.
  std::sort(classes.begin() + 1, classes.end());
  EXPECT_THAT(classes, ElementsAreArray({"a:1", "a:2", "b:2"}));
}

// The bus, telling when a subscription ends: the listener's Stop has asked its workers to end by
// then.
class UnsubscribeSignallingBus final : public Manager {
 public:
  void Publish(const Event& event) override { bus_->Publish(event); }
  Channel Subscribe(const std::string& id, std::size_t buffer,
                    std::vector<Filter> filters) override {
    return bus_->Subscribe(id, buffer, std::move(filters));
  }
  // Forwards first and signals afterwards, so whoever waits on the latch knows that the
  // subscription is really gone.
  void Unsubscribe(const std::string& id) override {
    bus_->Unsubscribe(id);
    unsubscribed.count_down();
  }
  Waiter WaitFor(base::Duration timeout, std::vector<Filter> filters) override {
    return bus_->WaitFor(timeout, std::move(filters));
  }
  // Counts a single Unsubscribe, and a latch must not be counted below zero, so this bus serves
  // one handler and one stop.
  std::latch unsubscribed{1};

 private:
  std::shared_ptr<Manager> bus_ = NewManager(base::testing::SystemEnvironment(), 10);
};

// Three events are published and the processor holds the first until the subscription has ended.
// By then its worker has been asked to stop, so it finishes that event and leaves the other two.
TEST(EventListener, StopLetsTheEventInHandFinishAndDropsTheQueue) {
  auto bus = std::make_shared<UnsubscribeSignallingBus>();
  std::latch busy(1);
  std::atomic<int> done = 0;
  auto listener = NewListener(base::testing::SystemEnvironment(), bus,
                              {NewHandler(
                                  "h",
                                  [&](const Event&) {
                                    busy.count_down();
                                    // Can end only because Stop unsubscribes before it joins;
                                    // joining first would leave the worker and Stop waiting for
                                    // each other.
                                    bus->unsubscribed.wait();
                                    ++done;
                                  },
                                  10)});
  ASSERT_TRUE(listener->Start());
  for (int i = 0; i < 3; ++i) bus->Publish(New("d", "c"));
  // Makes sure an event is in hand; otherwise Stop could come before the worker had taken one, and
  // the count would be 0.
  busy.wait();
  EXPECT_TRUE(listener->Stop());
  // Stop has joined the worker, so the count is final.
  EXPECT_EQ(done, 1);
}

// Starts and stops the listener twenty times while two threads publish without pause and the
// processors publish too, so that subscribing, delivering and unsubscribing overlap.
TEST(EventListenerConcurrency, StartStopWhilePublishing) {
  log::CapturingSink sink;
  auto bus = NewManager(base::testing::SystemEnvironment(), 10);
  std::atomic<int> processed = 0;
  std::vector<Handler> handlers;
  for (int i = 0; i < 4; ++i) {
    handlers.push_back(NewHandler(fmt::format("h{}", i),
                                  [&](const Event& e) {
                                    if (e.PayloadAs<int>()) ++processed;
                                    // Publishes from inside a processor. The domain "inner" passes
                                    // none of the handlers' filters, so these events do not set
                                    // off further ones.
                                    bus->Publish(New("inner", "from handler"));
                                  },
                                  10, {WaitForDomain("outer")}));
  }
  auto listener = NewListener(base::testing::SystemEnvironment(), bus, std::move(handlers));
  std::atomic<bool> stop = false;
  std::vector<std::jthread> publishers;
  for (int p = 0; p < 2; ++p) {
    // The number p is copied, as the loop variable is gone before the thread ends; everything else
    // is shared by reference.
    publishers.emplace_back([&, p] {
      while (!stop) bus->Publish(NewWithPayload("outer", "c", p));
    });
  }
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(listener->Start());
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(listener->Stop());
  }
  stop = true;
  // Joins the publishers, which leave their loops once the flag is set.
  publishers.clear();
  // How many events get through depends on scheduling, so the test asks only for some progress.
  EXPECT_GT(processed, 0);
}

}  // namespace
}  // namespace brackenfold::event
