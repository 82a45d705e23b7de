#pragma once
// The deciding half of the balance guard: given one cycle's household readings and the snapshots
// of the controlled chargers, whether the cycle must be held, and otherwise what the first active
// or paused charger should be told (offered current, phase mode, or a pause), with the phases the
// fuse allows it otherwise. The manager turns the advice into balancing actions and pause spans
// for the scheduler; the schedule's merge chooses among the phases within the other guards' power,
// which the engine never sees.
//
//   auto engine = NewEngine(cfg, clock);
//   Data data{.Household = household, .Devices = snapshots};
//   if (auto [hold, reason] = engine->Wait(data); hold) return;
//   Recommendations recs = engine->Calculate(data);
//   scheduler.EnsureBalancingActions("balance_guard", recs.ToBalancingActions());
//   scheduler.EnsureScheduleSpans(TierBalance, "balance_guard",
//                                 recs.ToScheduleSpans(clock.Now(), 10min), false);
//
// The engine keeps no state between cycles and does no input or output; it reads one setting
// itself. The waits are measured on the clock it is given (the environment's wall clock in the
// service); the pause spans start at the time their caller passes.
//
// Ownership: built once at start-up; keeps the configuration view. Called from the guard's cycle
// only, one call at a time; it takes no lock of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/balanceguard/config_service.h"
#include "internal/charger/device.h"
#include "internal/charger/phase.h"
#include "internal/schedule/model.h"

namespace loadwarden::balanceguard {

using schedule::BalanceGuardSource;

// The household side of one cycle.
struct Household {
  charger::Currents Currents{};      // the main meter's L1, L2, L3; 0 when never reported
  charger::CurrentsAt CurrentsAt{};  // their times
  std::int64_t CurrentLimit = 0;     // the main fuse rating, A ("fuse_limit")
  double Threshold = 0;              // the sensitivity's share of the rating
  base::Duration BalancingBackoff{};
  base::Duration OverloadBackoff{};
  base::Duration PhaseChangeBackoff{};
  base::Duration PauseBackoff{};

  // CurrentLimit × Threshold, A per phase.
  double MaxAllowedCurrent() const;
  bool IsOverloaded() const;
  // Phases drawing strictly more than allowed.
  std::vector<charger::Phase> OverloadedPhases() const;
};

// One cycle's input: the household and the controlled chargers' snapshots in configured order.
struct Data {
  balanceguard::Household Household{};
  std::vector<charger::Device> Devices{};

  // What is not the chargers' on each phase: the household's currents less every snapshot's
  // consumption, never below 0.
  charger::Currents Baseline() const;
  // The whole amperes left for the chargers on each of L1, L2, L3; may be negative.
  charger::Currents Available() const;
  std::vector<charger::Device> ActiveOrPausedDevices() const;
  bool HasOngoingPhaseModeChange() const;
  bool HasOngoingPause() const;
  bool HasUnstableCharging() const;
  // The latest of the snapshots' values; zero when none has one.
  base::Time LastPhaseModeChangeAt() const;
  base::Time LastBalanceAt() const;
  base::Time LastPausedAt() const;
};

struct Recommendation {
  std::int64_t DeviceID = 0;
  std::int64_t TargetCurrentLimit = 0;   // A; 0 while undecided
  charger::PhaseMode TargetPhaseMode{};  // empty while undecided
  bool Pause = false;
  // The phases the fuse allows, best first, the target first, for the merge to choose within the
  // other guards' power; empty where the target stands within any power, and with a pause.
  std::vector<schedule::PhaseChoice> Choices{};
  bool FollowsPhase = false;  // see schedule::BalancingAction

