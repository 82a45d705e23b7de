/*
 * Checks the state holder from both sides: what the getters return and what reaches a subscriber's
 * queue. Setters announce before they return, so the single-threaded tests can pop the change at
 * once. The WaitFor tests cover a state that already holds, one that arrives from another thread,
 * and a service stop.
 */
#include "brackenfold/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/testing/environment.h"

namespace brackenfold::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace log = base::log;

TEST(Lifecycle, SettersGettersAndAnnouncements) {
  Lifecycle states(base::testing::SystemEnvironment());
  auto changes = states.Subscribe("ui", 10);
  struct Step {
    const char* type;
    const char* state;
    bool announced;
  };
  // The two rows marked false repeat the value just set, so they must leave the queue empty.
  const Step steps[] = {
      {"APP_STATE", "STARTING", true},       {"APP_STATE", "STARTING", false},
      {"CONN_STATE", "CONNECTED", true},     {"CONFIG_STATE", "CONFIGURED", true},
      {"AUTH_STATE", "AUTHENTICATED", true}, {"AUTH_STATE", "AUTHENTICATED", false},
      {"APP_STATE", "TERMINATING", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.type) + " " + s.state);
    const std::string type = s.type;
    if (type == kAppState) states.SetAppState(s.state, {{"reason", "test"}});
    if (type == kConnState) states.SetConnectionState(s.state);
    if (type == kConfigState) states.SetConfigState(s.state);
    if (type == kAuthState) states.SetAuthState(s.state);
    EXPECT_EQ(states.GetState(type), s.state);
    // One pop per step keeps the queue empty between steps, so a change found here belongs to this
    // step.
    auto e = changes->TryPop();
    ASSERT_EQ(e.has_value(), s.announced);
    if (!e) continue;
    EXPECT_EQ(e->type, type);
    EXPECT_EQ(e->state, s.state);
    EXPECT_EQ(e->params.empty(), type != kAppState) << "only application states carry params";
  }
  EXPECT_EQ(states.GetState("NO_STATE"), "");
  EXPECT_EQ(states.AppState(), "TERMINATING");
  EXPECT_EQ(states.ConnectionState(), "CONNECTED");
  EXPECT_EQ(states.ConfigState(), "CONFIGURED");
  EXPECT_EQ(states.AuthState(), "AUTHENTICATED");
  auto json = base::json::Write(states.GetAllStates());
  ASSERT_TRUE(json);
  // The two error fields are written even though they are empty, and the keys come in the order of
  // the field table.
  EXPECT_EQ(*json, R"({"app":"TERMINATING","connection":"CONNECTED","config":"CONFIGURED",)"
                   R"("auth":"AUTHENTICATED","last_error_text":"","last_error_code":""})");
}

TEST(Lifecycle, FullQueueDropsTheChangeWithAWarning) {
  log::CapturingSink sink;
  Lifecycle states(base::testing::SystemEnvironment());
  auto changes = states.Subscribe("slow", 1);
  // The second call asks for 5 places but gets the existing queue of one, which the drop below
  // relies on.
  EXPECT_EQ(states.Subscribe("slow", 5), changes) << "the same queue for the same id";
  states.SetConnectionState("CONNECTING");
  // CONNECTING still fills the single place, so this change is lost to the subscriber.
  states.SetConnectionState("CONNECTED");
  EXPECT_TRUE(
      sink.Has("lifecycle: state event listener for ID slow is busy, state change event "
               "CONN_STATE for CONNECTED was dropped",
               log::Level::kWarning));
  EXPECT_EQ(changes->TryPop()->state, "CONNECTING");
  states.Unsubscribe("slow");
  // This is a real change, so the empty queue below shows that the subscription is gone, not that
  // nothing was announced.
  states.SetConnectionState("DISCONNECTED");
  EXPECT_FALSE(changes->TryPop());
  EXPECT_FALSE(changes->Closed());
}

TEST(Lifecycle, WaitForReturnsAtOnceWhenTheStateHolds) {
  Lifecycle states(base::testing::SystemEnvironment());
  states.SetAuthState("AUTHENTICATED");
  // A wait would block here until the ctest time-out; one that subscribed under the id before
  // seeing the state would take this queue over and drop it on its way out.
  auto mine = states.Subscribe("w", 5);
  states.WaitFor("w", kAuthState, "AUTHENTICATED");
  // If "w" is still subscribed, this change lands in its queue; that is how the test sees that
  // WaitFor left the subscription alone.
  states.SetConnectionState("CONNECTED");
  auto change = mine->TryPop();
  ASSERT_TRUE(change) << "WaitFor subscribed under the id although the state held";
  EXPECT_EQ(change->state, "CONNECTED");
}

TEST(Lifecycle, WaitForBlocksUntilThatTypeTakesThatValue) {
  Lifecycle states(base::testing::SystemEnvironment());
  std::atomic<bool> returned = false;
  std::jthread waiter([&] {
    states.WaitFor("w", kConnState, "CONNECTED");
    returned = true;
  });
  // Whether these come before or after the waiter subscribes, none of them may release it.
  states.SetAppState("CONNECTED", {});
  // The first change has the right value but the wrong type, and this one the right type but the
  // wrong value. Matching on one of the two alone would release the waiter.
  states.SetConnectionState("CONNECTING");
  // Gives a wrongly released waiter time to set the flag before it is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned) << "another type or another value";
  states.SetConnectionState("CONNECTED");
  // The flag is set after WaitFor returns, so the thread must be joined before it is read.
  waiter.join();
  EXPECT_TRUE(returned);
}

// A state that never comes holds no stop: the wait ends when the service stops, whether the stop
// comes before or during it.
TEST(Lifecycle, WaitForEndsAtTheServiceStop) {
  // The test stops its environment, so it makes its own and leaves the one the other tests use
  // running.
  const auto env = base::NewSystemEnvironment();
  Lifecycle states(*env);
  std::jthread stopper([&] { env->Stop().Request(); });
  EXPECT_FALSE(states.WaitFor("w", kConnState, "CONNECTED"));
  stopper.join();
  // After the join the stop has certainly been requested, so this call covers a wait that begins
  // after it.
  EXPECT_FALSE(states.WaitFor("w", kConnState, "CONNECTED"));
}

}  // namespace
}  // namespace brackenfold::lifecycle
