#include "internal/balanceguard/engine.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "internal/schedule/effective_control.h"

namespace loadwarden::balanceguard {

namespace {

using charger::Device;
using charger::FeatureStatusUnsupported;
using charger::Phase;
using charger::PhaseMode;

// The least current a charger can be offered, A; also what a paused charger is left at.
constexpr std::int64_t kMinimumCurrent = 7;
// Back to three phases only with one ampere more on every phase than it takes to stay on them:
// with one threshold both ways a tenth of an ampere in another load would flip the mode at every
// phase-change back-off.
constexpr std::int64_t kReturnTo3PhasesCurrent = kMinimumCurrent + 1;
// A raise keeps this much room beyond its step, A, for the same reason: a room that wavers by a
// fraction of an ampere around a whole one would otherwise step the charger up and down again at
// every balancing back-off. Lowering keeps its own rounding, so the fuse is never given up.
constexpr double kRaiseMargin = 1;

base::Time Latest(const std::vector<Device>& devices, base::Time Device::*field) {
  base::Time latest;
  for (const Device& d : devices)
    if ((d.*field).After(latest)) latest = d.*field;
  return latest;
}

// Now is strictly before `since` + `backoff`; an unset `since` never holds.
bool Within(const base::Time& now, const base::Time& since, base::Duration backoff) {
  return !since.IsZero() && now.Before(since.Add(backoff));
}

bool Supports(const Device& d, const PhaseMode& mode) {
  return std::ranges::find(d.SupportedPhaseModes, mode) != d.SupportedPhaseModes.end();
}

bool IsOnePhase(const PhaseMode& mode) { return charger::PhaseModeToPhases(mode).size() == 1; }

bool CanSwitchPhases(const Device& d) {
  return d.SupportsPhaseBalancing() && d.ConnectionEarthing == charger::GridTypeTN;
}

// The best single phase with room for the minimum current that the charger supports, searched
// from the most available down; stops early at `stopAt` (no better phase than the present one).
PhaseMode BestSinglePhase(const Device& d, const charger::Currents& avail,
                          const Phase* stopAt = nullptr) {
  for (const Phase& p : avail.Descending()) {
    if (stopAt && p == *stopAt) break;
    if (avail.at(p) < kMinimumCurrent) break;
    PhaseMode mode = charger::phasesToPhaseMode(charger::GridTypeTN, {p});
    if (Supports(d, mode)) return mode;
  }
  return {};
}

using balancer = std::function<void(const Device&, const Data&, Recommendation&)>;

// The charger gets the balance guard's phases only within the other guards' power: below the
// least current on three phases it would be given another guard's one phase at a current chosen
// for three, and each guard's next decision would move it again. So three phases are left when
// that power is too small for them, and taken only when it has room for the return current; a
// charger another guard controls without having said its power yet keeps its phases.
bool OthersForbid3Phases(const Device& d, const Data& data) {
  const auto allowed = data.AllowedByOthers(d.ID, 3);
  return allowed && *allowed < kMinimumCurrent;
}

bool OthersAllowReturnTo3Phases(const Device& d, const Data& data) {
  const auto allowed = data.AllowedByOthers(d.ID, 3);
  if (!allowed) return std::ranges::find(data.SharedDevices, d.ID) == data.SharedDevices.end();
  return *allowed >= kReturnTo3PhasesCurrent;
}

void switchFrom3PhasesTo1Phase(const Device& d, const Data& data, Recommendation& r) {
  if (!CanSwitchPhases(d) || d.PhaseMode != charger::PhaseModeNL1L2L3) return;
  const charger::Currents avail = data.Available();
  // A car that cannot charge on three phases moves to its best phase even when three would fit.
  if (avail.Min() >= kMinimumCurrent && d.Supports3PhaseCharging != FeatureStatusUnsupported &&
      !OthersForbid3Phases(d, data))
    return;
  // The phase another guard sends the charger to, while it has room: choosing another one would
  // switch the charger twice.
  if (auto other = data.OthersOnePhase(d.ID); other && Supports(d, *other)) {
    const auto phases = charger::PhaseModeToPhases(*other);
    if (avail.MinFor(phases) >= kMinimumCurrent) {
      r.TargetPhaseMode = *other;
      return;
    }
  }
  if (PhaseMode mode = BestSinglePhase(d, avail); !mode.String().empty()) r.TargetPhaseMode = mode;
}

void switchFrom1PhaseTo3Phases(const Device& d, const Data& data, Recommendation& r) {
  if (!CanSwitchPhases(d) || !IsOnePhase(d.PhaseMode)) return;
  if (d.Supports3PhaseCharging == FeatureStatusUnsupported) return;
  // A charger without the three-phase mode would refuse the command, and since one execution
  // changes either the phase or the current, its current would then never change again.
  if (!Supports(d, charger::PhaseModeNL1L2L3)) return;
  if (data.Available().Min() >= kReturnTo3PhasesCurrent && OthersAllowReturnTo3Phases(d, data))
    r.TargetPhaseMode = charger::PhaseModeNL1L2L3;
}

void switchFrom1PhaseTo1Phase(const Device& d, const Data& data, Recommendation& r) {
  if (!CanSwitchPhases(d) || !IsOnePhase(d.PhaseMode)) return;
  const Phase present = charger::PhaseModeToPhases(d.PhaseMode).front();
  const charger::Currents avail = data.Available();
  if (avail.at(present) >= kMinimumCurrent) return;
  if (PhaseMode mode = BestSinglePhase(d, avail, &present); !mode.String().empty())
    r.TargetPhaseMode = mode;
}

void keepSamePhaseMode(const Device& d, const Data&, Recommendation& r) {
  if (r.TargetPhaseMode.String().empty()) r.TargetPhaseMode = d.PhaseMode;
}

void adjustCurrent(const Device& d, const Data& data, Recommendation& r) {
  const std::vector<Phase> phases = d.TargetPhases(r.TargetPhaseMode);
  const double least = data.Available().MinFor(phases);
  if (least < kMinimumCurrent) return;
  std::int64_t target =
      std::min(d.EffectiveMaximumCurrentLimit(), static_cast<std::int64_t>(least));
  // Another guard that controls the charger and has not said what power it allows may be about to
  // lower it: a raise now would be taken back by its first decision.
  if (target > d.CurrentLimit && d.CurrentLimit >= kMinimumCurrent &&
      r.TargetPhaseMode == d.PhaseMode && !data.AllowedByOthers(d.ID, 1) &&
      std::ranges::find(data.SharedDevices, d.ID) != data.SharedDevices.end())
    target = d.CurrentLimit;
  // Only a raise on the present phases from a current the charger holds keeps the margin; a new
  // phase mode takes its current at once.
  if (target > d.CurrentLimit && d.CurrentLimit >= kMinimumCurrent &&
      r.TargetPhaseMode == d.PhaseMode) {
    charger::Currents room = data.Baseline();
    for (auto& [p, baseline] : room) baseline = data.Household.MaxAllowedCurrent() - baseline;
    target = std::max(d.CurrentLimit, std::min(target, static_cast<std::int64_t>(std::floor(
                                                           room.MinFor(phases) - kRaiseMargin))));
  }
  r.TargetCurrentLimit = target;
}

class engine final : public Engine {
 public:
  engine(std::shared_ptr<const ConfigService> cfg, const base::Clock& clock)
      : cfg_(std::move(cfg)),
        clock_(clock),
        balancers_{switchFrom3PhasesTo1Phase, switchFrom1PhaseTo3Phases, switchFrom1PhaseTo1Phase,
                   keepSamePhaseMode, adjustCurrent} {}

