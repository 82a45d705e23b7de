/*
 * Builds service devices from inventory records in three steps: filter by whitelist, run the
 * strategies one after another, and claim the ids each new device covers. A strategy is a device
 * type paired with a function that returns a device, or null to decline. The small predicates at
 * the top decide from a record's interfaces and properties whether it qualifies. Strategy order is
 * both the precedence between kinds and the grouping of the result, so reordering the table
 * changes what a device with several services becomes.
 */
#include "internal/devicemanager/extractor.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "ampwise/unit/unit.h"
#include "internal/devicemanager/kinds.h"

namespace loadwarden::devicemanager {

namespace {

namespace prime = brackenfold::prime;
using Strings = std::vector<std::string>;

bool Contains(const Strings& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Both the request and the report interface are required; a meter that reports but cannot be asked
// does not qualify.
bool supportsElectricityReports(const prime::Device& d) {
  if (!d.HasInterfaces("meter_elec", {"cmd.meter.get_report", "evt.meter.report"})) return false;
  Strings units = d.GetServicePropertyStrings("meter_elec", "sup_units");
  // A meter that lists no units gets the benefit of the doubt. One that lists only energy, such as
  // {"kWh"}, is refused, while {"W", "kWh"} passes.
  return units.empty() || ampwise::unit::Contains<ampwise::unit::Power>(units);
}

// Extended reports have no such leniency: "p_import" must be listed explicitly.
bool supportsExtendedElectricityReports(const prime::Device& d) {
  return d.HasInterfaces("meter_elec", {"cmd.meter_ext.get_report", "evt.meter_ext.report"}) &&
         Contains(d.GetServicePropertyStrings("meter_elec", "sup_extended_vals"), "p_import");
}

// Either way suffices, so a meter with plain reports in kWh only still counts if its extended
// reports offer "p_import".
bool hasElectricityMeter(const prime::Device& d) {
  return supportsElectricityReports(d) || supportsExtendedElectricityReports(d);
}

// The "charging" state is required in addition to the commands, as a charger that cannot report it
// is not accepted as one.
bool isCarCharger(const prime::Device& d) {
  return hasElectricityMeter(d) &&
         d.HasInterfaces("chargepoint", {"cmd.charge.start", "cmd.charge.stop",
                                         "cmd.state.get_report", "evt.state.report"}) &&
         Contains(d.GetServicePropertyStrings("chargepoint", "sup_states"), "charging");
}

bool offersModes(const prime::Device& d, std::string_view service) {
  return d.HasInterfaces(service, {"cmd.mode.set", "cmd.mode.get_report", "evt.mode.report"});
}

// The first preferred mode that the service lists among its "sup_modes".
std::optional<std::string> chooseMode(const Strings& preferred, const Strings& supported) {
  // The outer loop runs over the preferences, so their order decides and the device's own order
  // does not: preferred {"comfort", "heat"} against supported {"heat", "comfort"} gives "comfort".
  for (const auto& mode : preferred)
    if (Contains(supported, mode)) return mode;
  return std::nullopt;
}

struct modePair {
  std::string up;
  std::string down;
};

// Yields both modes or nothing. Empty preference lists therefore rule out every device.
std::optional<modePair> chooseModes(const prime::Device& d, std::string_view service,
                                    const Strings& up, const Strings& down) {
  Strings supported = d.GetServicePropertyStrings(service, "sup_modes");
  auto u = chooseMode(up, supported);
  auto w = chooseMode(down, supported);
  if (!u || !w) return std::nullopt;
  return modePair{std::move(*u), std::move(*w)};
}

using strategyFn = std::function<std::shared_ptr<Device>(const prime::Device& device,
                                                         const prime::Devices& admitted)>;

struct extractorStrategy {
  DeviceType deviceType;
  strategyFn extractor;
};

// The mode lists are captured by value, so the returned functions do not depend on the lifetime of
// `modes`.
std::vector<extractorStrategy> strategies(const ExtractorModes& modes) {
  return {
      {DeviceTypeRoomThermostat,
       [modes](const prime::Device& d, const prime::Devices& admitted) -> std::shared_ptr<Device> {
         if (!offersModes(d, "thermostat")) return nullptr;
         auto m = chooseModes(d, "thermostat", modes.ThermostatUpModes, modes.ThermostatDownModes);
         if (!m) return nullptr;
         // The device is passed twice when it meters itself, so its id also appears twice among
         // the ids of the thermostat.
         if (hasElectricityMeter(d)) return newRoomThermostat(d, d, m->up, m->down);
         // A thermostat without a meter of its own borrows one from a device of the same thing,
         // claimed or not: two thermostats may share one meter device.
         for (const auto& other : prime::FilterByThingID(admitted, d.GetThingID()))
           if (hasElectricityMeter(*other)) return newRoomThermostat(d, *other, m->up, m->down);
         return nullptr;
       }},
      {DeviceTypeMainMeter,
       [](const prime::Device& d, const prime::Devices&) -> std::shared_ptr<Device> {
         // Asks for the main meter as the device's actual type; the next strategy asks only
         // whether it could be one. A device that meets both is claimed here first.
         if (d.GetType() != "meter" || d.GetSubType() != "main_elec" || !hasElectricityMeter(d))
           return nullptr;
         return newMeter(d, DeviceTypeMainMeter);
       }},
      {DeviceTypePotentialMainMeter,
       [](const prime::Device& d, const prime::Devices&) -> std::shared_ptr<Device> {
         if (!d.SupportsSubType("meter", "main_elec") || !hasElectricityMeter(d)) return nullptr;
         return newMeter(d, DeviceTypePotentialMainMeter);
       }},
      {DeviceTypeCarCharger,
       [](const prime::Device& d, const prime::Devices&) -> std::shared_ptr<Device> {
         if (!isCarCharger(d)) return nullptr;
         // The property may be absent (null pointer) or present with a JSON null; both lead to the
         // plain charger. The pointer test has to come before `is_null()`.
         const prime::Any* maxCurrent = d.GetServiceProperty("chargepoint", "sup_max_current");
         if (d.HasInterfaces("chargepoint",
                             {"cmd.current_session.set_current", "cmd.current_session.get_report",
                              "evt.current_session.report"}) &&
             maxCurrent != nullptr && !maxCurrent->is_null())
           return newLoadBalancingCapableCarCharger(d);
         return newCarCharger(d);
       }},
      {DeviceTypeWaterBoiler,
       [modes](const prime::Device& d, const prime::Devices&) -> std::shared_ptr<Device> {
         if (!hasElectricityMeter(d) || !offersModes(d, "water_heater")) return nullptr;
         auto m =
             chooseModes(d, "water_heater", modes.WaterHeaterUpModes, modes.WaterHeaterDownModes);
         if (!m) return nullptr;
         return newWaterBoiler(d, m->up, m->down);
       }},
      {DeviceTypeBinarySwitch,
       [](const prime::Device& d, const prime::Devices&) -> std::shared_ptr<Device> {
         if (!hasElectricityMeter(d) ||
             !d.HasInterfaces("out_bin_switch",
                              {"cmd.binary.set", "cmd.binary.get_report", "evt.binary.report"}))
           return nullptr;
         return newBinarySwitch(d);
       }},
  };
}

bool whitelistDevice(const ExtractorWhitelistItem& item, const prime::Device& d) {
  // The adapter must match exactly, whereas a product hash may occur anywhere in the model: "abc"
  // matches "ZHA-abc123". Case counts in both.
  if (item.Adapter != d.TREL.Adapter) return false;
  if (item.ProductHashes.empty()) return true;
  return std::any_of(
      item.ProductHashes.begin(), item.ProductHashes.end(),
      [&](const std::string& hash) { return d.Model.find(hash) != std::string::npos; });
}

prime::Devices whitelistDevices(const ExtractorWhitelist& whitelist,
                                const prime::Devices& devices) {
  if (whitelist.empty()) return devices;
  prime::Devices out;
  // One matching item is enough, and inventory order is kept.
  for (const auto& d : devices)
    if (std::any_of(whitelist.begin(), whitelist.end(),
                    [&](const ExtractorWhitelistItem& item) { return whitelistDevice(item, *d); }))
      out.push_back(d);
  return out;
}

class extractor final : public Extractor {
 public:
  // `strategies` reads the member `cfg_`, since the parameter has been moved from by then.
  extractor(ExtractorConfig cfg, std::vector<DeviceType> deviceTypes)
      : cfg_(std::move(cfg)),
        deviceTypes_(std::move(deviceTypes)),
        strategies_(strategies(cfg_.Modes)) {}

  Devices Extract(const prime::Devices& devices) const override {
    // Strategies get this filtered list too, so a thermostat cannot borrow a meter the whitelist
    // keeps out.
    prime::Devices admitted = whitelistDevices(cfg_.Whitelist, devices);
    Devices result;
    std::vector<std::int64_t> claimed;
    // Thermostats come first so that a borrowed meter is claimed before another strategy, such as
    // the switch one, can turn it into a device of its own.
    for (const auto& strategy : strategies_) {
      if (std::find(deviceTypes_.begin(), deviceTypes_.end(), strategy.deviceType) ==
          deviceTypes_.end())
        continue;
      for (const auto& d : admitted) {
        // Claims bar a record from being offered again, not from lending its meter, because
        // `admitted` is passed on unreduced.
        if (std::find(claimed.begin(), claimed.end(), d->ID) != claimed.end()) continue;
        auto device = strategy.extractor(*d, admitted);
        // A declined record is not claimed and stays open to later strategies.
        if (!device) continue;
        claimed.insert(claimed.end(), device->IDs().begin(), device->IDs().end());
        result.push_back(std::move(device));
      }
    }
    return result;
  }

 private:
  // Must be declared before `strategies_`: members are initialised in declaration order, and the
  // strategies are built from it.
  const ExtractorConfig cfg_;
  const std::vector<DeviceType> deviceTypes_;
  const std::vector<extractorStrategy> strategies_;
};

}  // namespace

std::shared_ptr<Extractor> NewExtractor(ExtractorConfig cfg, std::vector<DeviceType> deviceTypes) {
  return std::make_shared<extractor>(std::move(cfg), std::move(deviceTypes));
}

}  // namespace loadwarden::devicemanager
