#include "internal/maxguard/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
using charger::Device;
using charger::PhaseMode;

// Current steps start here: below it a car may stop charging.
constexpr std::int64_t kMinimumCurrent = 7;
// Above this a single phase draws more than three phases at the lowest current.
constexpr std::int64_t kMaximumOnePhaseCurrent = 20;
constexpr double kVoltage = 230;
// The last minutes of the hour: too late to raise the load, the present power counts.
constexpr int kEndOfHourMinute = 55;

constexpr base::Duration kBalanceSettleTime = 45s;
constexpr base::Duration kPhaseModeSettleTime = 90s;

bool contains(const std::vector<PhaseMode>& modes, const PhaseMode& mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

bool canChargeOn1Phase(const Device& d) {
  return d.PhaseMode != charger::PhaseModeNL1L2L3 || d.SupportsPhaseBalancing() ||
         d.Supports3PhaseCharging == charger::FeatureStatusUnsupported;
}

bool canChargeOn3Phases(const Device& d) {
  return (d.PhaseMode == charger::PhaseModeNL1L2L3 || d.SupportsPhaseBalancing()) &&
         d.Supports3PhaseCharging != charger::FeatureStatusUnsupported &&
         contains(d.SupportedPhaseModes, charger::PhaseModeNL1L2L3);
}

// The phases a one-phase step really loads. A car that cannot charge on three phases stays in
// "NL1L2L3" on every step and draws on the phases the detector saw it load: a two-phase car takes
// 460 W per ampere, not 230.
std::size_t onePhaseStepPhases(const Device& d) {
  if (d.PhaseMode == charger::PhaseModeNL1L2L3 &&
      d.Supports3PhaseCharging == charger::FeatureStatusUnsupported && !d.LoadedPhases.empty())
    return d.LoadedPhases.size();
  return 1;
}

base::Time latest(const std::vector<Device>& devices, base::Time Device::*field) {
  base::Time out;
  for (const auto& d : devices) {
    if (d.*field > out) out = d.*field;
  }
  return out;
}

// What the power limit allows now beyond the constant power of a whole hour (W). A raise or a
// start holds until something takes it back, and the next hour's start allows only that constant
// power: one made on what an hour's light first half left, at 04:40, was taken back at 05:00 on a
// steady load, every hour of the night. So neither is made on it at any minute; the hour's
// leftover then stays unspent, which keeps every hour under its limit just the same.
double beyondNextHour(const EnergyStatus& s) {
  const double wholeHour = s.EnergyLimit * (1 - s.SafetyBuffer) * 1000;
  return std::max(s.PowerLimit() - wholeHour, 0.0);
}

class engine final : public Engine {
 public:
  explicit engine(const base::Clock& clock) : clock_(clock) {}

  WaitDecision Wait(const Data& data) const override {
    if (auto at = data.LastBalanceAt(); !at.IsZero() && clock_.Now() < at.Add(kBalanceSettleTime)) {
      return {true, WaitReasonDevicesRecentlyBalanced};
    }
    if (data.HasOngoingPhaseModeChange()) return {true, WaitReasonPhaseModeChange};
    if (auto at = data.LastPhaseModeChangeAt();
        !at.IsZero() && clock_.Now() < at.Add(kPhaseModeSettleTime)) {
      return {true, WaitReasonPhaseModeChange};
    }
    const bool trouble = data.BaselineOrUnbufferedLimitExceeded();
    // Unsteady currents mislead the ladder; only trouble justifies acting on them.
    if (data.HasActiveUnstableCharging() && !trouble) return {true, WaitReasonUnstableCharging};
    if (data.Status.minuteOfHour() >= kEndOfHourMinute && !trouble) {
      return {true, WaitReasonNoIncreaseTowardsEnd};
    }
    return {};
  }

  BalanceDecision Balance(const Data& data) const override {
    std::vector<devicePossibilities> ladders;
    for (const auto& d : data.Devices) {
      if (d.Active) ladders.push_back(newDevicePossibilities(d));
    }
    const EnergyStatus& s = data.Status;
    const bool endOfHour = s.minuteOfHour() >= kEndOfHourMinute;
    double available = 0;
    if (endOfHour) {
      // The distance of the present power from the midpoint of the two limits.
      const double unbuffered = s.UnbufferedPowerLimit();
      available = unbuffered - 0.5 * (unbuffered - s.PowerLimit()) - s.Power;
    } else {
      available = s.PowerLimit() - data.BaselinePower();
    }

    BalanceDecision out;
    const double tolerance = 0.5 * s.SafetyBuffer * s.EnergyLimit * 1000;
    if (endOfHour || data.BaselinePowerExceeded()) {
      if (available + tolerance < 0 && endOfHour) {
        out.enough = stepDown(ladders, available);
      } else if (available + tolerance < 0) {
        // How far down it goes is the present power's too, beyond the tolerance: a step chosen on
        // the baseline alone, a minute after a boiler's 3 kW came on, left the charger a current
        // the next cycles took back as the average caught up; within the tolerance a reading's
        // noise would step it down once more and the next cycle up again. Once a load is gone it
        // is the present power's alone: one chosen on a baseline that still held a boiler its
        // thermostat had switched off cut the charger to 7 A, raised again 2 A every two
        // minutes. A load is gone when the household without the chargers draws less now than
        // the baseline by more than a reading's noise (twice the tolerance); a present power
        // below what the active chargers alone draw is a reading from before them. Whether the
        // ladder is enough stays the baseline's verdict, so that one reading does not hasten a
        // pause.
        std::vector<devicePossibilities> byBaseline = ladders;
        out.enough = stepDown(byBaseline, available);
        const double present = s.PowerLimit() - s.Power + tolerance;
        const double household = data.PresentPowerWithoutChargers();
        const bool gone = household > 0 && household < s.PowerBaseline15 - 2 * tolerance;
        if (double depth = gone ? present : std::min(available, present); depth < 0) {
          stepDown(ladders, depth);
        }
      }
    } else {
      // A raise also needs room in the present power: the baseline is an average of the last
      // minutes, so right after another load came on it still leaves room that is gone, and the
      // raise made on it had to be taken back minutes later. It needs room in the next hour too,
      // whose start would take it back at once. And it
      // leaves the tolerance free: a raise into the last watts of the room was stepped down
      // again three minutes later as the limit drifted by less than a step. Nor does it go into
      // the room of a device that comes back within minutes.
      stepUp(ladders, std::min(available, s.PowerLimit() - s.Power) - beyondNextHour(s) -
                          data.ComingBack - tolerance);
    }
    // A charger that may start gets the step the room left allows, so that a start (the price
    // guard's, or a pause's end) comes with it: one started at its full current was cut a minute
    // later, and its phases half a minute after that. Room another controlled device may take
    // when it comes back on is not the start's: the price guard starts a boiler with the charger.
    double room =
        (endOfHour ? s.UnbufferedPowerLimit() - 0.5 * (s.UnbufferedPowerLimit() - s.PowerLimit())
                   : s.PowerLimit()) -
        data.PresentPowerWithoutChargers();
    if (!endOfHour) room = std::min(room, s.PowerLimit() - s.PowerBaseline15);
    room -= beyondNextHour(s) + data.MayComeOn + tolerance;
    for (const auto& l : ladders) {
      if (!l.possibilities.empty()) room -= l.possibilities[l.atIndex].expectedPower;
    }
    for (const auto& d : data.Devices) {
      if (d.Active || !d.CanStart) continue;
      devicePossibilities l = newDevicePossibilities(d);
      if (l.possibilities.empty()) continue;
      l.atIndex = 0;
      std::vector<devicePossibilities> start{std::move(l)};
      stepUp(start, room - start[0].possibilities[0].expectedPower);
      ladders.push_back(std::move(start[0]));
    }

    for (const auto& d : data.Devices) {
      const auto l = std::find_if(ladders.begin(), ladders.end(),
                                  [&](const devicePossibilities& p) { return p.id == d.ID; });
      if (l == ladders.end() || l->possibilities.empty()) continue;
      const devicePossibility& step = l->possibilities[l->atIndex];
      out.recommendations.push_back(
          {d.ID, step.currentLimit, targetPhaseMode(d, step, data.MeterCurrents)});
    }
    return out;
  }

 private:
  static PhaseMode targetPhaseMode(const Device& d, const devicePossibility& step,
                                   const charger::Currents& meter) {
    if (!d.SupportsPhaseBalancing()) return d.PhaseMode;
    if (step.phases == 3) return charger::PhaseModeNL1L2L3;
    const auto presentPhases = charger::PhaseModeToPhases(d.PhaseMode).size();
    if (presentPhases == 1 || presentPhases == 2) return d.PhaseMode;
    if (d.PhaseMode == charger::PhaseModeNL1L2L3 &&
        d.Supports3PhaseCharging == charger::FeatureStatusUnsupported) {
      return d.PhaseMode;
    }
    if (d.ConnectionEarthing == charger::GridTypeIT) return charger::PhaseModeL3L1;
    // The phase the household loads least, where the balance guard would have put the charger
    // too: a phase picked blind to the other loads (a boiler's) was moved again at once, a
    // contactor switch each time. A mode the charger does not support would fail the command and
    // grow its back-off; on equal loads the first phase.
    PhaseMode best;
    double least = 0;
    for (const auto& m : {charger::PhaseModeNL1, charger::PhaseModeNL2, charger::PhaseModeNL3}) {
      if (!contains(d.SupportedPhaseModes, m)) continue;
      const double load = meter.MinFor(charger::PhaseModeToPhases(m));
      if (best.String().empty() || load < least) {
        best = m;
        least = load;
      }
    }
    return best.String().empty() ? d.PhaseMode : best;
  }

  const base::Clock& clock_;
};

}  // namespace

