#include "internal/schedule/effective_control.h"

#include <algorithm>
#include <array>

#include "internal/schedule/list_helpers.h"

namespace loadwarden::schedule {

namespace {

// The least current a charger is offered, A: below it many cars stop charging.
constexpr std::int64_t kLeastChargingCurrent = 7;
// A device started and stopped again within this has been moved back and forth for nothing.
constexpr base::Duration kShortestRun = std::chrono::minutes(5);

bool Contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A car charger that is neither charging nor about to is left to itself whatever is scheduled.
bool IsIdleCharger(const effectiveController& c) {
  static constexpr std::array<std::string_view, 3> kBusy{"charging", "ready_to_charge",
                                                         "switching_phases"};
  return c.Category == devicemanager::DeviceCategoryCarCharging &&
         std::find(kBusy.begin(), kBusy.end(), c.State.State) == kBusy.end();
}

EffectiveControlType ByType(const Span& s) {
  if (s.Type == SpanTypeKeepScaledUp) return EffectiveControlTypeBoosting;
  if (s.Type == SpanTypeKeepScaledDown) return EffectiveControlTypeThrottling;
  return EffectiveControlTypeMonitoring;
}

}  // namespace

effectiveController effectiveControllerOf(const devicemanager::Controller& c) {
  return {c.Category(), c.ControllerID(), c.State()};
}

int phaseCount(const devicemanager::PhaseMode& phaseMode) {
  const std::string& mode = phaseMode.String();
  if (mode == "NL1" || mode == "NL2" || mode == "NL3") return 1;
  if (mode == "L1L2" || mode == "L2L3" || mode == "L3L1") return 2;
  return 3;
}

std::int64_t allowedCurrent(const BalancingAction& a, int phases) {
  if (a.Source == BalanceGuardSource || a.TargetPhaseMode.String().empty())
    return a.TargetOfferedCurrent;
  return a.TargetOfferedCurrent * phaseCount(a.TargetPhaseMode) / phases;
}

namespace {

// The least current the actions allow on `phases` phases; none without actions.
std::optional<std::int64_t> leastAllowed(const BalancingActions& actions, int phases) {
  std::optional<std::int64_t> least;
  for (const BalancingAction& a : actions) {
    const std::int64_t allowed = allowedCurrent(a, phases);
    least = least ? std::min(*least, allowed) : allowed;
  }
  return least;
}

// The balance guard decides for the fuse alone; what the other guards' power leaves of its
// choices is decided here, so that the charger is given phases within both and neither guard's
// next decision moves it again.
BalancingAction chooseWithin(const BalancingAction& balance, const BalancingActions& others,
                             bool powerBounded) {
  if (balance.Choices.empty()) return balance;
  const bool unsaid = powerBounded && others.empty();
  std::optional<devicemanager::PhaseMode> othersPhase;
  for (const BalancingAction& a : others)
    if (phaseCount(a.TargetPhaseMode) == 1) {
      othersPhase = a.TargetPhaseMode;
      break;
    }
  const auto fits = [&](const PhaseChoice& c) {
    if (auto allowed = leastAllowed(others, phaseCount(c.PhaseMode)))
      return *allowed >= c.LeastAllowed;
    return !(c.AwaitsPower && unsaid);
  };
  const std::vector<PhaseChoice>& choices = balance.Choices;
  const PhaseChoice* chosen = &choices.front();
  for (auto it = choices.begin(); it != choices.end(); ++it) {
    if (!fits(*it)) continue;
    chosen = &*it;
    if (balance.FollowsPhase && othersPhase && phaseCount(it->PhaseMode) == 1) {
      auto same = std::find_if(it, choices.end(), [&](const PhaseChoice& c) {
        return c.PhaseMode == *othersPhase && fits(c);
      });
      if (same != choices.end()) chosen = &*same;
    }
    break;
  }
  BalancingAction out = balance;
  out.TargetPhaseMode = chosen->PhaseMode;
  out.TargetOfferedCurrent =
      unsaid && chosen->UnboundCurrent > 0 ? chosen->UnboundCurrent : chosen->Current;
  return out;
}

}  // namespace

std::optional<EffectiveBalancingAction> mergeBalancingActions(const BalancingActions& all,
                                                              bool powerBounded) {
  if (all.empty()) return std::nullopt;
  // The restore gives a charger back what no guard limits any more: it stands only alone, so
  // that its three phases never join a guard's current into a power that guard did not allow.
  BalancingActions actions =
      keepIf(all, [](const BalancingAction& a) { return a.Source != RestoreSource; });
  if (actions.empty()) actions = all;
  const BalancingActions others =
      keepIf(actions, [](const BalancingAction& a) { return a.Source != BalanceGuardSource; });
  for (BalancingAction& a : actions)
    if (a.Source == BalanceGuardSource) a = chooseWithin(a, others, powerBounded);
  const BalancingAction* current = &actions.front();
  const BalancingAction* fewest = &actions.front();
  const BalancingAction* firstOfBalance = nullptr;
  for (const BalancingAction& a : actions) {
    if (a.TargetOfferedCurrent < current->TargetOfferedCurrent) current = &a;
    if (phaseCount(a.TargetPhaseMode) < phaseCount(fewest->TargetPhaseMode)) fewest = &a;
    if (firstOfBalance == nullptr && a.Source == BalanceGuardSource) firstOfBalance = &a;
  }
  const BalancingAction* phase = fewest;
  std::int64_t target = current->TargetOfferedCurrent;
  if (firstOfBalance != nullptr) {
    // The balance guard chose its phases for the fuse: the charger keeps them, at the lowest
    // current any action allows on them. Another guard's phase mode and current state a power
    // (the max guard's ladder), which on the balance guard's phases is a current of its own;
    // taking one guard's phases with the other's current gave a charger a power neither chose,
    // and each guard then undid the other. An action without a phase mode limits the current.
    const int phases = phaseCount(firstOfBalance->TargetPhaseMode);
    const BalancingAction* bound = nullptr;
    std::int64_t least = 0;
    for (const BalancingAction& a : actions) {
      const std::int64_t allowed = allowedCurrent(a, phases);
      if (bound == nullptr || allowed < least) {  // the first held on ties
        least = allowed;
        bound = &a;
      }
    }
    // Too little power for the least current on the balance guard's phases: the fewest phases
    // at the lowest current then keep within both, since the balance guard's more phases each
    // had room for its current.
    if (least >= kLeastChargingCurrent || least >= firstOfBalance->TargetOfferedCurrent) {
      phase = firstOfBalance;
      current = bound;
      target = least;
    }
  }

  EffectiveBalancingAction out;
  out.OfferedCurrentActionID = current->ID;
  out.CreatedAt = current->CreatedAt;
  out.DeviceID = current->DeviceID;
  out.TargetOfferedCurrent = target;
  out.TargetOfferedCurrentSource = current->Source;
  out.PhaseModeActionID = phase->ID;
  out.TargetPhaseMode = phase->TargetPhaseMode;
  out.TargetPhaseModeSource = phase->Source;
  return out;
}

base::Time pauseEnd(const Span& pause, const Spans& held) {
  base::Time out = pause.To;
  for (const Span& s : held) {
    if (s.DeviceID != pause.DeviceID || s.Type != SpanTypeKeepScaledDown) continue;
    if (s.Status != SpanStatusActive && s.Status != SpanStatusPending) continue;
    if (s.From.After(out) && s.From.Before(pause.To.Add(kShortestRun))) out = s.From;
  }
  return out;
}

std::vector<std::int64_t> controlledDevices(const recentSchedule& rs) {
  std::vector<std::int64_t> ids = rs.scheduleSpansDevices();
  for (const BalancingAction& a : rs.Actions)
    if (!Contains(ids, a.DeviceID)) ids.push_back(a.DeviceID);
  return ids;
}

effectiveControl calculateEffectiveControl(const std::optional<Span>& span,
                                           const std::optional<EffectiveBalancingAction>& action,
                                           const BalancingActions& actions,
                                           const effectiveController& controller) {
  const effectiveControl managing{EffectiveControlManaging, EffectiveControlTypeMonitoring, {}};
  if (!span && actions.empty()) return managing;
  if (IsIdleCharger(controller)) return managing;
  if (!actions.empty() && action && (!span || span->Type != SpanTypeKeepScaledDown)) {
    if (action->TargetOfferedCurrentSource == BalanceGuardSource)
      return {EffectiveControlOptimizingForBalance, EffectiveControlTypeBalancing, {}};
    return {EffectiveControlOptimizingForTariffs, EffectiveControlTypeBalancing, {}};
  }
  if (!span) return managing;
  if (span->Tier == TierBalance) return {EffectiveControlOptimizingForBalance, ByType(*span), {}};
  if (span->Tier == TierOverride || span->Tier == TierForcedOverride)
    return {EffectiveControlOverridingOptimization, EffectiveControlTypeIdling, {}};
  if (span->Tier == TierGuardianship)
    return {EffectiveControlOptimizingForTariffs, ByType(*span), span->To};
  if (span->Tier == TierOptimization) {
    if (span->Context == SpanContextLowPrice || span->Context == SpanContextHighPrice)
      return {EffectiveControlOptimizingForCost, ByType(*span), span->To};
    if (span->Context == SpanContextDeparture)
      return {EffectiveControlOptimizingForDeparture, ByType(*span), span->ContextTime};
  }
  return managing;
}

EffectiveDeviceSchedule newEffectiveDeviceSchedule(const effectiveController& controller,
                                                   const std::optional<Span>& effectiveSpan,
                                                   Spans activeSpans, BalancingActions actions,
                                                   bool powerBounded) {
  EffectiveDeviceSchedule line;
  line.DeviceID = controller.ControllerID;
  line.Controlled = true;
  line.EffectiveAction = mergeBalancingActions(actions, powerBounded);
  auto control =
      calculateEffectiveControl(effectiveSpan, line.EffectiveAction, actions, controller);
  std::stable_sort(activeSpans.begin(), activeSpans.end(), [](const Span& a, const Span& b) {
    return Priority(a.Tier) > Priority(b.Tier);
  });
  std::stable_sort(actions.begin(), actions.end(),
                   [](const BalancingAction& a, const BalancingAction& b) {
                     return a.CreatedAt.After(b.CreatedAt);
                   });
  line.Spans = std::move(activeSpans);
  line.Actions = std::move(actions);
  if (effectiveSpan) line.EffectiveSpanID = effectiveSpan->SpanID;
  line.EffectiveControl = control.Control;
  line.EffectiveControlType = control.Type;
  line.EffectiveControlTimeContext = control.TimeContext;
  return line;
}

std::vector<std::int64_t> eligibleForControlDeviceIDs(
    const std::vector<devicemanager::Controllers>& offered,
    const std::vector<std::int64_t>& configured) {
  devicemanager::Controllers gathered;
  for (const devicemanager::Controllers& list : offered) {
    for (const auto& c : list) {
      if (!c) continue;
      auto same = std::find_if(gathered.begin(), gathered.end(), [&](const auto& g) {
        return g->ControllerID() == c->ControllerID();
      });
      if (same == gathered.end())
        gathered.push_back(c);
      else
        *same = c;
    }
  }
  return gathered.FilterByIDs(configured).ControllerIDs();
}

std::vector<EligibleDevice> EligibleDevices(const devicemanager::Controllers& controllers) {
  std::vector<EligibleDevice> out;
  out.reserve(controllers.size());
  for (const auto& c : controllers) {
    if (!c) continue;
    out.push_back(
        {c->Name(), c->ControllerID(), c->Category(), c->MaximumPower(), c->MaximumCurrent()});
  }
  std::stable_sort(out.begin(), out.end(), [](const EligibleDevice& a, const EligibleDevice& b) {
    return a.DeviceID < b.DeviceID;
  });
  return out;
}

}  // namespace loadwarden::schedule
