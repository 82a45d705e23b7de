#pragma once
// Lists of devices as the store hands them out: every device (Devices) and the views of its
// meters, controllers and load-balancing-capable chargers, with lookups by inventory id and by
// topic, filters by kind, category and id, and the two operations with which the store decides
// whether a freshly extracted list differs from the current one and carries the current devices'
// state over to the new objects.
//
//   Controllers heating = store.GetDevices().GetControllers({DeviceCategoryHeating});
//   Controllers chosen = heating.FilterByIDs(setting_ids);     // in the order of the ids
//   if (auto meter = devices.GetMeterByTopic(topic)) ...       // null when none matches
//
// A list holds shared references to device objects in the order the extractor produced them. No
// operation changes a list; a list result is a new list in its source's order, holding the same
// objects. A typed lookup tests the kind of the first device that matches and searches no
// further. The operations take no locks; a list may be read from several threads at once while
// the device objects in it change their state under their own locks.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "internal/devicemanager/device.h"

namespace loadwarden::devicemanager {

class Meters : public std::vector<std::shared_ptr<Meter>> {
 public:
  using std::vector<std::shared_ptr<Meter>>::vector;

  std::shared_ptr<Meter> GetByID(std::int64_t id) const;
  std::shared_ptr<Meter> GetByTopic(std::string_view topic) const;
  // The MeterID of each meter (a thermostat's meter device's id).
  std::vector<std::int64_t> MeterIDs() const;
  // The earliest MaximumPowerRefreshedAt: a meter's time replaces the running result when that
  // is the zero time or later. So it is the zero time for no meters or when the last meter was
  // never refreshed, while a never-refreshed meter followed by others is passed over.
  base::Time oldestMaximumPowerRefreshedAt() const;
};

class Controllers : public std::vector<std::shared_ptr<Controller>> {
 public:
  using std::vector<std::shared_ptr<Controller>>::vector;

  std::shared_ptr<Controller> GetByID(std::int64_t id) const;
  std::shared_ptr<Controller> GetByTopic(std::string_view topic) const;
  std::vector<std::int64_t> ControllerIDs() const;
  // For each id in order, the first controller that matches it: ids without a match add
  // nothing, a controller matched by several ids appears once for each.
  Controllers FilterByIDs(const std::vector<std::int64_t>& ids) const;
  // Every controller, or those of one of the categories when any are given.
  Controllers FilterByCategories(const DeviceCategories& categories) const;
};

class LoadBalancingCapableCarChargers
    : public std::vector<std::shared_ptr<LoadBalancingCapableCarCharger>> {
 public:
  using std::vector<std::shared_ptr<LoadBalancingCapableCarCharger>>::vector;

  std::shared_ptr<LoadBalancingCapableCarCharger> GetByID(std::int64_t id) const;
  std::shared_ptr<LoadBalancingCapableCarCharger> GetByTopic(std::string_view topic) const;
  std::vector<std::int64_t> IDs() const;
  LoadBalancingCapableCarChargers FilterByIDs(const std::vector<std::int64_t>& ids) const;
};

class Devices : public std::vector<std::shared_ptr<Device>> {
 public:
  using std::vector<std::shared_ptr<Device>>::vector;

  // The first device whose MatchesID (MatchesTopic) accepts; null when none does.
  std::shared_ptr<Device> GetByID(std::int64_t id) const;
  std::shared_ptr<Device> GetByTopic(std::string_view topic) const;
  // The first device of type DeviceTypeMainMeter, a potential main meter never.
  std::shared_ptr<Meter> GetMainMeter() const;
  std::shared_ptr<Meter> GetMeterByID(std::int64_t id) const;
  std::shared_ptr<Meter> GetMeterByTopic(std::string_view topic) const;
  // Every meter whose MatchesTopic accepts, in list order: one meter device can serve several.
  Meters GetMetersByTopic(std::string_view topic) const;
  Meters GetMeters() const;
  std::shared_ptr<Controller> GetControllerByID(std::int64_t id) const;
  std::shared_ptr<Controller> GetControllerByTopic(std::string_view topic) const;
  // Every controller, or those of one of the categories when any are given.
  Controllers GetControllers(const DeviceCategories& categories = {}) const;
  LoadBalancingCapableCarChargers GetLoadBalancingCapableCarChargers() const;
  std::shared_ptr<LoadBalancingCapableCarCharger> GetLoadBalancingCapableCarChargerByID(
      std::int64_t id) const;
  std::shared_ptr<LoadBalancingCapableCarCharger> GetLoadBalancingCapableCarChargerByTopic(
      std::string_view topic) const;
  bool HasDeviceType(DeviceType type) const;

  // Called on the freshly extracted list with the current one: equal when both are as long and
  // every device of this list finds, by its ID, a device of the other list that isEqual to it.
  bool areEqual(const Devices& other) const;
  // Every device of this list that finds a partner by its ID in the other list inherits the
  // partner's state records, when the partner is of the same kind.
  void inheritStates(const Devices& other) const;
};

// The positions in one list of the devices that serve each address, built with the list and
// replaced with it: a report's topic finds its devices in a lookup for each of its suffixes that
// begins at a '/' (a topic has a handful), not in a walk over every device, which would cost each
// report as much as the household has devices.
//
//   TopicIndex index(devices);
//   for (std::size_t at : index.Find(topic)) devices[at] ...   // the devices MatchesTopic accepts
//
// Immutable once built; any thread.
class TopicIndex {
 public:
  TopicIndex() = default;
  explicit TopicIndex(const Devices& devices);

  // The positions of the devices whose MatchesTopic accepts `topic`, ascending, each once.
  std::vector<std::size_t> Find(std::string_view topic) const;

 private:
  // Hashed by the text alone, so that a topic's suffix is looked up without a copy.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // The addresses that begin with '/': hashed, since a report looks up each of its suffixes.
  std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>> anchored_;
  // lengths_[n]: some address of anchored_ is n long. A topic has a handful of suffixes and the
  // addresses a length or two, so most suffixes are not looked up at all.
  std::vector<bool> lengths_;
  // The rare address that does not begin with '/' matches inside a segment: tried one by one.
  std::vector<std::pair<std::string, std::size_t>> unanchored_;
};

}  // namespace loadwarden::devicemanager