base::Time Data::LastBalanceAt() const { return latest(Devices, &Device::LastBalanceAt); }

base::Time Data::LastPhaseModeChangeAt() const {
  return latest(Devices, &Device::LastPhaseModeChangeAt);
}

base::Time Data::LastPausedAt() const { return latest(Devices, &Device::LastPausedAt); }

bool Data::HasOngoingPhaseModeChange() const {
  return std::any_of(Devices.begin(), Devices.end(),
                     [](const Device& d) { return d.SwitchingPhases; });
}

bool Data::HasActiveUnstableCharging() const {
  return std::any_of(Devices.begin(), Devices.end(),
                     [](const Device& d) { return d.Active && !d.IsChargingStable; });
}

double Data::BaselinePower() const {
  double power = Status.PowerBaseline15;
  for (const auto& d : Devices) {
    if (d.Active) power += d.Power;
  }
  return power;
}

double Data::PresentPowerWithoutChargers() const {
  double power = Status.Power;
  for (const auto& d : Devices) {
    if (d.Active) power -= d.Power;
  }
  return std::max(power, 0.0);
}

bool Data::BaselinePowerExceeded() const { return BaselinePower() > Status.PowerLimit(); }

bool Data::BaselineOrUnbufferedLimitExceeded() const {
  if (Status.minuteOfHour() < kEndOfHourMinute) return BaselinePowerExceeded();
  return Status.Power > Status.UnbufferedPowerLimit();
}

