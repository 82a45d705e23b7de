#pragma once
// The four named states of an edge application (the application itself, its connection, its
// configuration, its authorisation), and the news of their changes. A core application such as
// this service has none; the application root uses a holder only when it is given one.
//
//   Lifecycle states(env);
//   auto changes = states.Subscribe("ui", 5);
//   states.SetAppState("STARTING", {});
//   states.WaitFor("starter", kConnState, "CONNECTED");   // blocks until then or the stop
//
// A setter that changes a state puts the change into every subscriber's queue without waiting; a
// subscriber whose queue is full loses it, with a warning. Queues are never closed. Every
// operation is safe from any thread. The state lock is held while a change is announced and the
// subscription lock is taken inside it, always in that order.
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/environment.h"
#include "base/json.h"
#include "base/queue.h"

namespace brackenfold::lifecycle {

using State = std::string;
using StateType = std::string;

inline constexpr std::string_view kAppState = "APP_STATE";
inline constexpr std::string_view kConnState = "CONN_STATE";
inline constexpr std::string_view kConfigState = "CONFIG_STATE";
inline constexpr std::string_view kAuthState = "AUTH_STATE";

struct SystemEvent {
  StateType type;
  State state;
  std::map<std::string, std::string> params;  // application-state changes only; may be empty
};

using SystemEventChannel = std::shared_ptr<base::BoundedQueue<SystemEvent>>;

// A snapshot of the four states; the two error fields are always empty in a snapshot.
struct AppStates {
  std::string app;
  std::string connection;
  std::string config;
  std::string auth;
  std::string last_error_text;
  std::string last_error_code;
};

class Lifecycle {
 public:
  // `env` makes the subscribers' queues, and its stop ends WaitFor; it outlives them.
  explicit Lifecycle(base::Environment& env) : env_(env) {}

  State AppState() const;
  State ConnectionState() const;
  State ConfigState() const;
  State AuthState() const;
  // The empty text for a type other than the four.
  State GetState(std::string_view type) const;
  AppStates GetAllStates() const;

  // Each announces a change and does nothing when the state already has the value.
  void SetAppState(const State& state, std::map<std::string, std::string> params);
  void SetConnectionState(const State& state);
  void SetConfigState(const State& state);
  void SetAuthState(const State& state);

  // The subscriber's queue of `buffer` places (at least one); an id already subscribed gets its
  // existing queue.
  SystemEventChannel Subscribe(const std::string& id, std::size_t buffer);
  // Removes the subscription when present; its queue stays open.
  void Unsubscribe(const std::string& id);
  // Returns once the state of `type` has the value `state`: at once, without subscribing, when it
  // already has it; otherwise subscribes under `id` until the change comes or the service stops.
  // False when the stop came first.
  bool WaitFor(const std::string& id, std::string_view type, const State& state);

 private:
  State* Slot(std::string_view type);
  const State* Slot(std::string_view type) const;
  void Set(std::string_view type, const State& state, std::map<std::string, std::string> params);

  base::Environment& env_;
  mutable std::shared_mutex lock_;    // the four states
  mutable std::shared_mutex chLock_;  // the subscriptions
  std::unordered_map<std::string, SystemEventChannel> systemEventBus_;
  State appState_;
  State connectionState_;
  State authState_;
  State configState_;
};

}  // namespace brackenfold::lifecycle

template <>
struct base::json::Fields<brackenfold::lifecycle::AppStates> {
  using S = brackenfold::lifecycle::AppStates;
  static constexpr auto value = std::tuple{Field("app", &S::app),
                                           Field("connection", &S::connection),
                                           Field("config", &S::config),
                                           Field("auth", &S::auth),
                                           Field("last_error_text", &S::last_error_text),
                                           Field("last_error_code", &S::last_error_code)};
};
