/*
 * Decides which device readings are too old and asks for them, one blocking request at a time.
 * Watch goes through the meters and then the controllers; each watch step checks age and back-off,
 * then hands over to the refresh step that the public Refresh methods use as well, so both paths
 * send and count time-outs alike. The public methods skip the age and back-off checks. Ages and
 * time-out counts live on the devices and are read anew on each visit, so a time-out counted by a
 * direct call also holds back the next pass.
 */
#include "internal/devicemanager/watcher.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace loadwarden::devicemanager {

namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Fail;
using base::Result;

class watcher final : public Watcher {
 public:
  watcher(commandExecutor executor, std::shared_ptr<Store> store, WatcherConfig cfg,
          const base::Clock& clock)
      : executor_(std::move(executor)),
        store_(std::move(store)),
        cfg_(std::move(cfg)),
        clock_(clock) {
    // Has to come before the first pass: with a zero interval every reading would be old enough at
    // once, and a zero threshold would send the back-off straight to its last step.
    cfg_.setDefaults();
  }

  Result<void> RefreshAmperageMeasurements(Meter& meter) override {
    // An empty token never requests a stop, so no task can cut a direct call short; that is left
    // to the stop the executor was built with.
    return refreshAmperage(meter, {});
  }

  Result<void> RefreshControllerState(Controller& controller) override {
    return refreshState(controller, {});
  }

  Result<void> RefreshEnergyMeasurement(Meter& meter) override { return refreshEnergy(meter, {}); }

  Result<void> RefreshPowerMeasurement(Meter& meter) override { return refreshPower(meter, {}); }

  Result<void> Watch(std::stop_token stop) override {
    for (const auto& meter : store_->GetMeters()) {
      // Member pointers let the three steps share one stop check and one error path. A meter's
      // readings are all dealt with before the next meter's.
      for (auto step : {&watcher::watchPower, &watcher::watchEnergy, &watcher::watchAmperage}) {
        if (stop.stop_requested()) return {};
        // An error that arrives while a stop is requested is put down to the stop. IsStopped
        // covers the executor's own stop, of which `stop` knows nothing.
        if (auto r = forgiveTimeout((this->*step)(*meter, stop)); !r)
          return stop.stop_requested() || IsStopped(r.error())
                     ? Result<void>{}
                     : Fail(Error::Wrap(r.error(), "watcher: failed to refresh meters"));
      }
    }
    // A controller that is a meter too had its measurements checked in the loop above; only its
    // state is left for this one.
    for (const auto& controller : store_->GetControllers({})) {
      if (stop.stop_requested()) return {};
      if (auto r = forgiveTimeout(watchState(*controller, stop)); !r)
        return stop.stop_requested() || IsStopped(r.error())
                   ? Result<void>{}
                   : Fail(Error::Wrap(r.error(), "watcher: failed to refresh controllers"));
    }
    return {};
  }

 private:
  Result<void> refreshAmperage(Meter& meter, std::stop_token stop) {
    return refresh(
        meter.requestAmperageReport(), [&] { meter.recordCurrentTimeout(); },
        "amperage measurement for a meter", meter.ID(), std::move(stop));
  }

  Result<void> refreshState(Controller& controller, std::stop_token stop) {
    return refresh(
        controller.requestStateReport(), [&] { controller.recordStateTimeout(); },
        "state measurement for a controller", controller.ID(), std::move(stop));
  }

  Result<void> refreshEnergy(Meter& meter, std::stop_token stop) {
    return refresh(
        meter.requestEnergyReport(), [&] { meter.recordEnergyTimeout(); },
        "energy measurement for a meter", meter.ID(), std::move(stop));
  }

  Result<void> refreshPower(Meter& meter, std::stop_token stop) {
    return refresh(
        meter.requestPowerReport(), [&] { meter.recordPowerTimeout(); },
        "power measurement for a meter", meter.ID(), std::move(stop));
  }