  Recommendations Calculate(const Data& data) const override {
    const auto devices = data.ActiveOrPausedDevices();
    if (devices.empty()) return {};
    const Device& d = devices.front();
    Recommendation r{.DeviceID = d.ID};
    for (const auto& b : balancers_) b(d, data, r);
    if (r.TargetCurrentLimit == 0) {
      r.Pause = !cfg_->GetLoadwardenDisableChargerPausing();
      r.TargetCurrentLimit = kMinimumCurrent;
    }
    return {r};
  }

  std::pair<bool, WaitReason> Wait(const Data& data) const override {
    const base::Time now = clock_.Now();
    const Household& h = data.Household;
    const base::Time lastBalance = data.LastBalanceAt();
    // A fuse in overload is answered within the overload back-off whatever was done before: the
    // balancing back-off paces raises and the settling of a step, never the answer to an overload.
    const bool overloaded = h.IsOverloaded();
    if (!overloaded && Within(now, lastBalance, h.BalancingBackoff))
      return {true, WaitReasonDevicesRecentlyBalanced};
    if (data.HasOngoingPause()) {
      if (Within(now, data.LastPausedAt(), h.PauseBackoff))
        return {true, WaitReasonChargingCurrentlyPaused};
      return {false, ""};
    }
    if (data.HasOngoingPhaseModeChange()) return {true, WaitReasonPhaseModeChange};
    if (Within(now, data.LastPhaseModeChangeAt(), h.PhaseChangeBackoff))
      return {true, WaitReasonPhaseModeChange};
    // An overloaded household is balanced even while charging is unsteady.
    if (overloaded) {
      if (Within(now, lastBalance, h.OverloadBackoff)) return {true, WaitReasonHouseholdOverloaded};
      return {false, ""};
    }
    if (data.HasUnstableCharging()) return {true, WaitReasonUnstableCharging};
    return {false, ""};
  }

