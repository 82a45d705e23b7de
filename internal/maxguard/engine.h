#pragma once
// The max guard's decision core for load-balancing-capable car chargers. Given the hour's energy
// status and a snapshot of each controlled charger, it answers for one cycle whether to hold and
// why (Wait) and, if not, which offered current and phase mode each active charger should have
// (Balance). Chargers move along a current ladder: every current from 7 A up to the charger's
// maximum, on one phase and where possible on three, ordered by the power each step should draw.
// It commands nothing and keeps nothing between cycles.
//
//   auto engine = NewEngine(clock);
//   Data data{status, snapshots, charger::MeterCurrents(*mainMeter)};
//   if (auto w = engine->Wait(data); w.hold) return record(w.reason);
//   auto [enough, recommendations] = engine->Balance(data);
//   scheduler.EnsureBalancingActions("max_guard", recommendations.toBalancingActions());
//
// Thread-safe: the engine holds no state of its own; the clock it is given must be safe to call
// from the thread that runs the cycle.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/charger/device.h"
#include "internal/charger/phase.h"
#include "internal/maxguard/config_service.h"  // kServiceName, the source of its actions
#include "internal/maxguard/status.h"
#include "internal/schedule/model.h"

namespace loadwarden::maxguard {

using WaitReason = std::string;
inline const WaitReason WaitReasonDevicesRecentlyBalanced = "devices_recently_balanced";
inline const WaitReason WaitReasonPhaseModeChange = "phase_mode_change";
inline const WaitReason WaitReasonUnstableCharging = "unstable_charging";
inline const WaitReason WaitReasonNoIncreaseTowardsEnd = "no_increase_towards_end";

// One cycle's input.
struct Data {
  EnergyStatus Status;
  std::vector<charger::Device> Devices;  // in the order of the controlled devices
  // The main meter's L1, L2, L3, A: a charger leaving three phases goes to the least loaded one.
  charger::Currents MeterCurrents{};
  // W that the other controlled devices which draw nothing now may take when they come on, at
  // the same time as a charger's start; infinite when one of them draws an unknown power.
  double MayComeOn = 0;
  // W of those that a guard holds off now and that come back within a scale-down period: a raise
  // leaves it free, as it is in MayComeOn for a start.
  double ComingBack = 0;

  // The latest set time of all devices; zero when none is set.
  base::Time LastBalanceAt() const;
  base::Time LastPhaseModeChangeAt() const;
  base::Time LastPausedAt() const;
  bool HasOngoingPhaseModeChange() const;
  bool HasActiveUnstableCharging() const;
  // The 15-minute baseline plus the power of every active charger, W.
  double BaselinePower() const;
  // The status' power less what the active chargers draw, never below 0 (W).
  double PresentPowerWithoutChargers() const;
  bool BaselinePowerExceeded() const;
  // The household is in trouble: the baseline above the power limit, or in the last five
  // minutes of the hour the present power above the unbuffered limit.
  bool BaselineOrUnbufferedLimitExceeded() const;
};

struct Recommendation {
  std::int64_t DeviceID = 0;
  std::int64_t TargetCurrentLimit = 0;  // A
  charger::PhaseMode TargetPhaseMode;

  friend bool operator==(const Recommendation&, const Recommendation&) = default;
};

class Recommendations : public std::vector<Recommendation> {
 public:
  using std::vector<Recommendation>::vector;
  // One balancing action of the source "max_guard" per recommendation.
  schedule::BalancingActions toBalancingActions() const;
};

struct WaitDecision {
  bool hold = false;
  WaitReason reason;  // empty when not holding
};

struct BalanceDecision {
  // False only when stepping down cannot bring the available power to 0 or more.
  bool enough = true;
  // One per active charger with a ladder, and one per charger that may start (the step it is to
  // start on), in device order.
  Recommendations recommendations;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual BalanceDecision Balance(const Data& data) const = 0;
  virtual WaitDecision Wait(const Data& data) const = 0;
};

// `clock` is the clock that Wait compares the balancing times with (the environment's wall clock in
// the service), which must outlive the engine.
std::shared_ptr<Engine> NewEngine(const base::Clock& clock);

// ---- The current ladder, exposed for the manager's data points and for tests ----

struct devicePossibility {
  int phases = 1;                 // 1 or 3
  std::int64_t currentLimit = 0;  // A
  double expectedPower = 0;       // W

  friend bool operator==(const devicePossibility&, const devicePossibility&) = default;
};

struct devicePossibilities {
  std::int64_t id = 0;
  std::size_t atIndex = 0;                       // the present step
  std::vector<devicePossibility> possibilities;  // ascending by expectedPower; may be empty
};

// The ladder of one active charger snapshot, at its present step.
devicePossibilities newDevicePossibilities(const charger::Device& d);

// One step per ladder in turn until the available power is 0 or more; true when it got there.
bool stepDown(std::vector<devicePossibilities>& ladders, double available);
// One step per ladder in turn while a step fits in the available power.
void stepUp(std::vector<devicePossibilities>& ladders, double available);

}  // namespace loadwarden::maxguard

template <>
struct base::json::Fields<loadwarden::maxguard::Recommendation> {
  using R = loadwarden::maxguard::Recommendation;
  static constexpr auto value = std::tuple{Field("device_id", &R::DeviceID),
                                           Field("target_current_limit", &R::TargetCurrentLimit),
                                           Field("target_phase_mode", &R::TargetPhaseMode)};
};
