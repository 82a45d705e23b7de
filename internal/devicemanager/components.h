#pragma once
// The fixed parts of a device object, each built once from an inventory device: its identity
// (ids, name, adapter, type, category, service addresses, the time of the user's last control),
// its metering capability with the three metering report requests, its controlled service, the
// mode pair of the mode kinds and a load-balancing-capable charger's capabilities. Also the
// device type and category values and the command request that every request operation returns.
//
//   baseComponent identity = newBaseComponent(DeviceTypeMainMeter, DeviceCategoryMetering, d, {});
//   meterComponent metering = newMeterComponent(d);
//   if (auto request = metering.requestPowerReport()) ...   // none when power is not measured
//
// Component records do not change after construction, so any thread may read them without a
// lock; the one exception, the user's last control, sits under the identity record's own
// reader/writer lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ampwise/unit/unit.h"
#include "base/time.h"
#include "brackenfold/adapter/service/numericmeter.h"
#include "brackenfold/event/event.h"
#include "brackenfold/prime/records.h"
#include "internal/devicemanager/state.h"
#include "trelkit/message.h"

namespace loadwarden::devicemanager {

enum DeviceType : int {
  DeviceTypeMainMeter = 0,           // the household's main electricity meter
  DeviceTypePotentialMainMeter = 1,  // a meter able to act as the main meter
  DeviceTypeCarCharger = 2,          // both charger kinds
  DeviceTypeRoomThermostat = 3,
  DeviceTypeWaterBoiler = 4,
  DeviceTypeBinarySwitch = 5,
};

// The six types in the order above.
std::vector<DeviceType> AllDeviceTypes();

using DeviceCategory = std::string;
inline const DeviceCategory DeviceCategoryMetering = "metering";
inline const DeviceCategory DeviceCategoryCarCharging = "car_charging";
inline const DeviceCategory DeviceCategoryHeating = "heating";
inline const DeviceCategory DeviceCategoryWaterHeating = "water_heating";
inline const DeviceCategory DeviceCategoryOther = "other";

class DeviceCategories : public std::vector<DeviceCategory> {
 public:
  using std::vector<DeviceCategory>::vector;
  // The texts in list order.
  std::vector<std::string> Strings() const { return {begin(), end()}; }
};

// A command a device builds for itself, carried out by the device manager and the watcher:
// publish `message` on `topic`, then wait for the event that `waitFor` accepts.
struct commandContext {
  std::string topic;
  std::shared_ptr<const trelkit::TrelMessage> message;
  brackenfold::event::Filter waitFor;
};

// "pt:j1/mt:cmd" followed by the address: the command topic of a device service.
std::string commandTopic(std::string_view address);

// The identity of a device.
class baseComponent {
 public:
  baseComponent(std::int64_t id, std::vector<std::int64_t> ids, std::string name,
                std::string adapter, DeviceType deviceType, DeviceCategory deviceCategory,
                std::vector<std::string> addresses);

  std::int64_t ID() const { return id; }
  // ID first, then the ids of the inventory devices folded in.
  const std::vector<std::int64_t>& IDs() const { return ids; }
  bool MatchesID(std::int64_t candidate) const;
  const std::string& Name() const { return name; }
  const std::string& Adapter() const { return adapter; }
  devicemanager::DeviceType Type() const { return deviceType; }
  const DeviceCategory& Category() const { return deviceCategory; }
  // Every service address of the devices folded in, ascending, duplicates and empty ones kept.
  const std::vector<std::string>& Addresses() const { return addresses; }
  // True when the topic ends with one of the addresses. An empty address matches no topic:
  // every topic ends with it, and the device would capture every other device's reports.
  bool MatchesTopic(std::string_view topic) const;
  base::Time LastManualControl() const;
  void SetLastManualControl(base::Time t);

  // Field by field, the user's last control included (each read under its own lock).
  bool isEqual(const baseComponent& other) const;

