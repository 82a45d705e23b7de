/*
 * Keeps the latest known readings of controllers, meters and car chargers in records that several
 * threads can share. The record methods write under the exclusive side of a record's lock, and the
 * getters return copies taken under the shared side, so no reference to guarded data leaves a
 * record. Values carry the time they were reported; for state, power, energy and current an older
 * report cannot replace a newer one, while session and charger settings take whatever was recorded
 * last. The new... functions build a record from the stored device reports, and for a meter also
 * from its measurement history, before handing it out.
 */
#include "internal/devicemanager/state.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/log.h"

namespace loadwarden::devicemanager {

namespace {

using ampwise::series::CompactSeries;
using ampwise::series::DirectionImport;
using ampwise::series::Series;
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

// The phases that have a current series. A reading for another phase name is kept as a current
// value but gets no series.
constexpr std::string_view kPhases[] = {"i1", "i2", "i3"};

// A copy of `field`, taken under the read side of the record's lock.
template <typename T>
T Read(std::shared_mutex& lock, const T& field) {
  // The caller passes a reference without reading through it; the read happens here, and the
  // returned copy is complete before the lock is released. `field` must be guarded by this very
  // lock.
  ReadLock l(lock);
  return field;
}

// Takes no lock: the caller must hold it during the call. The result is a copy. Looking up a
// string_view among string keys needs a map whose comparator accepts both types.
template <typename Map>
auto EntryOr(const Map& m, std::string_view key, typename Map::mapped_type fallback) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

}  // namespace

// Type tells which of State, Mode and Binary carries the value; the three makers here set one of
// them and leave the others at their defaults.
StateValue NewStateValue(std::string state) {
  StateValue v;
  v.Type = StateValueTypeState;
  v.State = std::move(state);
  return v;
}

StateValue NewModeStateValue(std::string mode) {
  StateValue v;
  v.Type = StateValueTypeMode;
  v.Mode = std::move(mode);
  return v;
}

StateValue NewBinaryStateValue(bool on) {
  StateValue v;
  v.Type = StateValueTypeBinary;
  v.Binary = on;
  return v;
}

// ---- controllerState ----

void controllerState::recordState(const StateValue& value, base::Time t) {
  WriteLock l(lock);
  // Reports can arrive out of order. With stateAt at 10:00:05, a report of 10:00:03 is dropped
  // whole and does not end a run of timeouts either; one of 10:00:05 is accepted and replaces the
  // value.
  if (stateAt.After(t)) return;
  // Has to come before the assignment, which overwrites the old value it compares with. A repeated
  // equal state moves stateAt but not lastStateChangeAt.
  if (state.HasChanged(value)) lastStateChangeAt = t;
  state = value;
  stateAt = t;
  stateTimeouts = 0;
  stateTimeoutAt = {};
}

// Counts an unanswered state request, and counts it a second time as a mismatch step while a
// mismatch lasts. With a mismatch since 12:00, timeouts at 12:01 and 12:02 leave both counters two
// higher; without one, only stateTimeouts rises.
void controllerState::recordStateTimeout() {
  // The clock is read before the lock is taken, so the lock is held just for the assignments; the
  // other timeout methods do the same.
  base::Time now = base::Now();
  WriteLock l(lock);
  ++stateTimeouts;
  stateTimeoutAt = now;
  // A charger that stays silent while its mismatch lasts is still in mismatch.
  if (!stateMismatchAt.IsZero()) {
    ++consecutiveStateMismatches;
    consecutiveStateMismatchAt = now;
  }
}

// Keeps the time at which the mismatch began. True at 12:00 and again at 12:05 leaves 12:00 in
// place; false clears all three fields, and true at 12:10 then begins a new mismatch with a count
// of 0.
void controllerState::recordStateMismatch(bool mismatch, base::Time t) {
  WriteLock l(lock);
  if (!mismatch) {
    stateMismatchAt = {};
    consecutiveStateMismatches = 0;
    consecutiveStateMismatchAt = {};
  } else if (stateMismatchAt.IsZero()) {
    stateMismatchAt = t;
    consecutiveStateMismatches = 0;
    consecutiveStateMismatchAt = {};
  }
  // A mismatch that goes on changes nothing: the meter reports far more often than the watcher
  // asks, and counting its readings would hold the state request off for as long as it reports.
  // Only unanswered state requests (recordStateTimeout) climb the ladder.
}

void controllerState::recordControlTimeout() {
  base::Time now = base::Now();
  WriteLock l(lock);
  ++controlTimeouts;
  controlTimeoutAt = now;
}

// Accepted state reports do not reset the control timeouts, so they last until this is called.
void controllerState::clearControlTimeout() {
  WriteLock l(lock);
  controlTimeouts = 0;
  controlTimeoutAt = {};
}

// Each getter locks on its own. Two calls in a row, such as State and StateAt, can therefore
// return parts of two different reports.
StateValue controllerState::State() const { return Read(lock, state); }
base::Time controllerState::StateAt() const { return Read(lock, stateAt); }
base::Time controllerState::LastStateChangeAt() const { return Read(lock, lastStateChangeAt); }
int controllerState::StateTimeouts() const { return Read(lock, stateTimeouts); }
base::Time controllerState::StateTimeoutAt() const { return Read(lock, stateTimeoutAt); }
base::Time controllerState::StateMismatchAt() const { return Read(lock, stateMismatchAt); }
int controllerState::ConsecutiveStateMismatches() const {
  return Read(lock, consecutiveStateMismatches);
}
base::Time controllerState::ConsecutiveStateMismatchAt() const {
  return Read(lock, consecutiveStateMismatchAt);
}
int controllerState::ControlTimeouts() const { return Read(lock, controlTimeouts); }
base::Time controllerState::ControlTimeoutAt() const { return Read(lock, controlTimeoutAt); }

// The first value goes through recordState like a later one, so it also sets lastStateChangeAt
// when it differs from the default state.
std::shared_ptr<controllerState> newControllerState(const StateValue& value, base::Time t) {
  auto s = std::make_shared<controllerState>();
  s->recordState(value, t);
  return s;
}

// ---- meterState ----

meterState::meterState() {
  // Entries are made here once and not added later. seedHistory relies on them, as its at() would
  // throw for a missing phase.
  for (auto phase : kPhases)
    currentSeries.emplace(std::string(phase), CompactSeries(kWholeReadings, kOlderReadingStep));
}

// A late reading still counts for the maximum and the series, though not for the current value.
// With 2000 W at 12:00:10, a reading of 3500 W at 12:00:05 leaves Power at 2000, lifts the maximum
// to 3500 and enters the series. Unlike in recordCurrent, a reading with the same time as the last
// one does not replace it.
void meterState::recordPower(double value, base::Time t, base::Duration retention) {
  WriteLock l(lock);
  if (powerAt.Before(t)) {
    power = value;
    powerAt = t;
    powerTimeouts = 0;
    powerTimeoutAt = {};
  }
  // Does not touch maximumPowerRefreshedAt, which tells when the maximum was last set from outside
  // the readings.
  if (value > maximumPower) maximumPower = value;
  powerSeries.Record(t, value, retention, base::ProcessClock());
}

// Follows the rules of recordPower, but keeps no maximum.
void meterState::recordEnergy(double value, base::Time t, base::Duration retention) {
  WriteLock l(lock);
  if (energyAt.Before(t)) {
    energy = value;
    energyAt = t;
    energyTimeouts = 0;
    energyTimeoutAt = {};
  }
  energySeries.Record(t, value, retention, base::ProcessClock());
}

void meterState::recordCurrent(double value, base::Time t, base::Duration retention,
                               std::string_view phase) {
  WriteLock l(lock);
  // One maximum for all phases together, raised by late readings too.
  if (value > maximumCurrent) maximumCurrent = value;
  // Each phase has its own time, so the phases of one report do not shut each other out. A reading
  // with an equal time replaces the earlier one, which newMeterState depends on.
  auto at = currentAt.find(phase);
  if (at == currentAt.end() || !at->second.After(t)) {
    std::string key(phase);
    current[key] = value;
    currentAt[key] = t;
    // The count is shared by the phases and falls to 0 with a reading of any of them, while the
    // timeout time is cleared for this phase alone.
    currentTimeouts = 0;
    currentTimeoutAt[key] = {};
  }
  if (auto s = currentSeries.find(phase); s != currentSeries.end())
    s->second.Record(t, value, retention, base::ProcessClock());
}

void meterState::recordPowerTimeout() {
  base::Time now = base::Now();
  WriteLock l(lock);
  ++powerTimeouts;
  powerTimeoutAt = now;
}

void meterState::recordEnergyTimeout() {
  base::Time now = base::Now();
  WriteLock l(lock);
  ++energyTimeouts;
  energyTimeoutAt = now;
}

// One unanswered request raises the shared count by one and stamps i1, i2 and i3 with the same
// time.
void meterState::recordCurrentTimeout() {
  base::Time now = base::Now();
  WriteLock l(lock);
  ++currentTimeouts;
  for (auto phase : kPhases) currentTimeoutAt[std::string(phase)] = now;
}

// Replaces the maximum, so it can lower it too; a reading can only raise it.
void meterState::recordMaximumPower(double value) {
  base::Time now = base::Now();
  WriteLock l(lock);
  maximumPower = value;
  maximumPowerRefreshedAt = now;
}

// Puts the stored history under whatever the record already holds, without losing live readings.
// It leaves the current values, their times and the timeouts alone.
void meterState::seedHistory(std::int64_t meterID, const ampwise::series::Measurements& history,
                             const ampwise::series::Values& maxima, base::Duration retention) {
  namespace unit = ampwise::unit;
  // Touches the live series, so it may only be called with the write lock held, as it is below.
  auto seed = [&](ampwise::series::CompactSeries& live, const unit::Unit& u,
                  const std::string& phase) {
    Series points = ampwise::series::GetSeries(history.Find(meterID, u, DirectionImport, phase));
    // Readings may have come in before the history did. They are merged with the stored points,
    // and the result is cut to the retention period.
    if (live.size() != 0) {
      Series held = live.ToSeries();
      held.Merge(points);
      held.Truncate(retention, base::ProcessClock());
      points = std::move(held);
    }
    // Built anew and swapped in whole, since history reaches back before the readings already
    // held. The points pass through Add one at a time, under the same two settings the constructor
    // gives the phase series.
    ampwise::series::CompactSeries seeded{kWholeReadings, kOlderReadingStep};
    for (const auto& p : points) seeded.Add(p.time, p.value, base::ProcessClock());
    live = std::move(seeded);
  };
  // Works on the caller's data alone and so needs no lock.
  const double stored =
      ampwise::series::GetValue(maxima.Find(meterID, unit::Power("W"), DirectionImport));
  const base::Time now = base::Now();
  // Held across every series and the maximum, so a reader finds the record either wholly seeded or
  // not at all.
  WriteLock l(lock);
  for (auto phase : kPhases)
    seed(currentSeries.at(std::string(phase)), unit::Amperage("A"), std::string(phase));
  seed(powerSeries, unit::Power("W"), "");
  seed(energySeries, unit::Energy("kWh"), "");
  // Without a live power reading the maximum held so far means nothing and the stored one is taken
  // as it is. Otherwise the larger wins: a stored 4000 W against a live 4600 W gives 4600.
  maximumPower = powerAt.IsZero() ? stored : std::max(maximumPower, stored);
  maximumPowerRefreshedAt = now;
}

double meterState::Power() const { return Read(lock, power); }
base::Time meterState::PowerAt() const { return Read(lock, powerAt); }
Series meterState::PowerSeries() const {
  // The conversion itself reads the guarded series, so the lock has to last until it is done; the
  // other series getters do likewise.
  ReadLock l(lock);
  return powerSeries.ToSeries();
}
int meterState::PowerTimeouts() const { return Read(lock, powerTimeouts); }
base::Time meterState::PowerTimeoutAt() const { return Read(lock, powerTimeoutAt); }
double meterState::MaximumPower() const { return Read(lock, maximumPower); }
base::Time meterState::MaximumPowerRefreshedAt() const {
  return Read(lock, maximumPowerRefreshedAt);
}
double meterState::Energy() const { return Read(lock, energy); }
base::Time meterState::EnergyAt() const { return Read(lock, energyAt); }
Series meterState::EnergySeries() const {
  ReadLock l(lock);
  return energySeries.ToSeries();
}
int meterState::EnergyTimeouts() const { return Read(lock, energyTimeouts); }
base::Time meterState::EnergyTimeoutAt() const { return Read(lock, energyTimeoutAt); }
// Gives 0 for a phase that has not reported, the same as for a real reading of 0 A; a zero
// CurrentAt tells the two apart.
double meterState::Current(std::string_view phase) const {
  ReadLock l(lock);
  return EntryOr(current, phase, 0.0);
}
base::Time meterState::CurrentAt(std::string_view phase) const {
  ReadLock l(lock);
  return EntryOr(currentAt, phase, base::Time());
}
base::Time meterState::CurrentTimeoutAt(std::string_view phase) const {
  ReadLock l(lock);
  return EntryOr(currentTimeoutAt, phase, base::Time());
}
// An unknown phase gives an empty series and not an error.
Series meterState::CurrentSeries(std::string_view phase) const {
  ReadLock l(lock);
  auto it = currentSeries.find(phase);
  return it == currentSeries.end() ? Series() : it->second.ToSeries();
}
// Holds just the phases that have reported, so i2 and i3 are absent for a meter that reports a
// single current.
std::map<std::string, double> meterState::PhasesCurrent() const {
  ReadLock l(lock);
  return {current.begin(), current.end()};
}
int meterState::CurrentTimeouts() const { return Read(lock, currentTimeouts); }
double meterState::MaximumCurrent() const { return Read(lock, maximumCurrent); }

std::shared_ptr<meterState> newMeterState(std::int64_t meterID,
                                          const stateInitializationContext& context) {
  const base::Duration retention = context.measurementRetention;
  auto s = std::make_shared<meterState>();
  // The history goes first, so that a seeded reading above the stored maximum raises it.
  s->seedHistory(meterID, context.measurements, context.values, retention);

  auto device = brackenfold::prime::FindDevice(context.deviceStates, meterID);
  // A meter without stored reports still gets its history and maximum.
  if (device == nullptr) return s;

  // A zero time in the result means there is no such report, so each use below checks the time
  // before recording the value.
  auto plain = [&](const char* unitName) {
    return device->GetAttributeFloatValue("meter_elec", "evt.meter.report", {{"unit", unitName}});
  };
  if (auto [w, at] = plain("W"); !at.IsZero()) s->recordPower(w, at, retention);
  if (auto [kwh, at] = plain("kWh"); !at.IsZero()) s->recordEnergy(kwh, at, retention);
  // A plain current names no phase and is counted as i1.
  if (auto [a, at] = plain("A"); !at.IsZero()) s->recordCurrent(a, at, retention, "i1");

  const auto* service = device->FindService("meter_elec");
  const auto* extended = service ? service->FindAttribute("evt.meter_ext.report") : nullptr;
  if (extended == nullptr) return s;
  // A value whose time or map cannot be read is logged and skipped, and the rest are still
  // recorded. The record methods sort out the order: a value older than the plain report above
  // enters the series and may raise a maximum, but does not become the current reading.
  for (const auto& v : extended->Values) {
    auto at = v.GetTime();
    if (!at) {
      base::log::Error("failed to get time value", {{"error", at.error().Text()}});
      continue;
    }
    auto values = v.GetFloatMapValue();
    if (!values) {
      base::log::Error("failed to get float map value", {{"error", values.error().Text()}});
      continue;
    }
    if (auto p = values->find("p_import"); p != values->end())
      s->recordPower(p->second, *at, retention);
    if (auto e = values->find("e_import"); e != values->end())
      s->recordEnergy(e->second, *at, retention);
    for (auto phase : kPhases)
      if (auto i = values->find(std::string(phase)); i != values->end())
        s->recordCurrent(i->second, *at, retention, phase);
    // Runs after the phases and with the same time, so "i" wins over "i1" when a report has both:
    // with i1 at 6 and i at 7, Current("i1") returns 7.
    if (auto i = values->find("i"); i != values->end())
      s->recordCurrent(i->second, *at, retention, "i1");
  }
  return s;
}

// ---- carChargerState ----

void carChargerState::recordSessionStartedAt(base::Time startedAt, base::Time recordedAt) {
  // No order check here or in the three methods below: the last call wins, even with an older
  // time. The first argument is the moment the session began, the second the moment that was
  // reported.
  WriteLock l(lock);
  sessionStartedAt = startedAt;
  sessionStartedAtRecordedAt = recordedAt;
}

// A zero finishedAt is a valid value and means the session has no finish; session detection waits
// for it before it announces a new start.
void carChargerState::recordSessionFinishedAt(base::Time finishedAt, base::Time recordedAt) {
  WriteLock l(lock);
  sessionFinishedAt = finishedAt;
  sessionFinishedAtRecordedAt = recordedAt;
}

void carChargerState::recordSessionEnergy(double energy, base::Time t) {
  WriteLock l(lock);
  sessionEnergy = energy;
  sessionEnergyAt = t;
}

void carChargerState::recordOfferedCurrent(std::int64_t current, base::Time t) {
  WriteLock l(lock);
  offeredCurrent = current;
  offeredCurrentAt = t;
}

base::Time carChargerState::SessionStartedAt() const { return Read(lock, sessionStartedAt); }
base::Time carChargerState::SessionStartedAtRecordedAt() const {
  return Read(lock, sessionStartedAtRecordedAt);
}
base::Time carChargerState::SessionFinishedAt() const { return Read(lock, sessionFinishedAt); }
base::Time carChargerState::SessionFinishedAtRecordedAt() const {
  return Read(lock, sessionFinishedAtRecordedAt);
}
double carChargerState::SessionEnergy() const { return Read(lock, sessionEnergy); }
base::Time carChargerState::SessionEnergyAt() const { return Read(lock, sessionEnergyAt); }
std::int64_t carChargerState::OfferedCurrent() const { return Read(lock, offeredCurrent); }
base::Time carChargerState::OfferedCurrentAt() const { return Read(lock, offeredCurrentAt); }

// Restores the session from the last stored report. The value of that report is the energy, and
// the other readings are properties of it, so all of them are recorded with the same time.
std::shared_ptr<carChargerState> newCarChargerState(std::int64_t deviceID,
                                                    const stateInitializationContext& context) {
  auto s = std::make_shared<carChargerState>();
  auto device = brackenfold::prime::FindDevice(context.deviceStates, deviceID);
  if (device == nullptr) return s;
  auto [energy, at] = device->GetAttributeFloatValue("chargepoint", "evt.current_session.report");
  // No report, so the record stays empty. The unchecked use of `session` below relies on this
  // return.
  if (at.IsZero()) return s;
  s->recordSessionEnergy(energy, at);

  const auto* session = device->FindAttributeValue("chargepoint", "evt.current_session.report");
  // A current of 0 is a reading too; a property that is not a number is none.
  std::int64_t offered = session->GetPropertyInteger("offered_current");
  // The text is looked at because a property that is no number must not pass for 0: "16" is
  // recorded through the first test and "0" through the second, while a negative number meets
  // neither and is left out.
  if (offered > 0 || session->GetPropertyString("offered_current") == "0")
    s->recordOfferedCurrent(offered, at);
  // The finish time is not restored here and stays zero until it is recorded.
  if (base::Time started = session->GetPropertyTimestamp("started_at"); !started.IsZero())
    s->recordSessionStartedAt(started, at);
  return s;
}

// ---- loadBalancingCapableCarChargerState ----

void loadBalancingCapableCarChargerState::recordMaxCurrent(std::int64_t current, base::Time t) {
  WriteLock l(lock);
  maxCurrent = current;
  maxCurrentAt = t;
}

void loadBalancingCapableCarChargerState::recordCableCurrent(std::optional<std::int64_t> current,
                                                             base::Time t) {
  // An empty value is recorded with its time as well: HasCableCurrent is then false although
  // CableCurrentAt is set.
  WriteLock l(lock);
  cableCurrent = current;
  cableCurrentAt = t;
}

void loadBalancingCapableCarChargerState::recordPhaseMode(const devicemanager::PhaseMode& mode,
                                                          base::Time t) {
  // The parameter type is written with its namespace because the class has a method PhaseMode that
  // hides the type's name.
  WriteLock l(lock);
  phaseMode = mode;
  phaseModeAt = t;
}

std::int64_t loadBalancingCapableCarChargerState::MaxCurrent() const {
  return Read(lock, maxCurrent);
}
base::Time loadBalancingCapableCarChargerState::MaxCurrentAt() const {
  return Read(lock, maxCurrentAt);
}
bool loadBalancingCapableCarChargerState::HasCableCurrent() const {
  ReadLock l(lock);
  return cableCurrent.has_value();
}
// Returns 0 when no cable current is known, so HasCableCurrent has to be asked to tell that from a
// reading of 0.
std::int64_t loadBalancingCapableCarChargerState::CableCurrent() const {
  ReadLock l(lock);
  return cableCurrent.value_or(0);
}
base::Time loadBalancingCapableCarChargerState::CableCurrentAt() const {
  return Read(lock, cableCurrentAt);
}
PhaseMode loadBalancingCapableCarChargerState::PhaseMode() const { return Read(lock, phaseMode); }
base::Time loadBalancingCapableCarChargerState::PhaseModeAt() const {
  return Read(lock, phaseModeAt);
}

// The two reports are independent: either may be missing, and its fields then keep their defaults.
// The cable current is not filled in here.
std::shared_ptr<loadBalancingCapableCarChargerState> newLoadBalancingCapableCarChargerState(
    std::int64_t deviceID, const stateInitializationContext& context) {
  auto s = std::make_shared<loadBalancingCapableCarChargerState>();
  auto device = brackenfold::prime::FindDevice(context.deviceStates, deviceID);
  if (device == nullptr) return s;
  if (auto [current, at] = device->GetAttributeIntValue("chargepoint", "evt.max_current.report");
      !at.IsZero())
    s->recordMaxCurrent(current, at);
  if (auto [mode, at] = device->GetAttributeStringValue("chargepoint", "evt.phase_mode.report");
      !at.IsZero())
    s->recordPhaseMode(devicemanager::PhaseMode(std::move(mode)), at);
  return s;
}

}  // namespace loadwarden::devicemanager
