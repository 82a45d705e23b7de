#pragma once
// The charger snapshot: what one power-guard cycle knows of a load-balancing-capable charger,
// frozen once per cycle so that the engine decides on one consistent record and never touches the
// charger itself. It holds the charger's readings, its fixed properties, the capability
// detector's findings for the session, when the guard's own source last balanced it, and whether
// that source holds it paused.
//
//   Device d = NewDevice("balance_guard", *charger, logger, scheduler, detector,
//                        cfg.GetLoadwardenDisableChargerPhaseBalancing());
//   if (d.Active) use(d.ConsumedCurrent(), d.TargetPhases(PhaseModeNL1));
//
// Ownership: a plain value owned by the cycle that built it; it keeps no reference to the
// charger, the logger, the scheduler or the detector. Not shared, so it needs no lock.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "internal/charger/capability.h"
#include "internal/charger/phase.h"
#include "internal/devicemanager/device.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"

namespace loadwarden::charger {

struct Device {
  std::int64_t ID = 0;  // the charger's ControllerID
  // Successful balancing operations of the snapshot's source; zero when none.
  base::Time LastBalanceAt{};             // balancing up or down, or switching phases
  base::Time LastCurrentLimitChangeAt{};  // balancing up or down
  base::Time LastPhaseModeChangeAt{};     // switching phases
  base::Time LastPausedAt{};              // start of the source's active pause span
  bool Active = false;                    // not paused and charging
  bool SwitchingPhases = false;           // not paused and switching phases
  bool Paused = false;                    // the source holds an active pause span
  bool CanStart = false;                  // not charging, with a car that a start would charge
  double Power = 0;                       // W
  base::Time PowerAt{};
  charger::Currents Currents{};      // L1, L2, L3 from "i1", "i2", "i3"; 0 when never reported
  charger::CurrentsAt CurrentsAt{};  // their times
  std::int64_t CurrentLimit = 0;     // the offered current, A
  base::Time CurrentLimitAt{};
  charger::PhaseMode PhaseMode{};
  base::Time PhaseModeAt{};
  bool IsChargingStable = false;
  FeatureStatus Supports3PhaseCharging = FeatureStatusUnknown;
  // The phases the car was seen drawing on when that status was decided; empty when not known.
  std::vector<Phase> LoadedPhases{};
  FeatureStatus Supports32AmperesCharging = FeatureStatusUnknown;
  bool SupportsAdjustingPhaseMode = false;  // false while phase balancing is disabled
  std::int64_t MaximumCurrentLimit = 0;     // A
  std::vector<charger::PhaseMode> SupportedPhaseModes{};
  std::int64_t ConnectionPhases = 0;  // 0 when the charger does not say
  GridType ConnectionEarthing{};      // empty when the charger does not say

  // MaximumCurrentLimit, capped at 16 A when the car cannot draw more.
  std::int64_t EffectiveMaximumCurrentLimit() const;
  // What the charger draws on each phase it uses: its largest phase current, or the offered
  // current when it draws below 0.2 A; empty when not active.
  charger::Currents ConsumedCurrent() const;
  // The offered current on each phase it uses; empty when not active.
  charger::Currents ReservedCurrent() const;
  // TargetPhases of the present phase mode.
  std::vector<Phase> ReservedPhases() const;
  // The phases the charger uses in `mode`, given its connection, grid and the car: all three
  // unless it is connected to three phases of a known grid in a known mode; for "NL1L2L3" on
  // "TN" with a car that cannot charge on three phases, the phases it was seen loading (all
  // three when those are not known).
  std::vector<Phase> TargetPhases(const charger::PhaseMode& mode) const;
  // Adjustable phase mode, more than one supported mode and three connection phases.
  bool SupportsPhaseBalancing() const;

  friend bool operator==(const Device&, const Device&) = default;
};

// The phase currents `meter` last reported, A; a phase it never reported counts as 0.
charger::Currents MeterCurrents(const devicemanager::Meter& meter);

// Builds the snapshot of `charger` for the guard whose source text is `source`;
// `disablePhaseBalancing` is the loadwarden setting as the cycle read it. Never fails.
Device NewDevice(const std::string& source,
                 const devicemanager::LoadBalancingCapableCarCharger& charger,
                 const schedule::OperationLogger& logger, const schedule::Scheduler& scheduler,
                 const Detector& detector, bool disablePhaseBalancing);

}  // namespace loadwarden::charger

template <>
struct base::json::Fields<loadwarden::charger::Device> {
  using R = loadwarden::charger::Device;
  static constexpr auto value =
      std::tuple{Field("id", &R::ID),
                 Field("last_balance_at", &R::LastBalanceAt),
                 Field("last_current_limit_change_at", &R::LastCurrentLimitChangeAt),
                 Field("last_phase_mode_change_at", &R::LastPhaseModeChangeAt),
                 Field("last_paused_at", &R::LastPausedAt),
                 Field("active", &R::Active),
                 Field("switching_phases", &R::SwitchingPhases),
                 Field("paused", &R::Paused),
                 Field("can_start", &R::CanStart),
                 Field("power", &R::Power),
                 Field("power_at", &R::PowerAt),
                 Field("currents", &R::Currents),
                 Field("currents_at", &R::CurrentsAt),
                 Field("current_limit", &R::CurrentLimit),
                 Field("current_limit_at", &R::CurrentLimitAt),
                 Field("phase_mode", &R::PhaseMode),
                 Field("phase_mode_at", &R::PhaseModeAt),
                 Field("is_charging_stable", &R::IsChargingStable),
                 Field("supports_3_phase_charging", &R::Supports3PhaseCharging),
                 Field("supports_32_amperes_charging", &R::Supports32AmperesCharging),
                 Field("supports_adjusting_phase_mode", &R::SupportsAdjustingPhaseMode),
                 Field("maximum_current_limit", &R::MaximumCurrentLimit),
                 Field("supported_phase_modes", &R::SupportedPhaseModes),
                 Field("connection_phases", &R::ConnectionPhases),
                 Field("connection_earthing", &R::ConnectionEarthing)};
};