 private:
  const std::shared_ptr<const ConfigService> cfg_;
  const base::Clock& clock_;
  const std::vector<balancer> balancers_;
};

}  // namespace

double Household::MaxAllowedCurrent() const {
  return static_cast<double>(CurrentLimit) * Threshold;
}

std::vector<Phase> Household::OverloadedPhases() const {
  std::vector<Phase> out;
  const double allowed = MaxAllowedCurrent();
  for (const auto& [p, current] : Currents)
    if (current > allowed) out.push_back(p);
  return out;
}

bool Household::IsOverloaded() const { return !OverloadedPhases().empty(); }

charger::Currents Data::Baseline() const {
  charger::Currents out;
  for (const Phase& p : charger::AllPhases()) {
    auto it = Household.Currents.find(p);
    out[p] = it == Household.Currents.end() ? 0 : it->second;
  }
  for (const Device& d : Devices)
    for (const auto& [p, consumed] : d.ConsumedCurrent()) out[p] -= consumed;
  for (auto& [p, v] : out) v = std::max(v, 0.0);
  return out;
}

charger::Currents Data::Available() const {
  const double allowed = Household.MaxAllowedCurrent();
  const charger::Currents baseline = Baseline();
  charger::Currents out;
  // The 0.2 lets a remainder of x.8 A or more count as the next whole ampere.
  for (const Phase& p : charger::AllPhases()) out[p] = std::floor(allowed - baseline.at(p) + 0.2);
  return out;
}

std::vector<Device> Data::ActiveOrPausedDevices() const {
  std::vector<Device> out;
  for (const Device& d : Devices)
    if (d.Active || d.Paused) out.push_back(d);
  return out;
}

bool Data::HasOngoingPhaseModeChange() const {
  return std::ranges::any_of(Devices, &Device::SwitchingPhases);
}

bool Data::HasOngoingPause() const { return std::ranges::any_of(Devices, &Device::Paused); }

bool Data::HasUnstableCharging() const {
  return std::ranges::any_of(Devices, [](const Device& d) { return !d.IsChargingStable; });
}

base::Time Data::LastPhaseModeChangeAt() const {
  return Latest(Devices, &Device::LastPhaseModeChangeAt);
}
base::Time Data::LastBalanceAt() const { return Latest(Devices, &Device::LastBalanceAt); }
base::Time Data::LastPausedAt() const { return Latest(Devices, &Device::LastPausedAt); }

std::optional<std::int64_t> Data::AllowedByOthers(std::int64_t device, int phases) const {
  std::optional<std::int64_t> least;
  for (const auto& a : OtherActions)
    if (a.DeviceID == device) {
      const std::int64_t allowed = schedule::allowedCurrent(a, phases);
      least = least ? std::min(*least, allowed) : allowed;
    }
  return least;
}

std::optional<PhaseMode> Data::OthersOnePhase(std::int64_t device) const {
  for (const auto& a : OtherActions)
    if (a.DeviceID == device && IsOnePhase(a.TargetPhaseMode)) return a.TargetPhaseMode;
  return std::nullopt;
}

schedule::BalancingActions Recommendations::ToBalancingActions() const {
  schedule::BalancingActions out;
  for (const Recommendation& r : *this)
    if (!r.Pause)
      out.push_back(schedule::NewBalancingAction(r.DeviceID, BalanceGuardSource,
                                                 r.TargetCurrentLimit, r.TargetPhaseMode));
  return out;
}

schedule::Spans Recommendations::ToScheduleSpans(const base::Time& now,
                                                 base::Duration length) const {
  schedule::Spans out;
  for (const Recommendation& r : *this)
    if (r.Pause)
      out.push_back(schedule::NewSpan(r.DeviceID, now, now.Add(length), schedule::TierBalance, "",
                                      schedule::SpanTypeKeepScaledDown, BalanceGuardSource, true));
  return out;
}

std::shared_ptr<Engine> NewEngine(std::shared_ptr<const ConfigService> cfg,
                                  const base::Clock& clock) {
  return std::make_shared<engine>(std::move(cfg), clock);
}

}  // namespace loadwarden::balanceguard
