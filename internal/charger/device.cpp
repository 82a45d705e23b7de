/*
 * Builds a snapshot of one charger for one guard and works out from it how much current the
 * charger reserves and consumes on each phase. NewDevice gathers the charger's readings, the times
 * of past balancing, the active pause and the detector's findings. The current calculations then
 * use the snapshot's fields alone, spreading one value over the phases that TargetPhases picks.
 * Nothing here refreshes a snapshot, so newer readings need another NewDevice call.
 */
#include "internal/charger/device.h"

#include <utility>

namespace loadwarden::charger {

namespace {

// Local to the function, so the table is built at the first call and does not depend on the order
// in which files initialise their globals.
const std::vector<std::pair<Phase, std::string>>& PhaseNames() {
  static const std::vector<std::pair<Phase, std::string>> names{
      {PhaseL1, "i1"}, {PhaseL2, "i2"}, {PhaseL3, "i3"}};
  return names;
}

}  // namespace

charger::Currents MeterCurrents(const devicemanager::Meter& meter) {
  charger::Currents out;
  for (const auto& [phase, name] : PhaseNames()) out[phase] = meter.Current(name);
  return out;
}

std::int64_t Device::EffectiveMaximumCurrentLimit() const {
  // Only a decided "unsupported" caps the limit: 32 becomes 16 and 10 stays 10, while an unknown
  // status leaves 32 as it is.
  if (Supports32AmperesCharging == FeatureStatusUnsupported && MaximumCurrentLimit > 16) return 16;
  return MaximumCurrentLimit;
}

charger::Currents Device::ReservedCurrent() const {
  charger::Currents out;
  if (!Active) return out;
  // The whole limit goes on each reserved phase and is not divided: 10 A over three phases
  // reserves 10 A on each.
  for (const Phase& p : ReservedPhases()) out[p] = static_cast<double>(CurrentLimit);
  return out;
}

charger::Currents Device::ConsumedCurrent() const {
  if (!Active) return {};
  double largest = Currents.Max();
  // Below 0.2 A the car is not really drawing yet; count the current it may take at any moment.
  if (largest < 0.2) return ReservedCurrent();
  charger::Currents out;
  // The highest reading is counted on each reserved phase, so readings of 9, 3 and 0 A over three
  // phases count as 9 A on each.
  for (const Phase& p : ReservedPhases()) out[p] = largest;
  return out;
}

std::vector<Phase> Device::ReservedPhases() const { return TargetPhases(PhaseMode); }

std::vector<Phase> Device::TargetPhases(const charger::PhaseMode& mode) const {
  // When the wiring, mode or grid type leaves the phases in doubt, all of them are counted, as is
  // done below for a car whose loaded phases are not known. That may count a phase the car does
  // not use, but misses none.
  if (ConnectionPhases != 3 || !IsKnownPhaseMode(mode) || !IsKnownGridType(ConnectionEarthing))
    return AllPhases();
  // A one-phase car draws on its one loaded phase, a two-phase car on both of its; counting a
  // two-phase car on one phase would leave its second phase out of the baseline and the limit.
  if (ConnectionEarthing == GridTypeTN && mode == PhaseModeNL1L2L3 &&
      Supports3PhaseCharging == FeatureStatusUnsupported)
    return LoadedPhases.empty() ? AllPhases() : LoadedPhases;
  return PhaseModeToPhases(mode);
}

bool Device::SupportsPhaseBalancing() const {
  // Needs a second mode to switch to. SupportsAdjustingPhaseMode is already false when NewDevice
  // was told to disable phase balancing.
  return SupportsAdjustingPhaseMode && SupportedPhaseModes.size() > 1 && ConnectionPhases == 3;
}

// `source` narrows both the balancing log and the search for a pause, so a pause made under
// another source does not mark this snapshot as paused.
Device NewDevice(const std::string& source,
                 const devicemanager::LoadBalancingCapableCarCharger& charger,
                 const schedule::OperationLogger& logger, const schedule::Scheduler& scheduler,
                 const Detector& detector, bool disablePhaseBalancing) {
  // Only the latest successful start of each type: the snapshot is built on every cycle, and a
  // copy of the whole recent window would make a cycle's cost grow with the history held.
  const auto lastByType = logger.LastSuccessfulBalancings(charger.ID(), source);
  // Gives the latest time among the types: up at 10:00 and a phase switch at 10:05 give 10:05.
  // Types without an entry are passed over, and with none at all the result is a default Time.
  auto lastOf = [&](std::initializer_list<schedule::BalancingOperationType> types) {
    base::Time latest;
    for (const auto& type : types)
      if (auto it = lastByType.find(type); it != lastByType.end() && it->second.After(latest))
        latest = it->second;
    return latest;
  };

  // A maximum of 0 counts as not set and gives way to the supported one. The cable can only lower
  // the result: 32 A with a 20 A cable gives 20, while a cable of 0 or 40 changes nothing.
  std::int64_t maximum = charger.MaxCurrent();
  if (maximum == 0) maximum = charger.SupportedMaxCurrent();
  if (charger.HasCableCurrent()) {
    std::int64_t cable = charger.CableCurrent();
    if (cable > 0 && cable < maximum) maximum = cable;
  }

  const std::int64_t deviceID = charger.ID();
  const auto pause = scheduler.ActiveSchedule().Find(
      {schedule::FilterSpanByDeviceIDs({deviceID}), schedule::FilterSpanBySources({source}),
       schedule::FilterSpanByStatuses({schedule::SpanStatusActive})});
  // Taken once, so the four findings copied below belong to the same detection even if the
  // detector learns more meanwhile.
  const auto detection = detector.CapabilityDetections().ForDevice(deviceID);

  Device d;
  d.ID = charger.ControllerID();
  d.LastBalanceAt = lastOf({schedule::BalancingOperationTypeBalancingUp,
                            schedule::BalancingOperationTypeBalancingDown,
                            schedule::BalancingOperationTypeSwitchingPhases});
  d.LastCurrentLimitChangeAt = lastOf(
      {schedule::BalancingOperationTypeBalancingUp, schedule::BalancingOperationTypeBalancingDown});
  d.LastPhaseModeChangeAt = lastOf({schedule::BalancingOperationTypeSwitchingPhases});

  // For a paused charger, Active and SwitchingPhases are not read from the charger at all and keep
  // the values Device starts with.
  if (pause) {
    d.Paused = true;
    d.LastPausedAt = pause->From;
  } else {
    d.Active = charger.IsScaledUp();
    d.SwitchingPhases = charger.State().State == "switching_phases";
  }

  d.CanStart = charger.CanBeScaledUp();
  d.Power = charger.Power();
  d.PowerAt = charger.PowerAt();
  for (const auto& [phase, name] : PhaseNames()) {
    d.Currents[phase] = charger.Current(name);
    d.CurrentsAt[phase] = charger.CurrentAt(name);
  }
  d.CurrentLimit = charger.OfferedCurrent();
  d.CurrentLimitAt = charger.OfferedCurrentAt();
  d.PhaseMode = charger.PhaseMode();
  d.PhaseModeAt = charger.PhaseModeAt();

  // Before `::` only namespaces and types are looked up, so `charger::` means the namespace
  // although a parameter has the same name.
  d.IsChargingStable = charger::IsChargingStable(detection);
  d.Supports3PhaseCharging = charger::Supports3PhaseCharging(detection);
  d.LoadedPhases = charger::LoadedPhases(detection);
  d.Supports32AmperesCharging = charger::Supports32AmperesCharging(detection);
  d.SupportsAdjustingPhaseMode = charger.SupportsAdjustingPhaseMode() && !disablePhaseBalancing;
  d.MaximumCurrentLimit = maximum;
  d.SupportedPhaseModes = charger.SupportedPhaseModes();
  d.ConnectionPhases = charger.Phases();
  d.ConnectionEarthing = charger.GridType();
  return d;
}

}  // namespace loadwarden::charger