  // The counters are cleared by the accepted reading itself, not here. A request cut short by
  // the stop is not the device's fault and is not counted.
  template <typename CountTimeout>
  Result<void> refresh(const std::optional<commandContext>& request, CountTimeout countTimeout,
                       std::string_view what, std::int64_t id, std::stop_token stop) {
    // A device that cannot make the measurement yields an empty request. It is still passed on,
    // because the executor turns it into an error and the caller does not take it for a success.
    if (auto r = executor_.executeCommand(request, cfg_.DeviceTimeout, std::move(stop)); !r) {
      if (IsCommandTimeout(r.error())) countTimeout();
      // The wrapped error must still satisfy IsCommandTimeout: forgiveTimeout and the direct
      // callers test this one, not the executor's.
      return Fail(Error::Wrap(r.error(), "watcher: failed to refresh {} {}", what, id));
    }
    return {};
  }

  // A time-out has been counted on the device; the pass goes on with the next reading.
  static Result<void> forgiveTimeout(Result<void> r) {
    if (!r && IsCommandTimeout(r.error())) return {};
    return r;
  }

  bool elapsedAtLeast(const base::Time& since, base::Duration d) const {
    // Reaching the limit is enough: at an interval of 5 min a reading is old at exactly 5 min, not
    // at 4 min 59 s.
    return clock_.Now().Sub(since) >= d;
  }

  bool shouldBackoff(const base::Time& lastTimeoutAt, int timeouts) const {
    // A zero time means no time-out is on record, so there is no pause. With 3 time-outs, the last
    // 44 min ago, the pause is 45 min and the request is held back for one more minute.
    return !lastTimeoutAt.IsZero() && !elapsedAtLeast(lastTimeoutAt, cfg_.getBackoff(timeouts));
  }

  // A reading never received is always old enough.
  bool shouldRefresh(base::Duration interval, const base::Time& readingAt,
                     const base::Time& lastTimeoutAt, int timeouts) const {
    // Both parts must hold. A main meter's power reading 6 min old is past its 5 min interval, but
    // after a first time-out 4 min ago it is not asked for until another minute has passed.
    return (readingAt.IsZero() || elapsedAtLeast(readingAt, interval)) &&
           !shouldBackoff(lastTimeoutAt, timeouts);
  }

  static bool isMainMeter(const Meter& meter) { return meter.Type() == DeviceTypeMainMeter; }

  Result<void> watchPower(Meter& meter, std::stop_token stop) {
    if (!meter.SupportsPowerMeasurement()) return {};
    auto interval = isMainMeter(meter) ? cfg_.MainMeterPowerInterval : cfg_.PowerInterval;
    if (!shouldRefresh(interval, meter.PowerAt(), meter.PowerTimeoutAt(), meter.PowerTimeouts()))
      return {};
    return refreshPower(meter, std::move(stop));
  }

  Result<void> watchEnergy(Meter& meter, std::stop_token stop) {
    if (!meter.SupportsEnergyMeasurement()) return {};
    auto interval = isMainMeter(meter) ? cfg_.MainMeterEnergyInterval : cfg_.EnergyInterval;
    if (!shouldRefresh(interval, meter.EnergyAt(), meter.EnergyTimeoutAt(), meter.EnergyTimeouts()))
      return {};
    return refreshEnergy(meter, std::move(stop));
  }

  // One request asks for every phase, whichever of them is old.
  Result<void> watchAmperage(Meter& meter, std::stop_token stop) {
    if (!meter.SupportsAmperageMeasurement()) return {};
    auto interval = isMainMeter(meter) ? cfg_.MainMeterCurrentInterval : cfg_.CurrentInterval;
    const int timeouts = meter.CurrentTimeouts();
    // The first old phase sends the request and returns, so a visit sends at most one. The
    // time-out count is read once because it belongs to the meter, not to a phase.
    for (const auto& phase : meter.SupportedAmperageMeasurementPhases()) {
      if (shouldRefresh(interval, meter.CurrentAt(phase.String()),
                        meter.CurrentTimeoutAt(phase.String()), timeouts))
        return refreshAmperage(meter, std::move(stop));
    }
    return {};
  }

