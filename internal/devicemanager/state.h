#pragma once
// What a device's reports tell, kept apart from the device's fixed component records: the state
// value of a controllable device, and the four state records (meter, controller, car charger,
// load-balancing-capable car charger) with the time rules by which readings are accepted.
//
//   auto meter = newMeterState(meter_id, context);          // seeded from inventory and history
//   meter->recordPower(1500, report_time, retention);       // ignored as current if not newer
//   double w = meter->Power();
//   ampwise::series::Series s = meter->PowerSeries();       // a copy
//
// Ownership: a record is created once by its constructor and then shared by reference
// (std::shared_ptr) by every device object that adopted it when the device list was rebuilt, so
// counters, series and times carry on across rebuilds. Records are never copied; getters hand out
// copies of series and maps.
//
// Thread safety: every record has its own reader/writer lock; record operations take the write
// side, getters the read side, and no operation takes another record's lock while it holds its
// own, so record locks never nest. A caller that needs several fields gets each under a separate
// lock. Times that an operation stamps itself ("now"), and the age by which a series thins and
// drops its readings, come from the clock the record was made with (the store's, from the
// initialization context), which outlives the record.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ampwise/series/compact.h"
#include "ampwise/series/series.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/adapter/service/chargepoint.h"
#include "brackenfold/prime/records.h"

namespace loadwarden::devicemanager {

using PhaseMode = brackenfold::adapter::service::chargepoint::PhaseMode;
using GridType = brackenfold::adapter::service::chargepoint::GridType;

// The kind of a StateValue: "binary", "state" or "mode".
using StateValueType = std::string;
inline const StateValueType StateValueTypeBinary = "binary";
inline const StateValueType StateValueTypeState = "state";
inline const StateValueType StateValueTypeMode = "mode";

// The state of a controllable device. Its JSON form is stored by the schedule as the state to
// bring a device back to, so keys and omission rules are part of the stored format.
struct StateValue {
  StateValueType Type;     // "type", always written
  bool Binary = false;     // "binary", written when true
  std::string State;       // "state", written when not empty
  std::string Mode;        // "mode", written when not empty
  std::int64_t Level = 0;  // "level", written when not 0; no device kind sets it

  // True when any of the five fields differs.
  bool HasChanged(const StateValue& other) const { return !(*this == other); }

  friend bool operator==(const StateValue&, const StateValue&) = default;
};

StateValue NewStateValue(std::string state);
StateValue NewModeStateValue(std::string mode);
StateValue NewBinaryStateValue(bool on);

// What the store hands to a device whose state records must be created.
struct stateInitializationContext {
  const base::Clock& clock;                         // the records' clock
  brackenfold::prime::StateDevices deviceStates{};  // the inventory's last known state
  ampwise::series::Values values{};                 // stored maximum values of the meters
  ampwise::series::Measurements measurements{};     // the meters' stored history
  base::Duration measurementRetention{};            // how long readings stay in a series
};

// The state of a controllable device, its unanswered state requests, a car charger's state
// mismatch (not "charging" while its meter shows power) and its unconfirmed commands.
class controllerState {
 public:
  explicit controllerState(const base::Clock& clock) : clock_(clock) {}

  // An older report than the last accepted one is ignored; one of the same time is accepted.
  void recordState(const StateValue& value, base::Time t);
  void recordStateTimeout();
  void recordStateMismatch(bool mismatch, base::Time t);
  void recordControlTimeout();
  void clearControlTimeout();

  StateValue State() const;
  base::Time StateAt() const;
  base::Time LastStateChangeAt() const;
  int StateTimeouts() const;
  base::Time StateTimeoutAt() const;
  base::Time StateMismatchAt() const;
  int ConsecutiveStateMismatches() const;
  base::Time ConsecutiveStateMismatchAt() const;
  int ControlTimeouts() const;
  base::Time ControlTimeoutAt() const;

