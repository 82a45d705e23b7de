/*
 * Reads inventory devices into the component records and turns a meter's recorded capabilities
 * into report commands. newMeterComponent stores what the service offers as flags and units, the
 * Supports functions combine those flags, and each request function checks its Supports function
 * before it picks a report kind. Both report kinds pass through MeterCommand, which sets the topic
 * and service. A missing service or property leaves an empty string, a zero or a false flag in the
 * record.
 */
#include "internal/devicemanager/components.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/devicemanager/events.h"

namespace loadwarden::devicemanager {

namespace {

namespace numericmeter = brackenfold::adapter::service::numericmeter;

constexpr std::string_view kMeterService = "meter_elec";
constexpr std::string_view kChargepointService = "chargepoint";

bool Holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

commandContext MeterCommand(const meterComponent& m, std::string type, std::string valueType,
                            trelkit::AnyValue value, brackenfold::event::Filter waitFor) {
  return {commandTopic(m.meterAddress),
          trelkit::NewMessage(std::move(type), std::string(kMeterService), std::move(valueType),
                              std::move(value)),
          std::move(waitFor)};
}

// The value is a list even for a single reading, so a power request sends {"p_import"} as a
// str_array.
commandContext ExtendedReport(const meterComponent& m, trelkit::StrArray values,
                              brackenfold::event::Filter waitFor) {
  return MeterCommand(m, "cmd.meter_ext.get_report", "str_array", std::move(values),
                      std::move(waitFor));
}

// The unit goes out as the whole value and may be empty: a meter with the plain report but no
// listed power unit is asked with "".
commandContext PlainReport(const meterComponent& m, std::string unit,
                           brackenfold::event::Filter waitFor) {
  return MeterCommand(m, "cmd.meter.get_report", "string", std::move(unit), std::move(waitFor));
}

}  // namespace

std::vector<DeviceType> AllDeviceTypes() {
  return {DeviceTypeMainMeter,      DeviceTypePotentialMainMeter, DeviceTypeCarCharger,
          DeviceTypeRoomThermostat, DeviceTypeWaterBoiler,        DeviceTypeBinarySwitch};
}

// No separator is added, so the address must bring its own leading slash.
std::string commandTopic(std::string_view address) { return "pt:j1/mt:cmd" + std::string(address); }

// ---- baseComponent ----

baseComponent::baseComponent(std::int64_t id, std::vector<std::int64_t> ids, std::string name,
                             std::string adapter, DeviceType deviceType,
                             DeviceCategory deviceCategory, std::vector<std::string> addresses)
    : id(id),
      ids(std::move(ids)),
      name(std::move(name)),
      adapter(std::move(adapter)),
      deviceType(deviceType),
      deviceCategory(std::move(deviceCategory)),
      addresses(std::move(addresses)) {}

// Searches ids and not id; newBaseComponent puts the main id at the front of ids, which is why the
// main device matches too.
bool baseComponent::MatchesID(std::int64_t candidate) const {
  return std::find(ids.begin(), ids.end(), candidate) != ids.end();
}

// Comparing only the end lets one address match whatever prefix the topic carries, such as the
// event prefix "pt:j1/mt:evt".
bool baseComponent::MatchesTopic(std::string_view topic) const {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const std::string& a) { return !a.empty() && topic.ends_with(a); });
}

// The copy is made while the shared lock is held, so a caller gets a whole value and may keep it
// after later writes.
base::Time baseComponent::LastManualControl() const {
  std::shared_lock l(manualControlLock);
  return lastManualControl;
}

void baseComponent::SetLastManualControl(base::Time t) {
  std::unique_lock l(manualControlLock);
  lastManualControl = std::move(t);
}

// Ids compare in order, so {10, 11} differs from {11, 10}. The times come last, so the locks are
// taken only when everything else is equal. Each is released before the next is taken, so
// a.isEqual(b) and b.isEqual(a) cannot block each other.
bool baseComponent::isEqual(const baseComponent& o) const {
  return id == o.id && ids == o.ids && name == o.name && adapter == o.adapter &&
         deviceType == o.deviceType && deviceCategory == o.deviceCategory &&
         addresses == o.addresses && LastManualControl() == o.LastManualControl();
}

// Name and adapter come from the main device alone. The pointers in additional are dereferenced
// unchecked and must not be null. Ids are not deduplicated: folding device 10 into itself gives
// {10, 10}.
baseComponent newBaseComponent(DeviceType deviceType, DeviceCategory category,
                               const brackenfold::prime::Device& device,
                               const std::vector<const brackenfold::prime::Device*>& additional) {
  std::vector<std::int64_t> ids{device.ID};
  std::vector<std::string> addresses = device.GetAddresses();
  for (const auto* d : additional) {
    ids.push_back(d->ID);
    auto more = d->GetAddresses();
    addresses.insert(addresses.end(), more.begin(), more.end());
  }
  // Sorting makes the list independent of the order in which devices and services were read, so
  // isEqual does not report a change for the same addresses.
  std::sort(addresses.begin(), addresses.end());
  // The record holds a mutex and can be neither copied nor moved; it has to be built directly in
  // the return statement.
  return baseComponent(device.ID, std::move(ids), device.GetName(), device.TREL.Adapter, deviceType,
                       std::move(category), std::move(addresses));
}

