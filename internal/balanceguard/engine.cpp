#include "internal/balanceguard/engine.h"

#include <algorithm>
#include <cmath>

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

// The current the fuse allows the charger on `mode`: the least room on its phases, up to the
// charger's maximum; 0 when that is below the minimum current.
std::int64_t FuseCurrent(const Device& d, const Data& data, const PhaseMode& mode) {
  const std::vector<Phase> phases = d.TargetPhases(mode);
  const double least = data.Available().MinFor(phases);
  if (least < kMinimumCurrent) return 0;
  std::int64_t target =
      std::min(d.EffectiveMaximumCurrentLimit(), static_cast<std::int64_t>(least));
  // Only a raise on the present phases from a current the charger holds keeps the margin; a new
  // phase mode takes its current at once.
  if (target > d.CurrentLimit && d.CurrentLimit >= kMinimumCurrent && mode == d.PhaseMode) {
    charger::Currents room = data.Baseline();
    for (auto& [p, baseline] : room) baseline = data.Household.MaxAllowedCurrent() - baseline;
    target = std::max(d.CurrentLimit, std::min(target, static_cast<std::int64_t>(std::floor(
                                                           room.MinFor(phases) - kRaiseMargin))));
  }
  return target;
}

schedule::PhaseChoice Choice(const Device& d, const Data& data, const PhaseMode& mode) {
  schedule::PhaseChoice c{.PhaseMode = mode, .Current = FuseCurrent(d, data, mode)};
  // Another guard that bounds the charger's power and has not said it may be about to lower it:
  // a raise now would be taken back by its first decision.
  if (c.Current > d.CurrentLimit && d.CurrentLimit >= kMinimumCurrent && mode == d.PhaseMode)
    c.UnboundCurrent = d.CurrentLimit;
  return c;
}

// The phases the fuse allows the charger, best first: a guard that bounds its power may not allow
// the first, and the charger then takes the next that power allows, so that the balance guard's
// next decision does not move it again. Three phases are kept only while that power allows the
// minimum current on each, and taken again only when it leaves the return current on each and
// has been said; a charger leaving three phases goes to the one phase that power names, while
// the fuse has room there.
std::vector<schedule::PhaseChoice> Choices(const Device& d, const Data& data, bool& followsPhase) {
  std::vector<schedule::PhaseChoice> out;
  const charger::Currents avail = data.Available();
  if (CanSwitchPhases(d) && d.PhaseMode == charger::PhaseModeNL1L2L3) {
    // A car that cannot charge on three phases moves to its best phase even when three would fit.
    if (avail.Min() >= kMinimumCurrent && d.Supports3PhaseCharging != FeatureStatusUnsupported) {
      out.push_back(Choice(d, data, charger::PhaseModeNL1L2L3));
      out.back().LeastAllowed = kMinimumCurrent;
    }
    for (const Phase& p : avail.Descending()) {
      if (avail.at(p) < kMinimumCurrent) break;
      if (PhaseMode mode = charger::phasesToPhaseMode(charger::GridTypeTN, {p}); Supports(d, mode))
        out.push_back(Choice(d, data, mode));
    }
    followsPhase = true;
    if (out.empty()) out.push_back(Choice(d, data, d.PhaseMode));
    return out;
  }
  if (CanSwitchPhases(d) && IsOnePhase(d.PhaseMode)) {
    // A charger without the three-phase mode would refuse the command, and since one execution
    // changes either the phase or the current, its current would then never change again.
    if (d.Supports3PhaseCharging != FeatureStatusUnsupported &&
        Supports(d, charger::PhaseModeNL1L2L3) && avail.Min() >= kReturnTo3PhasesCurrent) {
      out.push_back(Choice(d, data, charger::PhaseModeNL1L2L3));
      out.back().LeastAllowed = kReturnTo3PhasesCurrent;
      out.back().AwaitsPower = true;
    }
    const Phase present = charger::PhaseModeToPhases(d.PhaseMode).front();
    PhaseMode mode = d.PhaseMode;
    if (avail.at(present) < kMinimumCurrent)
      if (PhaseMode best = BestSinglePhase(d, avail, &present); !best.String().empty()) mode = best;
    out.push_back(Choice(d, data, mode));
    return out;
  }
  out.push_back(Choice(d, data, d.PhaseMode));
  return out;
}

class engine final : public Engine {
 public:
  engine(std::shared_ptr<const ConfigService> cfg, const base::Clock& clock)
      : cfg_(std::move(cfg)), clock_(clock) {}

  Recommendations Calculate(const Data& data) const override {
    const auto devices = data.ActiveOrPausedDevices();
    if (devices.empty()) return {};
    const Device& d = devices.front();
    Recommendation r{.DeviceID = d.ID};
    r.Choices = Choices(d, data, r.FollowsPhase);
    r.TargetPhaseMode = r.Choices.front().PhaseMode;
    r.TargetCurrentLimit = r.Choices.front().Current;
    // A choice that stands within any power needs no list.
    if (r.Choices.size() == 1 &&
        r.Choices.front() == schedule::PhaseChoice{r.TargetPhaseMode, r.TargetCurrentLimit}) {
      r.Choices.clear();
      r.FollowsPhase = false;
    }
    if (r.TargetCurrentLimit == 0) {
      r.Choices.clear();
      r.FollowsPhase = false;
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

schedule::BalancingActions Recommendations::ToBalancingActions() const {
  schedule::BalancingActions out;
  for (const Recommendation& r : *this)
    if (!r.Pause) {
      out.push_back(schedule::NewBalancingAction(r.DeviceID, BalanceGuardSource,
                                                 r.TargetCurrentLimit, r.TargetPhaseMode));
      out.back().Choices = r.Choices;
      out.back().FollowsPhase = r.FollowsPhase;
    }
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
