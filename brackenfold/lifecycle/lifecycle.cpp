#include "brackenfold/lifecycle/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace brackenfold::lifecycle {

State* Lifecycle::Slot(std::string_view type) {
  return const_cast<State*>(std::as_const(*this).Slot(type));
}

const State* Lifecycle::Slot(std::string_view type) const {
  if (type == kAppState) return &app_state_;
  if (type == kConnState) return &connection_state_;
  if (type == kConfigState) return &config_state_;
  if (type == kAuthState) return &auth_state_;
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
  return AppStates{app_state_, connection_state_, config_state_, auth_state_, "", ""};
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
  if (*slot == state) return;
  *slot = state;
  const SystemEvent event{StateType(type), state, std::move(params)};
  std::shared_lock subs(ch_lock_);
  for (const auto& [id, channel] : system_event_bus_) {
    if (!channel->TryPush(event)) {
      base::log::Warning(fmt::format(
          "lifecycle: state event listener for ID {} is busy, state change event {} for {} was "
          "dropped",
          id, type, state));
    }
  }
}

SystemEventChannel Lifecycle::Subscribe(const std::string& id, std::size_t buffer) {
  std::unique_lock lock(ch_lock_);
  auto& channel = system_event_bus_[id];
  if (!channel) {
    channel = std::make_shared<base::BoundedQueue<SystemEvent>>(std::max<std::size_t>(buffer, 1));
  }
  return channel;
}

void Lifecycle::Unsubscribe(const std::string& id) {
  std::unique_lock lock(ch_lock_);
  system_event_bus_.erase(id);
}

void Lifecycle::WaitFor(const std::string& id, std::string_view type, const State& state) {
  if (GetState(type) == state) return;
  auto changes = Subscribe(id, 5);
  // The change may have come between the first look and the subscription.
  if (GetState(type) != state) {
    while (auto e = changes->Pop()) {
      if (e->type == type && e->state == state) break;
    }
  }
  Unsubscribe(id);
}

}  // namespace brackenfold::lifecycle
