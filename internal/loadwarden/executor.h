#pragma once
// The schedule executor turns each device's effective span and balancing action into device
// commands: it scales the device up or down as the span says, brings it back to the state it had
// before the span once a span that asked for it has ended, and sets a load-balancing charger's
// phase mode or offered current as the action says. Every command goes through the device
// manager, which waits for the device's confirmation, and is recorded by the operation logger;
// after each successful command the device stays busy for the execution cool-down.
//
//   auto executor = NewScheduleExecutor(manager, store, scheduler, logger, 30s);
//   executor->Start();
//   executor->Execute(controller, scheduler->EffectiveScheduleSpan(id),
//                     scheduler->EffectiveBalancingAction(id));      // returns at once
//   executor->Stop();                       // ends the cool-downs, waits for every execution
//
// One execution per device runs at a time, each on a thread of its own. A request for a device
// whose execution (or cool-down) is still running is kept, in place of any kept before, and runs
// as soon as that execution ends, with its span as the scheduler then holds it: a decision made
// while the device's last command awaited its confirmation reaches it then, not at the next
// guard cycle. Execute works whether or not the service is started; a request kept while the
// executor stops is dropped.
//
// A command awaiting its device's confirmation ends with the service's stop, which the device
// manager sees; Stop itself ends the cool-downs. A command cut short so is logged as such and
// recorded nowhere as a failure.
//
// Ownership: built once at start-up and shared; every execution keeps the executor, the
// controller and the collaborators alive until it ends, and lets go of them before Stop can
// return. Thread-safe: Execute may be called from any thread; it only takes the busy set's lock.
// Stop waits without blocking Execute.
#include <memory>
#include <optional>

#include "base/time.h"
#include "brackenfold/root/service/service.h"
#include "internal/devicemanager/device.h"
#include "internal/devicemanager/manager.h"
#include "internal/devicemanager/store.h"
#include "internal/schedule/model.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"

namespace loadwarden::loadwarden {

class ScheduleExecutor : public brackenfold::root::Service {
 public:
  // Starts the device's execution, or keeps the request for when the running one ends; neither a
  // span nor an action, or no controller, does nothing. An action for a controller that is no
  // load-balancing charger is ignored.
  virtual void Execute(std::shared_ptr<devicemanager::Controller> controller,
                       std::optional<schedule::Span> span,
                       std::optional<schedule::EffectiveBalancingAction> action) = 0;
  // "schedule executor: already started" when started.
  base::Result<void> Start() override = 0;
  // "schedule executor: already stopped" when not started; otherwise ends every cool-down and
  // returns once every running execution has ended and let go of what it used.
  base::Result<void> Stop() override = 0;
};

// `executionCooldown` is the pause after each successful command; Stop ends it.
std::shared_ptr<ScheduleExecutor> NewScheduleExecutor(
    std::shared_ptr<devicemanager::Manager> deviceManager,
    std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<schedule::Scheduler> scheduler,
    std::shared_ptr<schedule::OperationLogger> operationLogger, base::Duration executionCooldown);

}  // namespace loadwarden::loadwarden