 private:
  const base::Clock& clock_;
  mutable std::shared_mutex lock;
  StateValue state;
  base::Time stateAt;
  base::Time lastStateChangeAt;
  int stateTimeouts = 0;
  base::Time stateTimeoutAt;
  base::Time stateMismatchAt;
  int consecutiveStateMismatches = 0;
  base::Time consecutiveStateMismatchAt;
  int controlTimeouts = 0;
  base::Time controlTimeoutAt;
};

// The readings of a series that stay whole: the max guard's estimates read the current clock
// hour and the last 60 minutes of the power series, with the reading before them; the second
// hour is a margin. Older readings, up to the retention, are kept one a minute (the last of it):
// nothing reads them, and a meter reporting twice a second would otherwise hold 172,800 points
// a day in each series.
inline constexpr base::Duration kWholeReadings = std::chrono::hours(2);
inline constexpr base::Duration kOlderReadingStep = std::chrono::minutes(1);

// Power (W), energy (kWh) and per-phase current (A) of a meter, with their times, series,
// maxima and the counts of unanswered report requests. Phases are the meter value names "i1",
// "i2", "i3".
class meterState {
 public:
  explicit meterState(const base::Clock& clock);

  // Replace the current value only when strictly newer; every reading enters the series and may
  // raise the maximum.
  void recordPower(double value, base::Time t, base::Duration retention);
  void recordEnergy(double value, base::Time t, base::Duration retention);
  // Replaces the phase's value when newer or of the same time.
  void recordCurrent(double value, base::Time t, base::Duration retention, std::string_view phase);
  void recordPowerTimeout();
  void recordEnergyTimeout();
  // One counter for all phases; stamps "i1", "i2" and "i3".
  void recordCurrentTimeout();
  // Sets the maximum, also downwards, and stamps its refresh time.
  void recordMaximumPower(double value);
  // Lays the stored history and maximum of `meterID` under the record's own readings: a record
  // seeded without them (the history could not be read) gains them later.
  void seedHistory(std::int64_t meterID, const ampwise::series::Measurements& history,
                   const ampwise::series::Values& maxima, base::Duration retention);

  double Power() const;
  base::Time PowerAt() const;
  ampwise::series::Series PowerSeries() const;
  int PowerTimeouts() const;
  base::Time PowerTimeoutAt() const;
  double MaximumPower() const;
  base::Time MaximumPowerRefreshedAt() const;
  double Energy() const;
  base::Time EnergyAt() const;
  ampwise::series::Series EnergySeries() const;
  int EnergyTimeouts() const;
  base::Time EnergyTimeoutAt() const;
  // 0 or the zero time for a phase without an entry.
  double Current(std::string_view phase) const;
  base::Time CurrentAt(std::string_view phase) const;
  base::Time CurrentTimeoutAt(std::string_view phase) const;
  // An empty series for a phase other than "i1", "i2", "i3".
  ampwise::series::Series CurrentSeries(std::string_view phase) const;
  std::map<std::string, double> PhasesCurrent() const;
  int CurrentTimeouts() const;
  double MaximumCurrent() const;

 private:
  friend std::shared_ptr<meterState> newMeterState(std::int64_t, const stateInitializationContext&);

  const base::Clock& clock_;
  mutable std::shared_mutex lock;
  double power = 0;
  base::Time powerAt;
  ampwise::series::CompactSeries powerSeries{kWholeReadings, kOlderReadingStep};
  int powerTimeouts = 0;
  base::Time powerTimeoutAt;
  double maximumPower = 0;
  base::Time maximumPowerRefreshedAt;
  double energy = 0;
  base::Time energyAt;
  ampwise::series::CompactSeries energySeries{kWholeReadings, kOlderReadingStep};
  int energyTimeouts = 0;
  base::Time energyTimeoutAt;
  std::map<std::string, double, std::less<>> current;
  std::map<std::string, base::Time, std::less<>> currentAt;
  std::map<std::string, ampwise::series::CompactSeries, std::less<>> currentSeries;
  int currentTimeouts = 0;
  std::map<std::string, base::Time, std::less<>> currentTimeoutAt;
  double maximumCurrent = 0;
};

// A car charger's charging session and offered current. Values are taken as they come: no
// operation compares times, so a report with an older time overwrites a newer value.
class carChargerState {
 public:
  void recordSessionStartedAt(base::Time startedAt, base::Time recordedAt);
  void recordSessionFinishedAt(base::Time finishedAt, base::Time recordedAt);
  void recordSessionEnergy(double energy, base::Time t);
  void recordOfferedCurrent(std::int64_t current, base::Time t);

