#pragma once
// Real device objects for tests, built from small inventory fixtures, so that tests of the store,
// the device manager, the scheduler and the guards work on the kinds the service runs with.
//
//   base::FakeClock clock(kNow);
//   auto charger = NewTestLoadBalancingCapableCarCharger(7, clock);   // state initialised, empty
//   charger->recordState(NewStateValue("charging"), now);
//   charger->recordPower(7400, now, 24h);
//
//   prime::Device d = InventoryDevice(5, "Boiler", {{"out_bin_switch", SwitchService()}});
//   auto sw = newBinarySwitch(d);                              // the production constructor
//
// Every service of device `id` gets the address "/rt:dev/rn:zigbee/ad:1/sv:<service>/ad:<id>_0",
// so a report topic is "pt:j1/mt:evt" followed by it. Builders return fresh values; nothing here
// is shared.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "brackenfold/prime/records.h"
#include "internal/devicemanager/device.h"

namespace loadwarden::devicemanager::testing {

// The instant the device model's tests record at: 2023-11-14T22:13:20Z.
inline const base::Time kNow = base::Time::Unix(1'700'000'000);

// The address of `service` on inventory device `id`, as described above.
std::string ServiceAddress(std::int64_t id, std::string_view service);

// A service offering `interfaces`, with `props`; its address is filled in by InventoryDevice.
brackenfold::prime::Service InventoryService(std::vector<std::string> interfaces,
                                             brackenfold::prime::AnyMap props = {});
// "meter_elec" with the plain report in "W" and "kWh" and the extended report of "p_import",
// "e_import", "i1", "i2" and "i3".
brackenfold::prime::Service MeterService();
// "chargepoint" with start, stop, state reports, current setting and phase modes (adjustable,
// "NL1" and "NL1L2L3"), a maximum of 32 A, grid type "TN" and 3 phases.
brackenfold::prime::Service ChargepointService();
// A "thermostat" or "water_heater" service: mode setting and reports.
brackenfold::prime::Service ModeService();
// "out_bin_switch": binary setting and reports.
brackenfold::prime::Service SwitchService();

// An inventory device of the adapter `adapter` with client name `name`; each service's address
// is set by ServiceAddress unless it has one.
brackenfold::prime::Device InventoryDevice(std::int64_t id, std::string name,
                                           brackenfold::prime::Services services,
                                           std::string adapter = "zigbee");

// Kinds over inventory devices with a meter service and the kind's controlled service, their
// state records initialised from an empty inventory state, on `clock`, which outlives them.
std::shared_ptr<Meter> NewTestMeter(std::int64_t id, const base::Clock& clock,
                                    DeviceType type = DeviceTypeMainMeter);
std::shared_ptr<CarCharger> NewTestCarCharger(std::int64_t id, const base::Clock& clock);
std::shared_ptr<LoadBalancingCapableCarCharger> NewTestLoadBalancingCapableCarCharger(
    std::int64_t id, const base::Clock& clock);
// Up mode "heat", down mode "off".
std::shared_ptr<Controller> NewTestRoomThermostat(std::int64_t id, const base::Clock& clock);
// Up mode "normal", down mode "off".
std::shared_ptr<Controller> NewTestWaterBoiler(std::int64_t id, const base::Clock& clock);
// Inventory type "boiler" when `boiler`, so category "water_heating" rather than "other".
std::shared_ptr<Controller> NewTestBinarySwitch(std::int64_t id, const base::Clock& clock,
                                                bool boiler = false);

}  // namespace loadwarden::devicemanager::testing