 private:
  std::int64_t id;
  std::vector<std::int64_t> ids;
  std::string name;
  std::string adapter;
  devicemanager::DeviceType deviceType;
  DeviceCategory deviceCategory;
  std::vector<std::string> addresses;
  mutable std::shared_mutex manualControlLock;
  base::Time lastManualControl;
};

// The electricity metering capability of the inventory device that meters.
struct meterComponent {
  std::int64_t meterID = 0;
  std::string meterAddress;  // of its "meter_elec" service
  bool supportsReport = false;
  ampwise::unit::Power reportPowerUnit;    // empty when none is listed
  ampwise::unit::Energy reportEnergyUnit;  // empty when none is listed
  bool supportsExtendedReport = false;
  bool extendedReportContainsPower = false;
  bool extendedReportContainsEnergy = false;
  bool extendedReportContainsAmperage = false;
  brackenfold::adapter::service::numericmeter::Values reportAmperageValues;  // of i1, i2, i3

  std::int64_t MeterID() const { return meterID; }
  const std::string& MeterAddress() const { return meterAddress; }
  bool SupportsPowerMeasurement() const;
  // The plain report measures energy only when it lists an energy unit.
  bool SupportsEnergyMeasurement() const;
  bool SupportsAmperageMeasurement() const;
  const brackenfold::adapter::service::numericmeter::Values& SupportedAmperageMeasurementPhases()
      const {
    return reportAmperageValues;
  }
  // None when the matching Supports... is false.
  std::optional<commandContext> requestPowerReport() const;
  std::optional<commandContext> requestEnergyReport() const;
  std::optional<commandContext> requestAmperageReport() const;

  friend bool operator==(const meterComponent&, const meterComponent&) = default;
};

// The controlled device and the address of its controlled service.
struct controllerComponent {
  std::int64_t controllerID = 0;
  std::string controllerAddress;

  std::int64_t ControllerID() const { return controllerID; }
  const std::string& ControllerAddress() const { return controllerAddress; }

  friend bool operator==(const controllerComponent&, const controllerComponent&) = default;
};

// The modes that scale a thermostat or water heater up and down.
struct controllerModeComponent {
  std::string upMode;
  std::string downMode;

  friend bool operator==(const controllerModeComponent&, const controllerModeComponent&) = default;
};

// What a load-balancing-capable charger's "chargepoint" service offers.
struct loadBalancingCapableCarChargerComponent {
  bool supportsAdjustingPhaseMode = false;
  std::vector<PhaseMode> supportedPhaseModes;
  std::int64_t supportedMaxCurrent = 0;  // A; 0 when not given
  devicemanager::GridType gridType;      // empty when not given
  std::int64_t phases = 0;               // 0 when not given

  bool SupportsAdjustingPhaseMode() const { return supportsAdjustingPhaseMode; }
  const std::vector<PhaseMode>& SupportedPhaseModes() const { return supportedPhaseModes; }
  std::int64_t SupportedMaxCurrent() const { return supportedMaxCurrent; }
  const devicemanager::GridType& GridType() const { return gridType; }
  std::int64_t Phases() const { return phases; }

  friend bool operator==(const loadBalancingCapableCarChargerComponent&,
                         const loadBalancingCapableCarChargerComponent&) = default;
};

// Identity from the main inventory device and the additional ones the kind folds in (the room
// thermostat's meter device).
baseComponent newBaseComponent(DeviceType deviceType, DeviceCategory category,
                               const brackenfold::prime::Device& device,
                               const std::vector<const brackenfold::prime::Device*>& additional);
// From the device's "meter_elec" service.
meterComponent newMeterComponent(const brackenfold::prime::Device& device);
// The device's id and the address of its `service`.
controllerComponent newControllerComponent(const brackenfold::prime::Device& device,
                                           std::string_view service);
controllerModeComponent newControllerModeComponent(std::string upMode, std::string downMode);
// From the device's "chargepoint" service.
loadBalancingCapableCarChargerComponent newLoadBalancingCapableCarChargerComponent(
    const brackenfold::prime::Device& device);

}  // namespace loadwarden::devicemanager
