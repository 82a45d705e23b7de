#include "internal/loadwarden/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/peer_text.h"
#include "base/recover.h"
#include "internal/charger/device.h"
#include "internal/charger/phase.h"

namespace loadwarden::loadwarden {

namespace {

using base::Error;
using base::Fail;
using base::Result;
using devicemanager::Controller;
using devicemanager::LoadBalancingCapableCarCharger;
namespace log = base::log;
namespace sch = schedule;

constexpr std::string_view kExecutorService = "loadwarden";

sch::OperationResult ResultOf(const Result<void>& r) {
  return r ? sch::OperationResultSuccess : sch::OperationResultFailure;
}

class scheduleExecutor final : public ScheduleExecutor,
                               public std::enable_shared_from_this<scheduleExecutor> {
 public:
  scheduleExecutor(std::shared_ptr<devicemanager::Manager> deviceManager,
                   std::shared_ptr<devicemanager::Store> deviceStore,
                   std::shared_ptr<sch::Scheduler> scheduler,
                   std::shared_ptr<sch::OperationLogger> operationLogger,
                   base::Duration executionCooldown, const base::Clock& clock,
                   base::Environment& env)
      : deviceManager_(std::move(deviceManager)),
        deviceStore_(std::move(deviceStore)),
        scheduler_(std::move(scheduler)),
        operationLogger_(std::move(operationLogger)),
        clock_(clock),
        env_(env),
        executions_(std::make_shared<executionState>(env)),
        executionCooldown_(executionCooldown) {
    for (const auto& a : scheduler_->ActiveBalancingActions()) {
      auto held = scheduler_->EffectiveBalancingAction(a.DeviceID);
      if (held && !IsRestore(*held)) resumed_.insert_or_assign(a.DeviceID, *held);
    }
  }

  void Execute(std::shared_ptr<Controller> controller, Pass pass) override {
    if (!controller) return;
    const std::int64_t id = controller->ID();
    const bool lowering = lowersCurrent(*controller, scheduler_->EffectiveBalancingAction(id)) ||
                          scalesDown(*controller, scheduler_->EffectiveScheduleSpan(id));
    request r{std::move(controller), pass};
    if (!executions_->begin(id, r, lowering)) return;  // remembered for the end of the running pass
    try {
      // The thread holds the executor only while it executes: Stop returns once the thread has
      // told its end, and its caller may destroy the executor, the scheduler and the database
      // right after.
      env_.StartThread([weak = weak_from_this(), executions = executions_, id,
                        r = std::move(r)](std::stop_token) mutable {
            bool again = true;
            do {
              if (auto self = weak.lock()) again = self->run(r);
              r = {};
            } while (executions->next(id, r, again));
          })
          .detach();
    } catch (const std::system_error& e) {
      // Without its thread the device would stay busy for good.
      executions_->finish(id);
      log::Error(fmt::format("{}: failed to start an execution", kExecutorService),
                 {{"error", e.what()}});
    }
  }

  Result<void> Start() override {
    std::lock_guard lock(lock_);
    if (started_) return Fail("schedule executor: already started");
    executions_->renew();
    started_ = true;
    return {};
  }

  Result<void> Stop() override {
    std::lock_guard lock(lock_);
    if (!started_) return Fail("schedule executor: already stopped");
    executions_->stopAndWait();
    started_ = false;
    return {};
  }

 private:
  // A span's scale-down answers the hour's limit or a dear hour: like a lower current it waits
  // neither for a raise's confirmation nor for the cool-down after a command.
  bool scalesDown(const Controller& controller, const std::optional<sch::Span>& span) const {
    return span && span->Type == sch::SpanTypeKeepScaledDown &&
           !(span->Revert && span->To.Before(clock_.Now())) && controller.CanBeScaledDown();
  }

  // A lower offered current for a charger answers an overload or the hour's limit: it waits
  // neither for a raise's or restore's confirmation, whose wait it ends, nor for the cool-down
  // after a command.
  static bool lowersCurrent(const Controller& controller,
                            const std::optional<sch::EffectiveBalancingAction>& action) {
    const auto* charger = dynamic_cast<const LoadBalancingCapableCarCharger*>(&controller);
    return charger && action && action->TargetOfferedCurrent < charger->OfferedCurrent();
  }

  // What one pass is given: the device, not what to do with it.
  struct request {
    std::shared_ptr<Controller> controller;
    Pass pass = Pass::kGuard;
  };

  // The busy devices, each with what the executor keeps of it while its pass runs, and the
  // running executions, shared with the execution threads so that each can tell its end after it
  // has let go of the executor; and whether the executor stops, which ends the cool-downs as the
  // service's stop does.
  class executionState {
   public:
    explicit executionState(base::Environment& env) : env_(env), cooled_(env) {}

    // False when an execution runs for the device: `r` is then kept, in place of the one kept
    // before, so that the latest decision reaches the device once it is free, without waiting
    // for the next guard cycle. A `hurried` request also ends the device's cool-down and the
    // wait of a command that yields to it.
    bool begin(std::int64_t id, request& r, bool hurried) {
      std::lock_guard lock(lock_);
      auto [it, idle] = busy_.try_emplace(id);
      if (!idle) {
        device& d = it->second;
        d.pending = std::move(r);
        d.hurried = hurried;
        if (hurried && d.cooling) {
          d.cut = true;
          cooled_.NotifyAll();
        }
        if (hurried && d.yielding) d.yielding->request_stop();
        return false;
      }
      ++running_;
      return true;
    }

    // Hands the ending execution the device's kept request into `r`; false, and the execution's
    // end told, when none is kept, `again` is false or the executor is stopping (each drops it).
    bool next(std::int64_t id, request& r, bool again) {
      std::lock_guard lock(lock_);
      auto it = busy_.find(id);
      device& d = it->second;
      if (d.pending && again && !stoppingLocked()) {
        r = std::move(*d.pending);
        d.pending.reset();
        d.hurried = false;
        return true;
      }
      end(it);
      return false;
    }

    void finish(std::int64_t id) {
      std::lock_guard lock(lock_);
      end(busy_.find(id));
    }

    void renew() {
      std::lock_guard lock(lock_);
      stopping_ = false;
    }

    // The stop of a command to the device that a hurried request may end the wait of, until
    // settled.
    std::stop_token yieldable(std::int64_t id) {
      std::lock_guard lock(lock_);
      auto it = busy_.find(id);
      if (it == busy_.end()) return {};
      return it->second.yielding.emplace().get_token();
    }
    void settled(std::int64_t id) {
      std::lock_guard lock(lock_);
      if (auto it = busy_.find(id); it != busy_.end()) it->second.yielding.reset();
    }
    bool stopping() {
      std::lock_guard lock(lock_);
      return stoppingLocked();
    }

    void stopAndWait() {
      std::unique_lock lock(lock_);
      stopping_ = true;
      cooled_.NotifyAll();
      // A wait on the executions' ends, not on time: each ends its cool-down at the flag above
      // and its command at the service's stop.
      finished_.wait(lock, [&] { return running_ == 0; });
    }

    // Waits `d` out unless the executor or the service stops or the device's kept request is
    // hurried meanwhile. Stop waits for every execution before a Start can clear the flag.
    void pause(std::int64_t id, base::Duration d) {
      std::unique_lock lock(lock_);
      auto it = busy_.find(id);
      if (it == busy_.end() || it->second.hurried) return;
      // The record stays while its pass runs, and this is its pass: the reference outlives the
      // wait, whatever other devices come and go meanwhile.
      device& dev = it->second;
      dev.cooling = true;
      cooled_.WaitFor(lock, d, env_.Stop().Token(), [&] { return stopping_ || dev.cut; });
      dev.cooling = false;
      dev.cut = false;
    }

   private:
    // What is kept of a busy device, from the start of its first pass to the end of its last.
    struct device {
      std::optional<request> pending;            // the request for when the running pass ends
      bool hurried = false;                      // whether the pending request lowers the draw
      bool cooling = false;                      // in the cool-down after a command
      bool cut = false;                          // a hurried request ended the cool-down
      std::optional<std::stop_source> yielding;  // the command a hurried request ends
    };

    bool stoppingLocked() const { return stopping_ || env_.Stop().Requested(); }

    void end(std::map<std::int64_t, device>::iterator it) {
      busy_.erase(it);
      --running_;
      finished_.notify_all();
    }

    base::Environment& env_;
    std::mutex lock_;  // guards everything below
    std::condition_variable finished_;
    base::Condition cooled_;  // a cool-down ends early: the executor stops or a request hurries
    std::map<std::int64_t, device> busy_;
    int running_ = 0;
    bool stopping_ = false;  // set by Stop, cleared by Start
  };

  // One pass; false when a command failed with the broker connection, whose loss may have
  // overtaken what was decided before it.
  bool run(const request& r) {
    bool again = true;
    base::Recover([&] { again = execute(r); },
                  [](const base::Crash& c) {
                    log::Error(fmt::format("{}: execution crashed: {}", kExecutorService, c.what),
                               {{"stack", c.stack}});
                  });
    return again;
  }

  // Each read when it is executed: an earlier pass may have stored the state to restore, or
  // reverted and expired the span, and a guard may have changed or withdrawn the action
  // meanwhile, also while the span's command awaited its confirmation. A give-back pass takes
  // only the way back: no span still to run (a guard's added meanwhile) nor a user's override,
  // and no action but the restore.
  bool execute(const request& r) {
    const std::int64_t id = r.controller->ControllerID();
    const bool giveBack = r.pass == Pass::kGiveBack;
    outcome o;
    const bool stopping = executions_->stopping();
    auto span = scheduler_->EffectiveScheduleSpan(id);
    if (span && (!giveBack || IsWayBack(*span, clock_.Now()))) executeSpan(*r.controller, *span, o);
    auto charger = std::dynamic_pointer_cast<LoadBalancingCapableCarCharger>(r.controller);
    // No command follows a stop that came during the span's command or cool-down.
    if (!charger || o.lost || (o.sent && !stopping && executions_->stopping())) return !o.lost;
    auto action = scheduler_->EffectiveBalancingAction(id);
    if (o.started) {
      if (action && !IsRestore(*action)) startWithin(*charger, *action, o);
      cooldown(*charger);
    } else if (action && (!giveBack || IsRestore(*action))) {
      executeAction(*charger, *action, o);
    }
    return !o.lost;
  }

  // What a pass's commands came to: whether one was sent at all, and whether one failed with the
  // broker connection.
  struct outcome {
    bool sent = false;
    bool lost = false;
    bool started = false;  // the span's command started a charger; its cool-down is still due
  };

  void executeSpan(Controller& c, const sch::Span& span, outcome& o) {
    if (span.Type == sch::SpanTypeSkipControl) return;
    const bool back = span.Revert && span.To.Before(clock_.Now());
    const bool lowering = !back && span.Type == sch::SpanTypeKeepScaledDown;
    if (deviceManager_->ShouldBackoff(c, kindOf(lowering))) return;
    if (back) {
      revert(c, span, o);
      return;
    }
    scale(c, span, span.Type == sch::SpanTypeKeepScaledUp, o);
  }

  void scale(Controller& c, const sch::Span& span, bool up, outcome& o) {
    if (!(up ? c.CanBeScaledUp() : c.CanBeScaledDown())) return;
    if (auto r = ensureRevertTo(c, span); !r) {
      log::Failure(kExecutorService, "failed to ensure revert to state is set", r.error());
      return;
    }
    auto entry =
        sch::NewScalingLog(up ? sch::OperationTypeScalingUp : sch::OperationTypeScalingDown, span,
                           c.Power(), meterPower(), clock_.Now());
    const bool wasUp = c.IsScaledUp();
    const std::stop_token yield = up ? executions_->yieldable(c.ID()) : std::stop_token();
    auto r =
        up ? deviceManager_->ScaleUpController(c, yield) : deviceManager_->ScaleDownController(c);
    executions_->settled(c.ID());
    o.sent = true;
    o.lost = o.lost || connectionFailed(r);
    logScaling(std::move(entry), r, yield);
    if (r) settle(c, wasUp, o);
  }

  // A charger this pass started takes its guards' bound before its cool-down.
  void settle(const Controller& c, bool wasUp, outcome& o) {
    o.started = !wasUp && c.IsScaledUp() &&
                dynamic_cast<const LoadBalancingCapableCarCharger*>(&c) != nullptr;
    if (!o.started) cooldown(c);
  }

  // The state from before the span is taken once, before the span's first command; later
  // executions get the span from the scheduler with it.
  Result<void> ensureRevertTo(Controller& c, const sch::Span& span) {
    if (!span.Revert || span.RevertTo) return {};
    if (auto r = scheduler_->SetScheduleSpanRevertTo(span.SpanID, c.State()); !r)
      return Fail(Error::Wrap(r.error(),
                              "{}: failed to set revert to state for span {} and device {} ({}) ",
                              kExecutorService, base::QuotePeerText(span.SpanID),
                              base::QuotePeerText(c.Name()), c.ControllerID()));
    return {};
  }

  void revert(Controller& c, const sch::Span& span, outcome& o) {
    if (!span.RevertTo || !c.CanBeReverted(*span.RevertTo)) {
      expire(span, false);
      return;
    }
    auto entry = sch::NewScalingLog(sch::OperationTypeReverting, span, c.Power(), meterPower(),
                                    clock_.Now());
    const bool wasUp = c.IsScaledUp();
    const std::stop_token yield = executions_->yieldable(c.ID());
    auto r = deviceManager_->RevertController(c, *span.RevertTo, yield);
    executions_->settled(c.ID());
    o.sent = true;
    o.lost = o.lost || connectionFailed(r);
    logScaling(std::move(entry), r, yield);
    // A failed revert leaves the span active with its revert pending for the next cycle.
    if (!r) return;
    expire(span, true);
    settle(c, wasUp, o);
  }

  void expire(const sch::Span& span, bool reverted) {
    if (auto r = scheduler_->ExpireScheduleSpan(span.SpanID, reverted, false); !r)
      log::Failure(kExecutorService, "failed to set reverted state", r.error());
  }

  // A phase switch or a current change, never both: the current follows in a later execution
  // once the phase mode matches. The new phases take the present current at once, so a switch
  // that comes with a lower current lowers it first and switches in the next execution.
  void executeAction(LoadBalancingCapableCarCharger& charger,
                     const sch::EffectiveBalancingAction& action, outcome& o) {
    if (deviceManager_->ShouldBackoff(charger, kindOf(lowers(charger, action)))) return;
    if (!IsRestore(action)) {
      forgetIdleRestore(charger.ID());
    } else if (charger.IsScaledUp()) {
      forgetIdleRestore(charger.ID());
    } else if (idleRestoreSent(charger.ID())) {
      return;
    }
    if (awaitsReport(charger, action)) return;
    if (action.TargetPhaseMode.String().empty() || action.TargetPhaseMode == charger.PhaseMode())
      changeCurrent(charger, action, o);
    else if (canSwitchPhases(charger, action) &&
             action.TargetOfferedCurrent < charger.OfferedCurrent())
      changeCurrent(charger, action, o);
    else
      switchPhases(charger, action, o);
  }

  static devicemanager::CommandKind kindOf(bool lowering) {
    return lowering ? devicemanager::CommandKind::kLowering : devicemanager::CommandKind::kOther;
  }

  static int phaseCount(const devicemanager::PhaseMode& mode) {
    return static_cast<int>(std::ranges::count(mode.String(), 'L'));
  }

  // Whether the action takes the charger to less than it draws now: a lower current or fewer
  // phases.
  static bool lowers(const LoadBalancingCapableCarCharger& charger,
                     const sch::EffectiveBalancingAction& action) {
    if (action.TargetOfferedCurrent < charger.OfferedCurrent()) return true;
    const auto& mode = action.TargetPhaseMode;
    return !mode.String().empty() && !charger.PhaseMode().String().empty() &&
           phaseCount(mode) < phaseCount(charger.PhaseMode());
  }

  // The guards' action that the files held at the start was sent before the stop, to a charger
  // whose current and phases this run has not heard yet: sent again it would be a command that
  // nothing decided now. It waits for the charger's reports, and then only what differs goes;
  // anything else the guards decide for the charger goes at once, and so does the action when the
  // charger's meter shows it drawing beyond it (the stop came between its save and its send).
  bool awaitsReport(const LoadBalancingCapableCarCharger& charger,
                    const sch::EffectiveBalancingAction& action) {
    base::MutexLock lock(resumedLock_);
    auto held = resumed_.find(charger.ID());
    if (held == resumed_.end()) return false;
    const bool heard = !charger.OfferedCurrentAt().IsZero() &&
                       (!charger.SupportsAdjustingPhaseMode() || !charger.PhaseModeAt().IsZero());
    if (heard || held->second.TargetOfferedCurrent != action.TargetOfferedCurrent ||
        held->second.TargetPhaseMode != action.TargetPhaseMode || drawsBeyond(charger, action)) {
      resumed_.erase(held);
      return false;
    }
    return charger.IsScaledUp();
  }

  // Whether the charger's meter shows more on a phase than the action offers there, by more than a
  // reading's noise. A meter with a single reading names no phase (a plain report's current is
  // kept as the first phase's), so that reading is the charger's draw on its own phases.
  static bool drawsBeyond(const LoadBalancingCapableCarCharger& charger,
                          const sch::EffectiveBalancingAction& action) {
    constexpr double kNoise = 1;  // A
    const auto offered = static_cast<double>(action.TargetOfferedCurrent);
    if (const auto readings = charger.PhasesCurrent(); readings.size() == 1)
      return readings.begin()->second > offered + kNoise;
    const std::vector<charger::Phase> phases = charger::PhaseModeToPhases(action.TargetPhaseMode);
    for (const auto& [phase, amps] : charger::MeterCurrents(charger))
      if (amps > (std::ranges::find(phases, phase) != phases.end() ? offered : 0) + kNoise)
        return true;
    return false;
  }

  // A restore to a charger that is not charging is sent once: its adapter confirms it only once
  // the car charges, so until then it is not sent again, and the next charging start sends it
  // anew.
  bool idleRestoreSent(std::int64_t id) {
    base::MutexLock lock(idleLock_);
    return idleRestores_.contains(id);
  }
  void forgetIdleRestore(std::int64_t id) {
    base::MutexLock lock(idleLock_);
    idleRestores_.erase(id);
  }
  void noteIdleRestore(const LoadBalancingCapableCarCharger& charger,
                       const sch::EffectiveBalancingAction& action, const Result<void>& r) {
    if (r || charger.IsScaledUp() || !IsRestore(action) ||
        !devicemanager::IsCommandTimeout(r.error()))
      return;
    base::MutexLock lock(idleLock_);
    idleRestores_.insert(charger.ID());
  }

  // The first command of a guard's action that changes the charger keeps what it had before, so
  // that the charger is given back that, and only a charger a guard changed is given back at all.
  void keepBefore(const LoadBalancingCapableCarCharger& charger,
                  const sch::EffectiveBalancingAction& action) {
    if (IsRestore(action)) return;
    const std::int64_t offered = charger.OfferedCurrentAt().IsZero() ? 0 : charger.OfferedCurrent();
    if (auto r = scheduler_->KeepChargerBefore(sch::NewBalancingAction(
            charger.ControllerID(), sch::RestoreSource, offered, charger.PhaseMode()));
        !r)
      log::Failure(kExecutorService, "failed to keep the charger's state before the guard",
                   r.error());
  }

  // A charger the pass just started takes its guards' current and phases with the start, not
  // after the back-off that follows a change of its state: one started at its full current drew
  // above the hour's bound until the max guard's next cycle cut it, and its phases came half a
  // minute later still. Of the two, the one that lowers the draw goes first.
  void startWithin(LoadBalancingCapableCarCharger& charger,
                   const sch::EffectiveBalancingAction& action, outcome& o) {
    if (action.TargetOfferedCurrent < charger.OfferedCurrent()) {
      changeCurrent(charger, action, o, false);
      if (!o.lost) switchPhases(charger, action, o, false);
    } else {
      switchPhases(charger, action, o, false);
      if (!o.lost) changeCurrent(charger, action, o, false);
    }
  }

  // A guard's action answers a charging car. The restore gives back what a charger is to start
  // its next charging with, so it is also sent to a charger that is not charging: one whose
  // session ended while it was cut would otherwise start the next session at the cut current.
  static bool takes(const LoadBalancingCapableCarCharger& charger,
                    const sch::EffectiveBalancingAction& action) {
    return charger.IsScaledUp() || IsRestore(action);
  }

  static bool canSwitchPhases(const LoadBalancingCapableCarCharger& charger,
                              const sch::EffectiveBalancingAction& action) {
    return takes(charger, action) && charger.SupportsAdjustingPhaseMode();
  }

  void switchPhases(LoadBalancingCapableCarCharger& charger,
                    const sch::EffectiveBalancingAction& action, outcome& o, bool cool = true) {
    if (!canSwitchPhases(charger, action)) return;
    const devicemanager::PhaseMode mode = charger.PhaseMode();
    if (action.TargetPhaseMode.String().empty() || mode == action.TargetPhaseMode) return;
    auto entry = sch::NewPhaseBalancingLog(action, chargerCurrents(charger), meterCurrents(), mode,
                                           action.TargetPhaseMode, action.TargetPhaseModeSource,
                                           clock_.Now());
    keepBefore(charger, action);
    const std::stop_token yield = yieldFor(charger, action);
    auto r = deviceManager_->SetPhaseMode(charger, action.TargetPhaseMode, yield);
    executions_->settled(charger.ID());
    noteIdleRestore(charger, action, r);
    o.sent = true;
    o.lost = o.lost || connectionFailed(r);
    logBalancing(std::move(entry), r, yield);
    if (r && cool) cooldown(charger);
  }

  void changeCurrent(LoadBalancingCapableCarCharger& charger,
                     const sch::EffectiveBalancingAction& action, outcome& o, bool cool = true) {
    if (!takes(charger, action)) return;
    const std::int64_t offered = charger.OfferedCurrent();
    if (offered == action.TargetOfferedCurrent) return;
    auto entry = sch::NewLoadBalancingLog(action, chargerCurrents(charger), meterCurrents(),
                                          offered, action.TargetOfferedCurrent,
                                          action.TargetOfferedCurrentSource, clock_.Now());
    keepBefore(charger, action);
    const std::stop_token yield = yieldFor(charger, action);
    auto r = deviceManager_->BalanceLoad(charger, action.TargetOfferedCurrent, yield);
    executions_->settled(charger.ID());
    noteIdleRestore(charger, action, r);
    o.sent = true;
    o.lost = o.lost || connectionFailed(r);
    logBalancing(std::move(entry), r, yield);
    if (r && cool) cooldown(charger);
  }

  // A raise or restore yields to a lowering decided while it awaits its confirmation; a lowering
  // yields to nothing.
  std::stop_token yieldFor(const LoadBalancingCapableCarCharger& charger,
                           const sch::EffectiveBalancingAction& action) {
    if (lowers(charger, action)) return {};
    return executions_->yieldable(charger.ID());
  }

  void logScaling(sch::ScalingLog entry, const Result<void>& r, const std::stop_token& yield) {
    if (cutShort(r, yield)) return;
    if (auto logged = operationLogger_->LogScaling(std::move(entry), ResultOf(r)); !logged)
      log::Failure(kExecutorService, "failed to log the operation", logged.error());
  }

  void logBalancing(sch::BalancingLog entry, const Result<void>& r, const std::stop_token& yield) {
    if (cutShort(r, yield)) return;
    if (auto logged = operationLogger_->LogBalancing(std::move(entry), ResultOf(r)); !logged)
      log::Failure(kExecutorService, "failed to log the operation", logged.error());
  }

  // The command could not be sent for want of a connection, or the connection was restored while
  // it awaited its confirmation.
  static bool connectionFailed(const Result<void>& r) {
    return !r && r.error().Is(base::ErrorKind::kUnavailable);
  }

  // A command the service's stop, or a lowering decided meanwhile (`yield`), cut short says
  // nothing about the device: it is logged as what it is, and no failure is recorded against the
  // device.
  static bool cutShort(const Result<void>& r, const std::stop_token& yield) {
    if (r || !devicemanager::IsStopped(r.error())) return false;
    const char* what = yield.stop_requested()
                           ? "a lowering ended the wait for a command's confirmation"
                           : "the stop cut a command short";
    log::Info(fmt::format("{}: {}", kExecutorService, what), {{"error", r.error().Text()}});
    return true;
  }

  double meterPower() const {
    auto meter = deviceStore_->GetMainMeter();
    return meter ? meter->Power() : 0;
  }

  std::optional<sch::PhaseCurrents> meterCurrents() const {
    auto meter = deviceStore_->GetMainMeter();
    if (!meter) return std::nullopt;
    return meter->PhasesCurrent();
  }

  // A charger that never reported a phase current is logged with none rather than an empty map.
  static std::optional<sch::PhaseCurrents> chargerCurrents(
      const LoadBalancingCapableCarCharger& charger) {
    auto currents = charger.PhasesCurrent();
    if (currents.empty()) return std::nullopt;
    return currents;
  }

  // The device stays busy meanwhile, so the next cycle cannot command it before it settled.
  void cooldown(const Controller& c) const { executions_->pause(c.ID(), executionCooldown_); }

  const std::shared_ptr<devicemanager::Manager> deviceManager_;
  const std::shared_ptr<devicemanager::Store> deviceStore_;
  const std::shared_ptr<sch::Scheduler> scheduler_;
  const std::shared_ptr<sch::OperationLogger> operationLogger_;
  const base::Clock& clock_;
  base::Environment& env_;

  std::mutex lock_;  // guards started_; held by Stop while it waits
  bool started_ = false;

  base::Mutex idleLock_;
  std::set<std::int64_t> idleRestores_ LW_GUARDED_BY(idleLock_);  // chargers sent a restore idle

  base::Mutex resumedLock_;
  // The actions held at the start, until their chargers reported.
  std::map<std::int64_t, sch::EffectiveBalancingAction> resumed_ LW_GUARDED_BY(resumedLock_);

  const std::shared_ptr<executionState> executions_;

  const base::Duration executionCooldown_;
};

}  // namespace

bool IsWayBack(const schedule::Span& span, const base::Time& now) {
  const bool guards = span.Tier != sch::TierOverride && span.Tier != sch::TierForcedOverride;
  return guards && !span.To.After(now);
}

bool IsRestore(const schedule::EffectiveBalancingAction& action) {
  return action.TargetOfferedCurrentSource == sch::RestoreSource &&
         (action.TargetPhaseModeSource.empty() ||
          action.TargetPhaseModeSource == sch::RestoreSource);
}

std::shared_ptr<ScheduleExecutor> NewScheduleExecutor(
    std::shared_ptr<devicemanager::Manager> deviceManager,
    std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<schedule::Scheduler> scheduler,
    std::shared_ptr<schedule::OperationLogger> operationLogger, base::Duration executionCooldown,
    const base::Clock& clock, base::Environment& env) {
  return std::make_shared<scheduleExecutor>(std::move(deviceManager), std::move(deviceStore),
                                            std::move(scheduler), std::move(operationLogger),
                                            executionCooldown, clock, env);
}

}  // namespace loadwarden::loadwarden
