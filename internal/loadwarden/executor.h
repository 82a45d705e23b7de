#pragma once
// The schedule executor turns each device's effective span and balancing action into device
// commands: it scales the device up or down as the span says, brings it back to the state it had
// before the span once a span that asked for it has ended, and sets a load-balancing charger's
// phase mode or offered current as the action says. Every command goes through the device
// manager, which waits for the device's confirmation, and is recorded by the operation logger;
// after each successful command the device stays busy for the execution cool-down.
//
//   auto executor = NewScheduleExecutor(manager, store, scheduler, logger, 30s, env, env);
//   executor->Start();
//   executor->Execute(controller);          // returns at once; the pass reads the scheduler
//   executor->Execute(controller, Pass::kGiveBack);   // guarding is off: only the way back
//   executor->Stop();                       // ends the cool-downs, waits for every execution
//
// The executor keeps no span or action of its own: a pass reads the device's effective span and
// action from the scheduler when it runs, so what the scheduler withdrew or changed meanwhile is
// what the device gets. One pass per device runs at a time, each on a thread of its own. A
// request for a device whose pass (or cool-down) is still running is remembered, the latest kind
// in place of any before, and another pass runs as soon as that one ends: a decision made while
// the device's last command awaited its confirmation reaches it then, not at the next guard
// cycle. A request that lowers a charger's offered current (an overload's answer) ends that
// device's cool-down, so it waits only for the confirmation of the command ahead of it; raises
// and every other command wait the cool-down out. A command that failed because the broker
// connection was lost or restored drops the remembered request: what was decided before then is
// decided again, and the guard cycle hands the next pass. Execute works whether or not the service
// is started; a request remembered while the executor stops is dropped. The guards' action the
// scheduler held when the executor was built waits, for a charging charger whose current and
// phases the store has not heard yet, for the charger's reports, unless the charger's meter shows
// it drawing beyond it; any other action does not wait.
//
// A command awaiting its device's confirmation ends with the service's stop, which the device
// manager sees; the cool-downs end with the service's stop (the environment's) and with Stop
// itself. A command cut short so is logged as such and recorded nowhere as a failure.
//
// Ownership: built once at start-up and shared; every execution keeps the executor, the
// controller and the collaborators alive until it ends, and lets go of them before Stop can
// return. Thread-safe: Execute may be called from any thread; it reads the device's action from
// the scheduler and takes the busy set's lock.
// Stop waits without blocking Execute.
#include <memory>

#include "base/clock.h"
#include "base/environment.h"
#include "base/time.h"
#include "brackenfold/root/service/service.h"
#include "internal/devicemanager/device.h"
#include "internal/devicemanager/manager.h"
#include "internal/devicemanager/store.h"
#include "internal/schedule/model.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"

namespace loadwarden::loadwarden {

// What a pass may execute.
enum class Pass {
  kGuard,     // the device's effective span and action
  kGiveBack,  // guarding is off: only a guard's span that has ended (its revert) and the restore
};

// What a give-back pass executes: a guard's span (any tier but the user's overrides) that has
// ended by `now`, and the scheduler's restore of a charger.
bool IsWayBack(const schedule::Span& span, const base::Time& now);
bool IsRestore(const schedule::EffectiveBalancingAction& action);

class ScheduleExecutor : public brackenfold::root::Service {
 public:
  // Starts a pass for the device, or remembers that one is needed when the running one ends; no
  // controller does nothing. An action for a controller that is no load-balancing charger is
  // ignored.
  virtual void Execute(std::shared_ptr<devicemanager::Controller> controller,
                       Pass pass = Pass::kGuard) = 0;
  // "schedule executor: already started" when started.
  base::Result<void> Start() override = 0;
  // "schedule executor: already stopped" when not started; otherwise ends every cool-down and
  // returns once every running execution has ended and let go of what it used.
  base::Result<void> Stop() override = 0;
};

// `executionCooldown` is the pause after each successful command; Stop ends it. `clock` tells
// whether a span has ended; the executions run on threads of `env`, which times the cool-downs
// and whose stop ends them. Both outlive the executor's executions.
std::shared_ptr<ScheduleExecutor> NewScheduleExecutor(
    std::shared_ptr<devicemanager::Manager> deviceManager,
    std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<schedule::Scheduler> scheduler,
    std::shared_ptr<schedule::OperationLogger> operationLogger, base::Duration executionCooldown,
    const base::Clock& clock, base::Environment& env);

}  // namespace loadwarden::loadwarden