// ---- meterComponent ----

bool meterComponent::SupportsPowerMeasurement() const {
  // The plain report counts even without a power unit, unlike for energy below.
  return supportsReport || (supportsExtendedReport && extendedReportContainsPower);
}

bool meterComponent::SupportsEnergyMeasurement() const {
  return (supportsReport && !reportEnergyUnit.String().empty()) ||
         (supportsExtendedReport && extendedReportContainsEnergy);
}

bool meterComponent::SupportsAmperageMeasurement() const {
  // Depends on i1 alone: a meter that lists just i2 and i3 has phases recorded but does not
  // measure amperage.
  return supportsExtendedReport && extendedReportContainsAmperage;
}

std::optional<commandContext> meterComponent::requestPowerReport() const {
  if (!SupportsPowerMeasurement()) return std::nullopt;
  // The extended report wins when both can deliver power. Past this branch supportsReport must be
  // true, since the check above passed.
  if (supportsExtendedReport && extendedReportContainsPower)
    return ExtendedReport(*this, {"p_import"}, WaitForPowerUpdate(meterID));
  return PlainReport(*this, reportPowerUnit.String(), WaitForPowerUpdate(meterID));
}

std::optional<commandContext> meterComponent::requestEnergyReport() const {
  if (!SupportsEnergyMeasurement()) return std::nullopt;
  if (supportsExtendedReport && extendedReportContainsEnergy)
    return ExtendedReport(*this, {"e_import"}, WaitForEnergyUpdate(meterID));
  // Reached only with a non-empty energy unit. A meter with units {W, kWh} and extended values
  // {p_import, i1, i3} is asked for power by the extended report but for energy here, with "kWh".
  return PlainReport(*this, reportEnergyUnit.String(), WaitForEnergyUpdate(meterID));
}

std::optional<commandContext> meterComponent::requestAmperageReport() const {
  if (!SupportsAmperageMeasurement()) return std::nullopt;
  // One command asks for all listed phases together; there is no plain report to fall back on.
  return ExtendedReport(*this, numericmeter::Strings(reportAmperageValues),
                        WaitForCurrentUpdate(meterID));
}

meterComponent newMeterComponent(const brackenfold::prime::Device& device) {
  meterComponent m;
  m.meterID = device.ID;
  if (const auto* s = device.GetService(kMeterService)) m.meterAddress = s->Addr;

  // Both the command and the event are needed, since a request is useless without a report to wait
  // for.
  if (device.HasInterfaces(kMeterService, {"cmd.meter.get_report", "evt.meter.report"})) {
    m.supportsReport = true;
    auto units = device.GetServicePropertyStrings(kMeterService, "sup_units");
    // From {V, kW, W, kWh} this takes kW and the energy unit becomes kWh; without a match the unit
    // stays empty.
    m.reportPowerUnit =
        ampwise::unit::Power(ampwise::unit::Find<ampwise::unit::Power>(units).value_or(""));
    m.reportEnergyUnit =
        ampwise::unit::Energy(ampwise::unit::Find<ampwise::unit::Energy>(units).value_or(""));
  }
  if (device.HasInterfaces(kMeterService, {"cmd.meter_ext.get_report", "evt.meter_ext.report"})) {
    m.supportsExtendedReport = true;
    auto values = device.GetServicePropertyStrings(kMeterService, "sup_extended_vals");
    m.extendedReportContainsPower = Holds(values, "p_import");
    m.extendedReportContainsEnergy = Holds(values, "e_import");
    m.extendedReportContainsAmperage = Holds(values, "i1");
    // Walking the fixed phase names gives the order i1, i2, i3 however the device lists them.
    for (const char* phase : {"i1", "i2", "i3"})
      if (Holds(values, phase)) m.reportAmperageValues.emplace_back(phase);
  }
  return m;
}

// ---- the other records ----

controllerComponent newControllerComponent(const brackenfold::prime::Device& device,
                                           std::string_view service) {
  const auto* s = device.GetService(service);
  // Without the service the id is still set and the address is empty.
  return {device.ID, s ? s->Addr : std::string()};
}

controllerModeComponent newControllerModeComponent(std::string upMode, std::string downMode) {
  return {std::move(upMode), std::move(downMode)};
}

loadBalancingCapableCarChargerComponent newLoadBalancingCapableCarChargerComponent(
    const brackenfold::prime::Device& device) {
  loadBalancingCapableCarChargerComponent c;
  for (auto& mode : device.GetServicePropertyStrings(kChargepointService, "sup_phase_modes"))
    c.supportedPhaseModes.emplace_back(std::move(mode));
  // All three interfaces are required: set, report and get_report.
  c.supportsAdjustingPhaseMode = device.HasInterfaces(
      kChargepointService,
      {"cmd.phase_mode.set", "evt.phase_mode.report", "cmd.phase_mode.get_report"});
  // An absent value, or one that is not an integer such as "lots", reads as 0.
  c.supportedMaxCurrent = device.GetServicePropertyInteger(kChargepointService, "sup_max_current");
  c.gridType = GridType(device.GetServicePropertyString(kChargepointService, "grid_type"));
  c.phases = device.GetServicePropertyInteger(kChargepointService, "phases");
  return c;
}

}  // namespace loadwarden::devicemanager
