/*
 * Keeps four named state texts and announces each real change to the subscribers' queues. The
 * setters all go through Set, which compares, stores and announces under the state lock, so queues
 * receive changes in the order they were made. WaitFor is built on the same parts: it looks at the
 * state, subscribes, looks again and then reads changes until the wanted one or the stop.
 */
#include "brackenfold/lifecycle/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace brackenfold::lifecycle {

// Casting const away is sound here because this overload runs on a non-const object.
State* Lifecycle::Slot(std::string_view type) {
  return const_cast<State*>(std::as_const(*this).Slot(type));
}

// The pointer leads into the object itself, so callers hold lock_ for as long as they use it.
const State* Lifecycle::Slot(std::string_view type) const {
  if (type == kAppState) return &appState_;
  if (type == kConnState) return &connectionState_;
  if (type == kConfigState) return &configState_;
  if (type == kAuthState) return &authState_;
  return nullptr;
}

State Lifecycle::GetState(std::string_view type) const {
  std::shared_lock lock(lock_);
  const State* s = Slot(type);
  return s ? *s : State();
}

State Lifecycle::AppState() const { return GetState(kAppState); }
State Lifecycle::ConnectionState() const { return GetState(kConnState); }
State Lifecycle::ConfigState() const { return GetState(kConfigState); }
State Lifecycle::AuthState() const { return GetState(kAuthState); }

AppStates Lifecycle::GetAllStates() const {
  std::shared_lock lock(lock_);
  return AppStates{appState_, connectionState_, configState_, authState_, "", ""};
}

void Lifecycle::SetAppState(const State& state, std::map<std::string, std::string> params) {
  Set(kAppState, state, std::move(params));
}
void Lifecycle::SetConnectionState(const State& state) { Set(kConnState, state, {}); }
void Lifecycle::SetConfigState(const State& state) { Set(kConfigState, state, {}); }
void Lifecycle::SetAuthState(const State& state) { Set(kAuthState, state, {}); }

void Lifecycle::Set(std::string_view type, const State& state,
                    std::map<std::string, std::string> params) {
  std::unique_lock lock(lock_);
  State* slot = Slot(type);
  // The setters pass just the four known types, so slot is never null here. An equal value ends
  // the call before anything is announced.
  if (*slot == state) return;
  *slot = state;
  const SystemEvent event{StateType(type), state, std::move(params)};
  std::shared_lock subs(chLock_);
  for (const auto& [id, channel] : systemEventBus_) {
    if (!channel->TryPush(event)) {
      base::log::Warning(fmt::format(
          "lifecycle: state event listener for ID {} is busy, state change event {} for {} was "
          "dropped",
          id, type, state));
    }
  }
}

SystemEventChannel Lifecycle::Subscribe(const std::string& id, std::size_t buffer) {
  std::unique_lock lock(chLock_);
  auto& channel = systemEventBus_[id];
  if (!channel) {
    channel =
        std::make_shared<base::BoundedQueue<SystemEvent>>(env_, std::max<std::size_t>(buffer, 1));
  }
  return channel;
}

void Lifecycle::Unsubscribe(const std::string& id) {
  std::unique_lock lock(chLock_);
  systemEventBus_.erase(id);
}

// The id should be one that no other subscriber uses, because the wait would read from that
// subscriber's queue and remove it at the end.
bool Lifecycle::WaitFor(const std::string& id, std::string_view type, const State& state) {
  if (GetState(type) == state) return true;
  auto changes = Subscribe(id, 5);
  // The change may have come between the first look and the subscription.
  bool reached = GetState(type) == state;
  while (!reached) {
    // No deadline applies, so an empty result means the stop.
    auto e = changes->PopUntil(base::SteadyTime::max());
    if (!e) break;  // the service's stop
    // Other changes are discarded: a wait for CONN_STATE to be CONNECTED pops CONNECTING and goes
    // on.
    reached = e->type == type && e->state == state;
  }
  Unsubscribe(id);
  return reached;
}

}  // namespace brackenfold::lifecycle
