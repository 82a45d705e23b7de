/*
 * Builds device objects for tests out of inventory records made in memory. The service builders
 * leave the address empty, InventoryDevice fills it in from the device id and the service name,
 * and the NewTest functions hand the finished record to the device constructors. Their result then
 * passes through Initialized, which sets up the state on the caller's clock and narrows the
 * pointer to the requested kind. The records are built anew on every call, so a test may change
 * one without touching another's.
 */
#include "internal/devicemanager/testing/devices.h"

#include <fmt/format.h>

#include <utility>

#include "internal/devicemanager/kinds.h"

namespace loadwarden::devicemanager::testing {

namespace {

namespace prime = brackenfold::prime;

// State is initialised through the base pointer, before the cast. The cast is a dynamic one: if
// the constructor built another kind than T, the caller gets a null pointer and no error.
template <typename T>
std::shared_ptr<T> Initialized(std::shared_ptr<Device> d, const base::Clock& clock) {
  d->initializeState(stateInitializationContext{.clock = clock});
  return std::dynamic_pointer_cast<T>(std::move(d));
}

prime::Device WithMeter(std::int64_t id, std::string name, std::string_view service,
                        prime::Service controlled) {
  return InventoryDevice(id, std::move(name),
                         {{"meter_elec", MeterService()}, {std::string(service), controlled}});
}

}  // namespace

std::string ServiceAddress(std::int64_t id, std::string_view service) {
  // For id 7 and "chargepoint" this gives "/rt:dev/rn:zigbee/ad:1/sv:chargepoint/ad:7_0". The
  // "zigbee" part is fixed, whatever adapter InventoryDevice is given.
  return fmt::format("/rt:dev/rn:zigbee/ad:1/sv:{}/ad:{}_0", service, id);
}

prime::Service InventoryService(std::vector<std::string> interfaces, prime::AnyMap props) {
  prime::Service s;
  s.Enabled = true;
  s.Interfaces = std::move(interfaces);
  s.Props = std::move(props);
  return s;
}

prime::Service MeterService() {
  // The extended names are ones that the fake adapter's MeasurementName can map: "p_import" to
  // "W", "e_import" to "kWh", and the three phases to "A".
  return InventoryService({"cmd.meter.get_report", "evt.meter.report", "cmd.meter_ext.get_report",
                           "evt.meter_ext.report"},
                          {{"sup_units", {"W", "kWh"}},
                           {"sup_extended_vals", {"p_import", "e_import", "i1", "i2", "i3"}}});
}

prime::Service ChargepointService() {
  return InventoryService(
      {"cmd.charge.start", "cmd.charge.stop", "cmd.state.get_report", "evt.state.report",
       "cmd.current_session.set_current", "evt.current_session.report", "cmd.phase_mode.set",
       "evt.phase_mode.report", "cmd.phase_mode.get_report"},
      {{"sup_phase_modes", {"NL1", "NL1L2L3"}},
       {"sup_max_current", 32},
       {"grid_type", "TN"},
       {"phases", 3}});
}

prime::Service ModeService() {
  return InventoryService({"cmd.mode.set", "cmd.mode.get_report", "evt.mode.report"});
}

prime::Service SwitchService() {
  return InventoryService({"cmd.binary.set", "cmd.binary.get_report", "evt.binary.report"});
}

prime::Device InventoryDevice(std::int64_t id, std::string name, prime::Services services,
                              std::string adapter) {
  prime::Device d;
  d.ID = id;
  d.Client.Name = std::move(name);
  d.TREL.Adapter = std::move(adapter);
  // Addresses are written into the by-value parameter, so this has to come before the move into d.
  // An address the test has set itself is kept.
  for (auto& [serviceName, service] : services)
    if (service.Addr.empty()) service.Addr = ServiceAddress(id, serviceName);
  d.Services = std::move(services);
  return d;
}

std::shared_ptr<Meter> NewTestMeter(std::int64_t id, const base::Clock& clock, DeviceType type) {
  return Initialized<Meter>(
      newMeter(InventoryDevice(id, "Meter", {{"meter_elec", MeterService()}}), type), clock);
}

std::shared_ptr<CarCharger> NewTestCarCharger(std::int64_t id, const base::Clock& clock) {
  return Initialized<CarCharger>(
      newCarCharger(WithMeter(id, "Charger", "chargepoint", ChargepointService())), clock);
}

std::shared_ptr<LoadBalancingCapableCarCharger> NewTestLoadBalancingCapableCarCharger(
    std::int64_t id, const base::Clock& clock) {
  return Initialized<LoadBalancingCapableCarCharger>(
      newLoadBalancingCapableCarCharger(
          WithMeter(id, "Charger", "chargepoint", ChargepointService())),
      clock);
}

std::shared_ptr<Controller> NewTestRoomThermostat(std::int64_t id, const base::Clock& clock) {
  // The same record is passed for both device arguments, so the meter and the thermostat service
  // share one id.
  auto d = WithMeter(id, "Thermostat", "thermostat", ModeService());
  return Initialized<Controller>(newRoomThermostat(d, d, "heat", "off"), clock);
}

std::shared_ptr<Controller> NewTestWaterBoiler(std::int64_t id, const base::Clock& clock) {
  return Initialized<Controller>(
      newWaterBoiler(WithMeter(id, "Water heater", "water_heater", ModeService()), "normal", "off"),
      clock);
}

std::shared_ptr<Controller> NewTestBinarySwitch(std::int64_t id, const base::Clock& clock,
                                                bool boiler) {
  auto d = WithMeter(id, "Switch", "out_bin_switch", SwitchService());
  // The type has to be in the record before newBinarySwitch receives it, since the category
  // follows from it.
  if (boiler) d.Type["type"] = "boiler";
  return Initialized<Controller>(newBinarySwitch(d), clock);
}

}  // namespace loadwarden::devicemanager::testing
