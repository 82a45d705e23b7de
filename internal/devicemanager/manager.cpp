#include "internal/devicemanager/manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "base/peer_text.h"
#include "internal/devicemanager/events.h"

namespace loadwarden::devicemanager {

namespace {

using namespace std::chrono_literals;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;

class manager final : public Manager {
 public:
  manager(commandExecutor executor, ManagerConfig cfg, const base::Clock& clock)
      : executor_(std::move(executor)), cfg_(std::move(cfg)), clock_(clock) {
    cfg_.setDefaults();
  }

  Result<void> BalanceLoad(LoadBalancingCapableCarCharger& charger, std::int64_t current,
                           std::stop_token stop) override {
    return execute(charger, charger.requestLoadBalancing(current), "load balance",
                   charger.IsScaledUp(), std::move(stop));
  }

  Result<void> RevertController(Controller& controller, const StateValue& state,
                                std::stop_token stop) override {
    return execute(controller, controller.requestRevert(state), "turn off", true, std::move(stop));
  }

  Result<void> ScaleDownController(Controller& controller) override {
    return execute(controller, controller.requestScaleDown(), "scale down");
  }

  Result<void> ScaleUpController(Controller& controller, std::stop_token stop) override {
    return execute(controller, controller.requestScaleUp(), "scale up", true, std::move(stop));
  }

  Result<void> SetPhaseMode(LoadBalancingCapableCarCharger& charger, const PhaseMode& mode,
                            std::stop_token stop) override {
    return execute(charger, charger.requestPhaseMode(mode), "set phase mode of",
                   charger.IsScaledUp(), std::move(stop));
  }

  bool ShouldBackoff(const Controller& controller, CommandKind command) const override {
    const base::Time now = clock_.Now();
    auto within = [&](const base::Time& since, base::Duration d) {
      return !since.IsZero() && now.Sub(since) < d;
    };
    if (within(controller.LastManualControl(), cfg_.ManualControlBackoff)) return true;
    // A car that started charging by itself, plugged in at full current, must be brought down at
    // once: held for the start-up's 30 s it drew 16 A on three phases above the max guard's 7 A
    // on one, and went on charging in a dear hour until the hold-off ran out.
    if (command == CommandKind::kLowering) return false;
    if (controller.Category() == DeviceCategoryCarCharging &&
        within(controller.LastStateChangeAt(), cfg_.AutoStartBackoff))
      return true;
    return within(controller.ControlTimeoutAt(), cfg_.getBackoff(controller.ControlTimeouts()));
  }

 private:
  // Only an unconfirmed command climbs the ladder; a confirmed one clears it, and any other
  // failure leaves it as it was. A command the device does not answer (`answered` false: an idle
  // charger's adapter confirms no current or phase command until the car charges) is sent
  // without a wait, so that it keeps no other command of the device waiting, and its want of a
  // confirmation is no time-out of the device's.
  Result<void> execute(Controller& controller, const commandContext& request,
                       std::string_view operation, bool answered = true,
                       std::stop_token stop = {}) {
    const base::Duration timeout =
        answered ? cfg_.getDeviceTimeout(controller.Adapter()) : base::Duration::zero();
    const std::stop_token connection = executor_.connection();
    const bool away = answered && mayBeAway(controller, connection);
    auto r = executor_.executeCommand(
        request, timeout, std::move(stop),
        away ? WaitForAnyReportOf(controller.IDs()) : brackenfold::event::Filter{});
    if (r) heard(controller, connection);
    if (!r) {
      if (answered && IsCommandTimeout(r.error())) controller.recordControlTimeout();
      return Fail(Error::Wrap(r.error(), "manager: failed to {} controller {} ({})", operation,
                              base::QuotePeerText(controller.Name()), controller.ControllerID()));
    }
    controller.clearControlTimeout();
    return {};
  }

  // Whether the device's adapter may not have subscribed again since the connection `connection`
  // renewed the last: no command to it was confirmed since. Before any renewal every adapter is
  // taken to listen.
  bool mayBeAway(const Controller& controller, const std::stop_token& connection) {
    base::MutexLock lock(heardLock_);
    if (connection == firstConnection_) return false;
    if (connection != heardOn_) {
      heardOn_ = connection;
      heard_.clear();
    }
    return !heard_.contains(controller.ControllerID());
  }

  void heard(const Controller& controller, const std::stop_token& connection) {
    base::MutexLock lock(heardLock_);
    if (connection == heardOn_) heard_.insert(controller.ControllerID());
  }