  Result<void> watchState(Controller& controller, std::stop_token stop) {
    const bool charger = controller.Type() == DeviceTypeCarCharger;
    // A charger that has not said "charging" for a while although its meter shows power; the
    // further mismatches since it began, unanswered requests among them, drive the ladder.
    const bool mismatched =
        charger && !controller.StateMismatchAt().IsZero() &&
        shouldRefresh(cfg_.MismatchedStateInterval, controller.StateMismatchAt(),
                      controller.ConsecutiveStateMismatchAt(),
                      controller.ConsecutiveStateMismatches());
    // Either reason is enough. A charger state recorded a moment ago is still asked for once a
    // mismatch has lasted 5 min.
    if (mismatched || shouldRefresh(charger ? cfg_.CarChargerStateInterval : cfg_.StateInterval,
                                    controller.StateAt(), controller.StateTimeoutAt(),
                                    controller.StateTimeouts()))
      return refreshState(controller, std::move(stop));
    return {};
  }

  const commandExecutor executor_;
  const std::shared_ptr<Store> store_;
  WatcherConfig cfg_;
  const base::Clock& clock_;
};

}  // namespace

void WatcherConfig::setDefaults() {
  // The watcher's timings, one row each: no setting changes them.
  static constexpr DurationDefault<WatcherConfig> kDefaults[] = {
      {&WatcherConfig::DeviceTimeout, 30s},
      {&WatcherConfig::StateInterval, 24h},
      {&WatcherConfig::MismatchedStateInterval, 5min},
      {&WatcherConfig::CarChargerStateInterval, 3h},
      {&WatcherConfig::MainMeterPowerInterval, 5min},
      {&WatcherConfig::MainMeterEnergyInterval, 20min},
      {&WatcherConfig::MainMeterCurrentInterval, 5min},
      {&WatcherConfig::PowerInterval, 30min},
      {&WatcherConfig::EnergyInterval, 45min},
      {&WatcherConfig::CurrentInterval, 30min},
      {&WatcherConfig::InitialBackoff, 5min},
      {&WatcherConfig::RepeatedBackoff, 45min},
      {&WatcherConfig::FinalBackoff, 24h},
  };
  FillZeroDurations(*this, kDefaults);
  // A count, not a duration, so the table above cannot hold it.
  if (BackoffThreshold == 0) BackoffThreshold = 3;
}

// With the default threshold of 3, up to 2 time-outs give 5 min, 3 to 5 give 45 min, and 6 or more
// give 24 h.
base::Duration WatcherConfig::getBackoff(int timeouts) const {
  if (timeouts < BackoffThreshold) return InitialBackoff;
  if (timeouts < 2 * BackoffThreshold) return RepeatedBackoff;
  return FinalBackoff;
}

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<trelkit::Publisher> mqtt,
                                    std::shared_ptr<brackenfold::event::Manager> eventManager,
                                    std::shared_ptr<Store> store, base::Environment& env) {
  // `env` serves twice: its stop goes into the executor, and it is itself the clock the watcher
  // keeps a reference to.
  return newWatcher(commandExecutor(std::move(mqtt), std::move(eventManager), env.Stop()),
                    std::move(store), WatcherConfig{}, env);
}

std::shared_ptr<Watcher> newWatcher(commandExecutor executor, std::shared_ptr<Store> store,
                                    WatcherConfig cfg, const base::Clock& clock) {
  return std::make_shared<watcher>(std::move(executor), std::move(store), std::move(cfg), clock);
}

brackenfold::task::Task TaskWatcher(std::shared_ptr<Watcher> watcher) {
  // The task's function shares ownership of the watcher, which therefore lives at least as long as
  // the task.
  return brackenfold::task::NewStoppable(
      [watcher = std::move(watcher)](std::stop_token stop) {
        // The error goes no further than the log; the next run starts again from the first meter.
        if (auto r = watcher->Watch(std::move(stop)); !r)
          base::log::Error("watcher: failed to watch devices", {{"error", r.error().Text()}});
      },
      5min);
}

}  // namespace loadwarden::devicemanager