schedule::BalancingActions Recommendations::toBalancingActions() const {
  schedule::BalancingActions out;
  for (const auto& r : *this) {
    out.push_back(schedule::NewBalancingAction(r.DeviceID, kServiceName, r.TargetCurrentLimit,
                                               r.TargetPhaseMode));
  }
  return out;
}

std::shared_ptr<Engine> NewEngine(const base::Clock& clock) {
  return std::make_shared<engine>(clock);
}

devicePossibilities newDevicePossibilities(const Device& d) {
  devicePossibilities out;
  out.id = d.ID;
  const std::int64_t top = d.EffectiveMaximumCurrentLimit();
  const bool on1 = canChargeOn1Phase(d);
  const bool on3 = canChargeOn3Phases(d);
  const double onePhaseWatts = kVoltage * static_cast<double>(onePhaseStepPhases(d));
  auto& steps = out.possibilities;
  for (std::int64_t a = kMinimumCurrent; a <= top; ++a) {
    if (on1 && (!on3 || a <= kMaximumOnePhaseCurrent)) {
      steps.push_back({1, a, onePhaseWatts * static_cast<double>(a)});
    }
    if (on3) steps.push_back({3, a, static_cast<double>(a) * kVoltage * 3});
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const auto& x, const auto& y) { return x.expectedPower < y.expectedPower; });
  if (steps.empty()) return out;

  const int phases = charger::PhaseModeToPhases(d.PhaseMode).size() == 3 && on3 ? 3 : 1;
  auto offered = std::find_if(steps.begin(), steps.end(), [&](const devicePossibility& p) {
    return p.phases == phases && p.currentLimit == d.CurrentLimit;
  });
  if (offered != steps.end()) {
    out.atIndex = static_cast<std::size_t>(offered - steps.begin());
    return out;
  }
  // An offered current off the ladder: place the charger by what it draws.
  auto drawn = static_cast<std::int64_t>(std::round(d.Currents.Max()));
  drawn = std::max(drawn, kMinimumCurrent);
  auto byDrawn = std::find_if(steps.rbegin(), steps.rend(), [&](const devicePossibility& p) {
    return p.phases == phases && p.currentLimit == drawn;
  });
  if (byDrawn != steps.rend()) {
    out.atIndex = static_cast<std::size_t>(steps.rend() - byDrawn - 1);
  }
  return out;
}

bool stepDown(std::vector<devicePossibilities>& ladders, double available) {
  for (;;) {
    bool moved = false;
    for (auto& l : ladders) {
      if (l.possibilities.empty() || l.atIndex == 0) continue;
      available +=
          l.possibilities[l.atIndex].expectedPower - l.possibilities[l.atIndex - 1].expectedPower;
      --l.atIndex;
      moved = true;
      if (available >= 0) return true;
    }
    if (!moved) return available >= 0;
  }
}

void stepUp(std::vector<devicePossibilities>& ladders, double available) {
  for (bool moved = true; moved;) {
    moved = false;
    for (auto& l : ladders) {
      if (l.possibilities.empty() || l.atIndex + 1 >= l.possibilities.size()) continue;
      const double step =
          l.possibilities[l.atIndex + 1].expectedPower - l.possibilities[l.atIndex].expectedPower;
      if (step > available) continue;
      available -= step;
      ++l.atIndex;
      moved = true;
    }
  }
}

}  // namespace loadwarden::maxguard