  friend bool operator==(const Recommendation&, const Recommendation&) = default;
};

class Recommendations : public std::vector<Recommendation> {
 public:
  using std::vector<Recommendation>::vector;
  // One action of the balance guard per recommendation without pause, in order, with its choices.
  schedule::BalancingActions ToBalancingActions() const;
  // One pending "keep_scaled_down" span of tier "balance" per pause, from `now` for `length`,
  // restoring the charger afterwards.
  schedule::Spans ToScheduleSpans(const base::Time& now, base::Duration length) const;
};

using WaitReason = std::string;
inline const WaitReason WaitReasonDevicesRecentlyBalanced = "devices_recently_balanced";
inline const WaitReason WaitReasonChargingCurrentlyPaused = "charging_currently_paused";
inline const WaitReason WaitReasonPhaseModeChange = "phase_mode_change";
inline const WaitReason WaitReasonHouseholdOverloaded = "household_overloaded";
inline const WaitReason WaitReasonUnstableCharging = "unstable_charging";

class Engine {
 public:
  virtual ~Engine() = default;
  // Advice for the first active or paused charger; empty when there is none.
  virtual Recommendations Calculate(const Data& data) const = 0;
  // Whether to hold this cycle, and why (empty when not).
  virtual std::pair<bool, WaitReason> Wait(const Data& data) const = 0;
};

// `clock` measures the waits (the environment's wall clock in the service) and must outlive the
// engine.
std::shared_ptr<Engine> NewEngine(std::shared_ptr<const ConfigService> cfg,
                                  const base::Clock& clock);

}  // namespace loadwarden::balanceguard

namespace loadwarden::balanceguard::detail {
// The debug form of a household writes its back-offs as integer nanoseconds.
struct HouseholdJSON {
  charger::Currents Currents{};
  charger::CurrentsAt CurrentsAt{};
  std::int64_t CurrentLimit = 0;
  double Threshold = 0;
  std::int64_t BalancingBackoff = 0;
  std::int64_t OverloadBackoff = 0;
  std::int64_t PhaseChangeBackoff = 0;
  std::int64_t PauseBackoff = 0;
};
}  // namespace loadwarden::balanceguard::detail

template <>
struct base::json::Fields<loadwarden::balanceguard::detail::HouseholdJSON> {
  using R = loadwarden::balanceguard::detail::HouseholdJSON;
  static constexpr auto value = std::tuple{Field("currents", &R::Currents),
                                           Field("currents_at", &R::CurrentsAt),
                                           Field("current_limit", &R::CurrentLimit),
                                           Field("threshold", &R::Threshold),
                                           Field("balancing_backoff", &R::BalancingBackoff),
                                           Field("overload_backoff", &R::OverloadBackoff),
                                           Field("phase_change_backoff", &R::PhaseChangeBackoff),
                                           Field("pause_backoff", &R::PauseBackoff)};
};

template <>
struct base::json::Codec<loadwarden::balanceguard::Household> {
  using H = loadwarden::balanceguard::Household;
  using J = loadwarden::balanceguard::detail::HouseholdJSON;
  static void Write(Writer& w, const H& h) {
    WriteValue(w,
               J{h.Currents, h.CurrentsAt, h.CurrentLimit, h.Threshold, h.BalancingBackoff.count(),
                 h.OverloadBackoff.count(), h.PhaseChangeBackoff.count(), h.PauseBackoff.count()});
  }
  static Result<void> Read(const OrderedValue& v, H& out) {
    J j{out.Currents,
        out.CurrentsAt,
        out.CurrentLimit,
        out.Threshold,
        out.BalancingBackoff.count(),
        out.OverloadBackoff.count(),
        out.PhaseChangeBackoff.count(),
        out.PauseBackoff.count()};
    if (auto r = ReadValue(v, j); !r) return r;
    out = H{.Currents = std::move(j.Currents),
            .CurrentsAt = std::move(j.CurrentsAt),
            .CurrentLimit = j.CurrentLimit,
            .Threshold = j.Threshold,
            .BalancingBackoff = base::Duration(j.BalancingBackoff),
            .OverloadBackoff = base::Duration(j.OverloadBackoff),
            .PhaseChangeBackoff = base::Duration(j.PhaseChangeBackoff),
            .PauseBackoff = base::Duration(j.PauseBackoff)};
    return {};
  }
  static bool IsEmpty(const H&) { return false; }
};

template <>
struct base::json::Fields<loadwarden::balanceguard::Data> {
  using R = loadwarden::balanceguard::Data;
  static constexpr auto value =
      std::tuple{Field("Household", &R::Household), Field("Devices", &R::Devices)};
};

template <>
struct base::json::Fields<loadwarden::balanceguard::Recommendation> {
  using R = loadwarden::balanceguard::Recommendation;
  static constexpr auto value = std::tuple{
      Field("device_id", &R::DeviceID), Field("target_current_limit", &R::TargetCurrentLimit),
      Field("target_phase_mode", &R::TargetPhaseMode), Field("pause", &R::Pause)};
};
