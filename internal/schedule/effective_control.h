#pragma once
// What is in force, device by device: the merge of a charger's balancing actions into the one
// action the executor applies, the end of a guard's pause beside the other guards' holds, the
// devices the guard cycle drives, the devices loadwarden controls, and the control the
// effective-schedule report names for each device. Also the eligible-device lines of the guards'
// reports. The guards state their wishes and bounds and never read each other's; how they
// combine is decided here alone.
//
//   auto action = mergeBalancingActions(rs.Actions.FilterDevices({7}), bounded);  // or none
//   span.To = pauseEnd(span, rs.Spans);
//   auto control = calculateEffectiveControl(span, action, actions, effectiveControllerOf(*c));
//   auto lines = EligibleDevices(guard.GetEligibleDevices());             // by device id
//
// Plain functions over values; the scheduler calls them under its own lock. Thread-compatible.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/components.h"
#include "internal/devicemanager/device.h"
#include "internal/devicemanager/state.h"
#include "internal/schedule/model.h"
#include "internal/schedule/recent_schedule.h"

namespace loadwarden::schedule {

inline const EffectiveControl EffectiveControlManaging = "managing";
inline const EffectiveControl EffectiveControlOptimizingForBalance = "optimizing_for_balance";
inline const EffectiveControl EffectiveControlOptimizingForTariffs = "optimizing_for_tariffs";
inline const EffectiveControl EffectiveControlOptimizingForCost = "optimizing_for_cost";
inline const EffectiveControl EffectiveControlOptimizingForDeparture = "optimizing_for_departure";
inline const EffectiveControl EffectiveControlOverridingOptimization = "overriding_optimization";

inline const EffectiveControlType EffectiveControlTypeMonitoring = "monitoring";
inline const EffectiveControlType EffectiveControlTypeBalancing = "balancing";
inline const EffectiveControlType EffectiveControlTypeBoosting = "boosting";
inline const EffectiveControlType EffectiveControlTypeThrottling = "throttling";
inline const EffectiveControlType EffectiveControlTypeIdling = "idling";

// What the control table needs of a controller, read once.
struct effectiveController {
  devicemanager::DeviceCategory Category;
  std::int64_t ControllerID = 0;
  devicemanager::StateValue State;
};
effectiveController effectiveControllerOf(const devicemanager::Controller& c);

struct effectiveControl {
  EffectiveControl Control;
  EffectiveControlType Type;
  std::optional<base::Time> TimeContext;
  friend bool operator==(const effectiveControl&, const effectiveControl&) = default;
};

// 1 for the one-phase modes, 2 for the two-phase ones, 3 for every other text (empty included).
int phaseCount(const devicemanager::PhaseMode& mode);

// The current `a` allows a charger on `phases` phases: another source's current and phase mode
// state a power, shared out over those phases (rounded down); the balance guard's action, and one
// without a phase mode, limit the current itself.
std::int64_t allowedCurrent(const BalancingAction& a, int phases);

// The merge of one device's actions, in held order, into one decision that keeps within each.
// The balance guard's action gives the choices the fuse allows: the first whose phases the other
// actions' power allows (LeastAllowed on each of them, AwaitsPower not while `powerBounded`, a
// guard bounds the charger's power, and no other action has said it), the one phase another
// action names first among the one-phase choices where the action FollowsPhase, and the first
// choice when none fits; at UnboundCurrent while the power is not said. That choice's phase mode
// stands at the lowest current any action allows on those phases (another source's current and
// phase mode bound the power; one without a phase mode bounds the current), unless that falls
// below the least current a charger takes; otherwise the lowest current and the fewest phases
// (first on ties). None without actions.
std::optional<EffectiveBalancingAction> mergeBalancingActions(const BalancingActions& actions,
                                                              bool powerBounded = false);

// When a guard's pause of a device ends: at its own end, or at the start of another pending or
// active hold down of the device that begins less than five minutes after it (the latest such
// start), since a device started in the gap would be stopped again minutes later. A longer gap is
// the device's to use.
base::Time pauseEnd(const Span& pause, const Spans& held);

// The devices with an active span (first appearance), then those with only actions (held order).
std::vector<std::int64_t> controlledDevices(const recentSchedule& rs);

// The first row of the control table that applies.
effectiveControl calculateEffectiveControl(const std::optional<Span>& span,
                                           const std::optional<EffectiveBalancingAction>& action,
                                           const BalancingActions& actions,
                                           const effectiveController& controller);

// The effective-schedule line of a device loadwarden controls. A device it does not control has
// a line of its id alone, whose spans and actions the scheduler never gathers.
EffectiveDeviceSchedule newEffectiveDeviceSchedule(const effectiveController& controller,
                                                   const std::optional<Span>& effectiveSpan,
                                                   Spans activeSpans, BalancingActions actions,
                                                   bool powerBounded = false);

// The devices loadwarden controls: every id of `configured` (in order) that one of the offered
// controllers answers to, as that controller's id. A later offer of the same controller id
// replaces an earlier one.
std::vector<std::int64_t> eligibleForControlDeviceIDs(
    const std::vector<devicemanager::Controllers>& offered,
    const std::vector<std::int64_t>& configured);

// One device a guard may control, as its eligible-devices report lists it.
struct EligibleDevice {
  std::string Name;
  std::int64_t DeviceID = 0;
  devicemanager::DeviceCategory DeviceCategory;
  double MaximumPower = 0;     // W
  double MaximumAmperage = 0;  // A
  friend bool operator==(const EligibleDevice&, const EligibleDevice&) = default;
};

// One line per controller, by device id.
std::vector<EligibleDevice> EligibleDevices(const devicemanager::Controllers& controllers);

}  // namespace loadwarden::schedule

template <>
struct base::json::Fields<loadwarden::schedule::EligibleDevice> {
  using R = loadwarden::schedule::EligibleDevice;
  static constexpr auto value =
      std::tuple{Field("name", &R::Name), Field("id", &R::DeviceID),
                 Field("category", &R::DeviceCategory), Field("maximum_power", &R::MaximumPower),
                 Field("maximum_amperage", &R::MaximumAmperage, kOmitEmpty)};
};