  base::Time SessionStartedAt() const;
  base::Time SessionStartedAtRecordedAt() const;
  base::Time SessionFinishedAt() const;
  base::Time SessionFinishedAtRecordedAt() const;
  double SessionEnergy() const;
  base::Time SessionEnergyAt() const;
  std::int64_t OfferedCurrent() const;
  base::Time OfferedCurrentAt() const;

 private:
  mutable std::shared_mutex lock;
  base::Time sessionStartedAt;
  base::Time sessionStartedAtRecordedAt;
  base::Time sessionFinishedAt;
  base::Time sessionFinishedAtRecordedAt;
  double sessionEnergy = 0;
  base::Time sessionEnergyAt;
  std::int64_t offeredCurrent = 0;
  base::Time offeredCurrentAt;
};

// A load-balancing-capable charger's maximum current, its cable's current and its phase mode,
// taken as they come.
class loadBalancingCapableCarChargerState {
 public:
  void recordMaxCurrent(std::int64_t current, base::Time t);
  // An absent current clears the cable current.
  void recordCableCurrent(std::optional<std::int64_t> current, base::Time t);
  void recordPhaseMode(const devicemanager::PhaseMode& mode, base::Time t);

  std::int64_t MaxCurrent() const;
  base::Time MaxCurrentAt() const;
  bool HasCableCurrent() const;
  // 0 when absent.
  std::int64_t CableCurrent() const;
  base::Time CableCurrentAt() const;
  devicemanager::PhaseMode PhaseMode() const;
  base::Time PhaseModeAt() const;

 private:
  mutable std::shared_mutex lock;
  std::int64_t maxCurrent = 0;
  base::Time maxCurrentAt;
  std::optional<std::int64_t> cableCurrent;
  base::Time cableCurrentAt;
  devicemanager::PhaseMode phaseMode;
  base::Time phaseModeAt;
};

// A new record holding `value`; recorded at `t` (so that a state other than the empty one marks
// a state change at `t`). A zero `t` keeps the value with every time at zero.
std::shared_ptr<controllerState> newControllerState(const StateValue& value, base::Time t,
                                                    const base::Clock& clock);
// Seeded from the stored history and maximum of `meterID` and from its plain and extended meter
// reports in the inventory state. Logs and skips extended values that do not read.
std::shared_ptr<meterState> newMeterState(std::int64_t meterID,
                                          const stateInitializationContext& context);
// Seeded from the charger's current session report in the inventory state.
std::shared_ptr<carChargerState> newCarChargerState(std::int64_t deviceID,
                                                    const stateInitializationContext& context);
// Seeded from the charger's maximum current and phase mode reports; the cable current is not.
std::shared_ptr<loadBalancingCapableCarChargerState> newLoadBalancingCapableCarChargerState(
    std::int64_t deviceID, const stateInitializationContext& context);

}  // namespace loadwarden::devicemanager

template <>
struct base::json::Fields<loadwarden::devicemanager::StateValue> {
  using R = loadwarden::devicemanager::StateValue;
  static constexpr auto value =
      std::tuple{Field("type", &R::Type), Field("binary", &R::Binary, kOmitEmpty),
                 Field("state", &R::State, kOmitEmpty), Field("mode", &R::Mode, kOmitEmpty),
                 Field("level", &R::Level, kOmitEmpty)};
};
