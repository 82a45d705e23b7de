#pragma once
// The device manager, the one way the service commands a device, and the command executor that
// carries out every command and report request of the devices subsystem.
//
//   auto manager = NewManager(mqtt, bus, config, env);   // once, at start
//   if (c->CanBeScaledDown() && !manager->ShouldBackoff(*c, CommandKind::kLowering)) {
//     if (auto r = manager->ScaleDownController(*c); !r && IsCommandTimeout(r.error())) ...
//   }
//
// A command counts as done only when the device's own report confirmed it: the executor
// subscribes to the confirming event before it publishes the command, then blocks its caller
// until that event comes or the device's time-out (30 s for the native adapters, 60 s for every
// other) has passed. An unconfirmed command is counted on the device; the count, kept in the
// device's state records, drives the back-off ladder of ShouldBackoff; a current or phase
// command to a charger that is not charging is not counted, since its adapter confirms such a
// command only once the car charges. A command is not published for a broker that delivers it to
// nobody: after the broker connection was renewed, a device whose adapter has not confirmed a
// command since may not have subscribed again, so its first report that is no confirmation has
// the command sent again (see commandExecutor), and the lost first send counts against nothing.
// The manager keeps only the set of devices heard since the last renewal, under its own lock, and
// logs nothing; the command operations neither test the device predicates nor ask ShouldBackoff,
// the caller does both.
//
// Ownership: the manager owns its executor, which shares the transport and the event bus with
// the rest of the process. Thread safety: every operation may be called from any thread, several
// at once, also for one device; keeping to one command per device is the caller's task.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "base/time.h"
#include "brackenfold/event/manager.h"
#include "internal/devicemanager/config_service.h"
#include "internal/devicemanager/device.h"
#include "trelkit/message.h"
#include "trelkit/publisher.h"

namespace loadwarden::devicemanager {

// The kind of an unconfirmed command or report request; IsCommandTimeout tests it.
inline constexpr base::ErrorKind::Id kCommandTimeoutId{"command timeout"};
inline constexpr base::ErrorKind kCommandTimeout{kCommandTimeoutId};

// The cause of every failure of an unconfirmed command or report request: "executor: timeout
// while waiting for command response".
const base::Error& errCommandTimeout();
// True when the command went unconfirmed, wherever along the chain of causes; false for every
// other failure. The only way to recognise a time-out.
bool IsCommandTimeout(const base::Error& e);

// Carries out commands and report requests. It holds nothing but its two collaborators, so the
// manager and the watcher each have their own over the same transport and bus, and any number of
// calls may be in flight at once, each with its own waiting subscription.
class commandExecutor {
 public:
  // `serviceStop` is the application's stop, which outlives the executor: once requested, every
  // wait ends at once, and a command sent after it is not awaited.
  commandExecutor(std::shared_ptr<trelkit::Publisher> mqtt,
                  std::shared_ptr<brackenfold::event::Manager> eventManager,
                  const base::StopSignal& serviceStop);

  // Publishes the request's envelope on its topic and waits up to `timeout` for the event its
  // filter accepts. A request that is absent, or has no envelope or no filter, is refused with
  // kind invalid: nothing is sent, nothing is awaited, and it is no time-out. A stop requested
  // on `stop` or on the service's stop ends the wait at once with kind canceled, which is no
  // time-out either. Without a broker connection nothing is sent or kept for later, and the
  // publish error is returned; a connection restored during the wait ends it with kind
  // unavailable (no time-out), since the envelope or its confirmation may have been lost with
  // the old connection. With `away` (the device's reports, for a device its adapter may not have
  // subscribed for since the broker connection was renewed), the device's first report that is no
  // confirmation shows its adapter back and the command sent while nobody listened: the command
  // is sent once more and awaited for `timeout` again, which is no time-out of the device.
  base::Result<void> executeCommand(const std::optional<commandContext>& request,
                                    base::Duration timeout, std::stop_token stop = {},
                                    const brackenfold::event::Filter& away = {}) const;
  // The publisher's token of the current broker connection (see trelkit::Publisher); none without
  // a publisher.
  std::stop_token connection() const {
    return mqtt_ ? mqtt_->ConnectionRenewed() : std::stop_token{};
  }

