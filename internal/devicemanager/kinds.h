#pragma once
// The six device kinds the service knows, built from inventory devices: the meter, the car
// charger, the load-balancing-capable car charger, the room thermostat, the water boiler and the
// binary switch. Each composes the component records of components.h with the state records of
// state.h and adds its commands, the events that confirm them and its predicates.
//
//   auto charger = newCarCharger(*inventoryDevice);       // no state records yet
//   charger->initializeState(context);                    // or inheritState(old object)
//   auto c = std::dynamic_pointer_cast<Controller>(charger);
//   if (c->CanBeScaledUp()) execute(c->requestScaleUp()); // "cmd.charge.start"
//
//   kind                            interface                        type  category
//   meter                           Meter                            0, 1  metering
//   car charger                     CarCharger                       2     car_charging
//   load-balancing-capable charger  LoadBalancingCapableCarCharger   2     car_charging
//   room thermostat                 RoomThermostat                   3     heating
//   water boiler                    WaterBoiler                      4     water_heating
//   binary switch                   BinarySwitch                     5     water_heating when its
//                                                                          inventory type is
//                                                                          "boiler", else other
//
// Every kind is a Meter; all but the meter are Controllers. The constructors take only inventory
// devices that have the services the kind reads (the extractor makes sure); they do not fail.
// Thread safety as in device.h.
#include <memory>
#include <string>

#include "brackenfold/prime/records.h"
#include "internal/devicemanager/device.h"

namespace loadwarden::devicemanager {

// `type` is DeviceTypeMainMeter or DeviceTypePotentialMainMeter.
std::shared_ptr<Device> newMeter(const brackenfold::prime::Device& device, DeviceType type);
std::shared_ptr<Device> newCarCharger(const brackenfold::prime::Device& device);
std::shared_ptr<Device> newLoadBalancingCapableCarCharger(const brackenfold::prime::Device& device);
// `meterDevice` meters the thermostat and is folded into its identity; a thermostat that meters
// itself is passed as both.
std::shared_ptr<Device> newRoomThermostat(const brackenfold::prime::Device& device,
                                          const brackenfold::prime::Device& meterDevice,
                                          std::string upMode, std::string downMode);
std::shared_ptr<Device> newWaterBoiler(const brackenfold::prime::Device& device, std::string upMode,
                                       std::string downMode);
std::shared_ptr<Device> newBinarySwitch(const brackenfold::prime::Device& device);

}  // namespace loadwarden::devicemanager
