#pragma once
// Turns the hub inventory's device list into the service's own devices. Only whitelisted
// inventory devices are considered; each is offered to the strategies in a fixed order
// (thermostat, main meter, potential main meter, car charger, water boiler, binary switch), and
// the first that accepts it builds the device. Every inventory id a new device covers is claimed
// at once, so no inventory device takes part in two service devices.
//
//   auto extractor = NewExtractor({.Whitelist = {{.Adapter = "zigbee"}},
//                                  .Modes = {.ThermostatUpModes = {"heat"},
//                                            .ThermostatDownModes = {"off", "eco"}}},
//                                 AllDeviceTypes());
//   Devices devices = extractor->Extract(inventory);   // fresh objects, no state records yet
//
// Which modes a thermostat or water heater is switched between is decided here: from each
// configured list, in its order, the first mode the device supports. The configuration is given
// once, at construction, from the device-manager settings loaded at start.
//
// The extractor keeps nothing between calls and never changes after construction, so Extract
// may run on any thread, also several times at once. The inventory records are only read.
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "brackenfold/prime/records.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/components.h"

namespace loadwarden::devicemanager {

// Admits the devices of one adapter; with product hashes, only those whose model contains one.
struct ExtractorWhitelistItem {
  std::string Adapter = {};
  std::vector<std::string> ProductHashes = {};
  friend bool operator==(const ExtractorWhitelistItem&, const ExtractorWhitelistItem&) = default;
};

// Empty admits every inventory device.
using ExtractorWhitelist = std::vector<ExtractorWhitelistItem>;

// Ordered preferences, the first entry most preferred. (Members default to empty, so that
// designated initializers may leave any out.)
struct ExtractorModes {
  std::vector<std::string> ThermostatUpModes = {};
  std::vector<std::string> ThermostatDownModes = {};
  std::vector<std::string> WaterHeaterUpModes = {};
  std::vector<std::string> WaterHeaterDownModes = {};
  friend bool operator==(const ExtractorModes&, const ExtractorModes&) = default;
};

struct ExtractorConfig {
  ExtractorWhitelist Whitelist = {};
  ExtractorModes Modes = {};
  friend bool operator==(const ExtractorConfig&, const ExtractorConfig&) = default;
};

class Extractor {
 public:
  virtual ~Extractor() = default;
  // Grouped by strategy order, inventory order within a strategy. Never fails: an inventory
  // device that no strategy accepts is left out.
  virtual Devices Extract(const brackenfold::prime::Devices& devices) const = 0;
};

// Strategies whose device type is not in `deviceTypes` are skipped; the service passes
// AllDeviceTypes().
std::shared_ptr<Extractor> NewExtractor(ExtractorConfig cfg, std::vector<DeviceType> deviceTypes);

}  // namespace loadwarden::devicemanager

template <>
struct base::json::Fields<loadwarden::devicemanager::ExtractorWhitelistItem> {
  using R = loadwarden::devicemanager::ExtractorWhitelistItem;
  static constexpr auto value = std::tuple{Field("adapter", &R::Adapter),
                                           Field("product_hashes", &R::ProductHashes, kOmitEmpty)};
};

template <>
struct base::json::Fields<loadwarden::devicemanager::ExtractorModes> {
  using R = loadwarden::devicemanager::ExtractorModes;
  static constexpr auto value =
      std::tuple{Field("thermostat_up_modes", &R::ThermostatUpModes),
                 Field("thermostat_down_modes", &R::ThermostatDownModes),
                 Field("water_heater_up_modes", &R::WaterHeaterUpModes),
                 Field("water_heater_down_modes", &R::WaterHeaterDownModes)};
};

template <>
struct base::json::Fields<loadwarden::devicemanager::ExtractorConfig> {
  using R = loadwarden::devicemanager::ExtractorConfig;
  static constexpr auto value =
      std::tuple{Field("whitelist", &R::Whitelist), Field("modes", &R::Modes)};
};