 private:
  std::shared_ptr<trelkit::Publisher> mqtt_;
  std::shared_ptr<brackenfold::event::Manager> eventManager_;
  const base::StopSignal* serviceStop_;  // not owned; a pointer so that executors copy
};

// Whether the failure is a command or request cut short by a stop, wherever along the chain.
bool IsStopped(const base::Error& e);

// One timing of a settings record `R` and the default that takes the place of its zero.
template <typename R>
struct DurationDefault {
  base::Duration R::*field;
  base::Duration value;
};
template <typename R, std::size_t N>
void FillZeroDurations(R& record, const DurationDefault<R> (&defaults)[N]) {
  for (const auto& [field, value] : defaults) {
    if (record.*field == base::Duration::zero()) record.*field = value;
  }
}

struct ManagerConfig {
  base::Duration DeviceTimeout{};           // devices of a native adapter; its setting's fallback
  base::Duration CloudDeviceTimeout{};      // every other device; likewise
  base::Duration InitialBackoff{};          // fewer than BackoffThreshold time-outs; 20 s
  base::Duration RepeatedBackoff{};         // fewer than twice BackoffThreshold; 5 min
  base::Duration FinalBackoff{};            // more; 45 min
  base::Duration ManualControlBackoff{};    // after the user's own control; its setting's fallback
  base::Duration AutoStartBackoff{};        // after a car charger's state change; likewise
  int BackoffThreshold = 0;                 // 3
  std::vector<std::string> NativeAdapters;  // "zwave-ad", "zigbee"

  // Replaces every zero duration, a zero threshold and an empty list by its default.
  void setDefaults();
  // DeviceTimeout for an adapter of NativeAdapters (compared exactly), else CloudDeviceTimeout.
  base::Duration getDeviceTimeout(std::string_view adapter) const;
  // The control ladder's step for `timeouts` unconfirmed commands.
  base::Duration getBackoff(int timeouts) const;
};

// What the command that asks whether to back off would do to the device's draw.
enum class CommandKind { kOther, kLowering };

class Manager {
 public:
  virtual ~Manager() = default;
  // Offers `current` A to the charger. A stop requested on `stop` ends the wait for the
  // confirmation at once with kind canceled, no time-out (so a lowering need not wait behind a
  // raise's confirmation); likewise for the other commands that take one.
  virtual base::Result<void> BalanceLoad(LoadBalancingCapableCarCharger& charger,
                                         std::int64_t current, std::stop_token stop = {}) = 0;
  // Brings the controller back to a remembered state.
  virtual base::Result<void> RevertController(Controller& controller, const StateValue& state,
                                              std::stop_token stop = {}) = 0;
  virtual base::Result<void> ScaleDownController(Controller& controller) = 0;
  virtual base::Result<void> ScaleUpController(Controller& controller,
                                               std::stop_token stop = {}) = 0;
  virtual base::Result<void> SetPhaseMode(LoadBalancingCapableCarCharger& charger,
                                          const PhaseMode& mode, std::stop_token stop = {}) = 0;
  // True while the controller must not be commanded: any controller less than
  // ManualControlBackoff after the user controlled it, or, unless the command lowers what the
  // device draws, a car charger less than AutoStartBackoff after a change of its state, or less
  // than the ladder's step after its last unconfirmed command. A lowering answers an overload,
  // the hour's limit or a dear hour, and never waits behind a charger's start-up or the back-off
  // that unanswered raises climbed.
  virtual bool ShouldBackoff(const Controller& controller, CommandKind command) const = 0;
};

// The production manager: the two confirmation time-outs and the two hold-offs from the
// settings ("0s" and other zero settings mean the default), everything else at its default.
// Elapsed times run on the wall clock of `env`, which must outlive the manager, and its stop ends
// every command's wait (see commandExecutor).
std::shared_ptr<Manager> NewManager(std::shared_ptr<trelkit::Publisher> mqtt,
                                    std::shared_ptr<brackenfold::event::Manager> eventManager,
                                    const ManagerConfigService& config, base::Environment& env);
// With settings of the caller's (completed by setDefaults) and the clock that measures elapsed
// times; `clock` must outlive the manager.
std::shared_ptr<Manager> newManager(commandExecutor executor, ManagerConfig cfg,
                                    const base::Clock& clock);

}  // namespace loadwarden::devicemanager