  const commandExecutor executor_;
  ManagerConfig cfg_;
  const base::Clock& clock_;
  const std::stop_token firstConnection_ = executor_.connection();
  base::Mutex heardLock_;
  std::stop_token heardOn_ LW_GUARDED_BY(heardLock_);       // the connection heard_ is of
  std::set<std::int64_t> heard_ LW_GUARDED_BY(heardLock_);  // controllers confirmed on it
};

}  // namespace

const Error& errCommandTimeout() {
  static const Error e("executor: timeout while waiting for command response", kCommandTimeout);
  return e;
}

bool IsCommandTimeout(const Error& e) { return e.Is(kCommandTimeout); }

bool IsStopped(const Error& e) { return e.Is(ErrorKind::kCanceled); }

commandExecutor::commandExecutor(std::shared_ptr<trelkit::Publisher> mqtt,
                                 std::shared_ptr<brackenfold::event::Manager> eventManager,
                                 const base::StopSignal& serviceStop)
    : mqtt_(std::move(mqtt)), eventManager_(std::move(eventManager)), serviceStop_(&serviceStop) {}

Result<void> commandExecutor::executeCommand(const std::optional<commandContext>& request,
                                             base::Duration timeout, std::stop_token callerStop,
                                             const brackenfold::event::Filter& away) const {
  if (!request || !request->message || !request->waitFor)
    return Fail(Error::Kind(ErrorKind::kInvalid, "executor: no command to execute"));
  const std::string& type = request->message->Type;
  // Taken now, not when the executor was built: the signal is renewed by each start.
  base::EitherStop either(std::move(callerStop), serviceStop_->Token());
  const std::stop_token stop = either.Token();
  if (stop.stop_requested())
    return Fail(Error::Kind(ErrorKind::kCanceled,
                            "executor: stopped before the command {} was sent to a topic {}", type,
                            base::QuotePeerText(request->topic)));
  // Taken before anything is sent: a reconnection from now on may have lost the command or its
  // confirmation.
  const std::stop_token renewed = mqtt_->ConnectionRenewed();
  // Subscribed before anything is sent: a device may confirm before the publish call returns.
  auto confirmation = eventManager_->WaitFor(
      timeout, {away ? brackenfold::event::Or({request->waitFor, away}) : request->waitFor});
  // Kept for a later connection, the command could reach the device after its time-out, decided
  // on what the household drew long ago.
  auto publish = [&]() -> Result<void> {
    if (auto r = mqtt_->PublishToTopic(request->topic, *request->message, trelkit::Delivery::kNow);
        !r)
      return Fail(Error::Wrap(r.error(), "executor: failed to publish the command {} to a topic {}",
                              type, base::QuotePeerText(request->topic)));
    return {};
  };
  if (auto r = publish(); !r) return r;
  std::stop_source ended;
  std::stop_callback onStop(stop, [&] { ended.request_stop(); });
  std::stop_callback onRenewed(renewed, [&] { ended.request_stop(); });
  auto confirmed = confirmation.Get(ended.get_token());
  if (confirmed && away && !request->waitFor(*confirmed)) {
    // The adapter is back; what it confirms now is the second send.
    confirmation = eventManager_->WaitFor(timeout, {request->waitFor});
    if (auto r = publish(); !r) return r;
    confirmed = confirmation.Get(ended.get_token());
  }
  if (!confirmed && stop.stop_requested())
    return Fail(Error::Kind(ErrorKind::kCanceled,
                            "executor: stopped while waiting for the result of the command {} sent "
                            "to a topic {}",
                            type, base::QuotePeerText(request->topic)));
  // The caller decides again rather than leave the device busy for the rest of the time-out.
  if (!confirmed && renewed.stop_requested())
    return Fail(Error::Kind(ErrorKind::kUnavailable,
                            "executor: the broker connection was restored while waiting for the "
                            "result of the command {} sent to a topic {}",
                            type, base::QuotePeerText(request->topic)));
  if (!confirmed)
    return Fail(Error::Wrap(errCommandTimeout(),
                            "executor: failed to observe the result of the command {} sent to a "
                            "topic {}",
                            type, base::QuotePeerText(request->topic)));
  return {};
}

void ManagerConfig::setDefaults() {
  // The manager's own timings, one row each; the two time-outs and the two back-offs are
  // settings and take their rows' fallbacks.
  static constexpr DurationDefault<ManagerConfig> kDefaults[] = {
      {&ManagerConfig::DeviceTimeout, settings::kDeviceTimeout.Fallback},
      {&ManagerConfig::CloudDeviceTimeout, settings::kCloudDeviceTimeout.Fallback},
      {&ManagerConfig::InitialBackoff, 20s},
      {&ManagerConfig::RepeatedBackoff, 5min},
      {&ManagerConfig::FinalBackoff, 45min},
      {&ManagerConfig::ManualControlBackoff, settings::kManualControlBackoff.Fallback},
      {&ManagerConfig::AutoStartBackoff, settings::kAutoStartBackoff.Fallback},
  };
  FillZeroDurations(*this, kDefaults);
  if (BackoffThreshold == 0) BackoffThreshold = 3;
  if (NativeAdapters.empty()) NativeAdapters = {"zwave-ad", "zigbee"};
}

base::Duration ManagerConfig::getDeviceTimeout(std::string_view adapter) const {
  return std::ranges::find(NativeAdapters, adapter) != NativeAdapters.end() ? DeviceTimeout
                                                                            : CloudDeviceTimeout;
}

base::Duration ManagerConfig::getBackoff(int timeouts) const {
  if (timeouts < BackoffThreshold) return InitialBackoff;
  if (timeouts < 2 * BackoffThreshold) return RepeatedBackoff;
  return FinalBackoff;
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<trelkit::Publisher> mqtt,
                                    std::shared_ptr<brackenfold::event::Manager> eventManager,
                                    const ManagerConfigService& config, base::Environment& env) {
  ManagerConfig cfg;
  cfg.ManualControlBackoff = config.GetDeviceManagerManualControlBackoff();
  cfg.AutoStartBackoff = config.GetDeviceManagerAutoStartBackoff();
  cfg.DeviceTimeout = config.GetDeviceManagerDeviceTimeout();
  cfg.CloudDeviceTimeout = config.GetDeviceManagerCloudDeviceTimeout();
  return newManager(commandExecutor(std::move(mqtt), std::move(eventManager), env.Stop()),
                    std::move(cfg), env);
}

std::shared_ptr<Manager> newManager(commandExecutor executor, ManagerConfig cfg,
                                    const base::Clock& clock) {
  return std::make_shared<manager>(std::move(executor), std::move(cfg), clock);
}

}  // namespace loadwarden::devicemanager
