/*
 * Implements the device lists as plain walks over their elements, with shared templates doing the
 * searching and filtering. The typed lookups of Devices run the untyped one first and then cast
 * its single result, while the views by kind cast element after element into a new list that
 * shares the same objects. Comparing lists and inheriting states both pair devices by looking up
 * this list's ID in the other list. TopicIndex works apart from these walks: its constructor sorts
 * addresses into two stores, and Find merges the hits from both into positions, which mean
 * something only for the list it was built from.
 */
#include "internal/devicemanager/collections.h"

#include <algorithm>

namespace loadwarden::devicemanager {

namespace {

// The value type is a shared pointer, so a hit is returned as another owner of the same object.
// Elements are dereferenced unchecked: a list must not hold null.
template <typename List>
typename List::value_type FirstWithID(const List& list, std::int64_t id) {
  for (const auto& d : list)
    if (d->MatchesID(id)) return d;
  return nullptr;
}

template <typename List>
typename List::value_type FirstWithTopic(const List& list, std::string_view topic) {
  for (const auto& d : list)
    if (d->MatchesTopic(topic)) return d;
  return nullptr;
}

// Walks the list once per id, so the ids decide order and repetition: ids 5, 7, 99, 5 over devices
// 2 to 7 give 5, 7, 5.
template <typename List>
List FilterIDs(const List& list, const std::vector<std::int64_t>& ids) {
  List out;
  for (std::int64_t id : ids)
    if (auto d = FirstWithID(list, id)) out.push_back(std::move(d));
  return out;
}

// Every device of the kind T, in list order.
template <typename Out>
Out OfKind(const Devices& devices) {
  Out out;
  // The target kind comes from the result list's own element type, Meter for Meters. The cast
  // gives null for another kind, which drops the device.
  for (const auto& d : devices)
    if (auto t = std::dynamic_pointer_cast<typename Out::value_type::element_type>(d))
      out.push_back(std::move(t));
  return out;
}

}  // namespace

// ---- Meters ----

std::shared_ptr<Meter> Meters::GetByID(std::int64_t id) const { return FirstWithID(*this, id); }

std::shared_ptr<Meter> Meters::GetByTopic(std::string_view topic) const {
  return FirstWithTopic(*this, topic);
}

std::vector<std::int64_t> Meters::MeterIDs() const {
  std::vector<std::int64_t> out;
  for (const auto& m : *this) out.push_back(m->MeterID());
  return out;
}

base::Time Meters::oldestMaximumPowerRefreshedAt() const {
  base::Time oldest;
  for (const auto& m : *this) {
    base::Time t = m->MaximumPowerRefreshedAt();
    // A zero time is earlier than a set one, so it takes over the result and then gives way to
    // whatever follows: 10:00, zero, 12:00 ends at 12:00, not 10:00.
    if (oldest.IsZero() || oldest.After(t)) oldest = t;
  }
  return oldest;
}

// ---- Controllers ----

std::shared_ptr<Controller> Controllers::GetByID(std::int64_t id) const {
  return FirstWithID(*this, id);
}

std::shared_ptr<Controller> Controllers::GetByTopic(std::string_view topic) const {
  return FirstWithTopic(*this, topic);
}

std::vector<std::int64_t> Controllers::ControllerIDs() const {
  std::vector<std::int64_t> out;
  for (const auto& c : *this) out.push_back(c->ControllerID());
  return out;
}

Controllers Controllers::FilterByIDs(const std::vector<std::int64_t>& ids) const {
  return FilterIDs(*this, ids);
}

// ---- LoadBalancingCapableCarChargers ----

std::shared_ptr<LoadBalancingCapableCarCharger> LoadBalancingCapableCarChargers::GetByID(
    std::int64_t id) const {
  return FirstWithID(*this, id);
}

std::shared_ptr<LoadBalancingCapableCarCharger> LoadBalancingCapableCarChargers::GetByTopic(
    std::string_view topic) const {
  return FirstWithTopic(*this, topic);
}

std::vector<std::int64_t> LoadBalancingCapableCarChargers::IDs() const {
  std::vector<std::int64_t> out;
  for (const auto& c : *this) out.push_back(c->ID());
  return out;
}

LoadBalancingCapableCarChargers LoadBalancingCapableCarChargers::FilterByIDs(
    const std::vector<std::int64_t>& ids) const {
  return FilterIDs(*this, ids);
}

// ---- Devices ----

std::shared_ptr<Device> Devices::GetByID(std::int64_t id) const { return FirstWithID(*this, id); }

std::shared_ptr<Device> Devices::GetByTopic(std::string_view topic) const {
  return FirstWithTopic(*this, topic);
}

// A device of the right type that is not a Meter is passed over and the walk goes on, unlike in
// the typed lookups below.
std::shared_ptr<Meter> Devices::GetMainMeter() const {
  for (const auto& d : *this)
    if (d->Type() == DeviceTypeMainMeter)
      if (auto m = std::dynamic_pointer_cast<Meter>(d)) return m;
  return nullptr;
}

// Casting a null pointer gives null, so a miss needs no check; callers cannot tell it from a match
// of another kind.
std::shared_ptr<Meter> Devices::GetMeterByID(std::int64_t id) const {
  return std::dynamic_pointer_cast<Meter>(GetByID(id));
}

std::shared_ptr<Meter> Devices::GetMeterByTopic(std::string_view topic) const {
  return std::dynamic_pointer_cast<Meter>(GetByTopic(topic));
}

// Tests the kind before the topic, so a matching device that is no meter does not hide the meters
// behind it.
Meters Devices::GetMetersByTopic(std::string_view topic) const {
  Meters out;
  for (const auto& d : *this)
    if (auto m = std::dynamic_pointer_cast<Meter>(d); m && m->MatchesTopic(topic))
      out.push_back(std::move(m));
  return out;
}

Meters Devices::GetMeters() const { return OfKind<Meters>(*this); }

std::shared_ptr<Controller> Devices::GetControllerByID(std::int64_t id) const {
  return std::dynamic_pointer_cast<Controller>(GetByID(id));
}

std::shared_ptr<Controller> Devices::GetControllerByTopic(std::string_view topic) const {
  return std::dynamic_pointer_cast<Controller>(GetByTopic(topic));
}

Controllers Controllers::FilterByCategories(const DeviceCategories& categories) const {
  // No categories means no filter. Without this line the default argument of GetControllers would
  // yield an empty list.
  if (categories.empty()) return *this;
  Controllers out;
  for (const auto& c : *this)
    if (std::ranges::find(categories, c->Category()) != categories.end()) out.push_back(c);
  return out;
}

Controllers Devices::GetControllers(const DeviceCategories& categories) const {
  return OfKind<Controllers>(*this).FilterByCategories(categories);
}

LoadBalancingCapableCarChargers Devices::GetLoadBalancingCapableCarChargers() const {
  return OfKind<LoadBalancingCapableCarChargers>(*this);
}

std::shared_ptr<LoadBalancingCapableCarCharger> Devices::GetLoadBalancingCapableCarChargerByID(
    std::int64_t id) const {
  return std::dynamic_pointer_cast<LoadBalancingCapableCarCharger>(GetByID(id));
}

std::shared_ptr<LoadBalancingCapableCarCharger> Devices::GetLoadBalancingCapableCarChargerByTopic(
    std::string_view topic) const {
  return std::dynamic_pointer_cast<LoadBalancingCapableCarCharger>(GetByTopic(topic));
}

bool Devices::HasDeviceType(DeviceType type) const {
  return std::any_of(begin(), end(), [type](const auto& d) { return d->Type() == type; });
}

bool Devices::areEqual(const Devices& other) const {
  // The walk below covers only this list, so without the size test {1} would equal {1, 2}.
  if (size() != other.size()) return false;
  return std::all_of(begin(), end(), [&](const auto& d) {
    // GetByID also accepts a device's additional ids, so the partner may have another ID or kind;
    // isEqual has the last word.
    auto partner = other.GetByID(d->ID());
    return partner != nullptr && d->isEqual(*partner);
  });
}

// Const covers the list and its pointers only: the devices pointed to do change.
void Devices::inheritStates(const Devices& other) const {
  for (const auto& d : *this)
    if (auto partner = other.GetByID(d->ID())) d->inheritState(*partner);
}

// ---- TopicIndex ----

TopicIndex::TopicIndex(const Devices& devices) {
  for (std::size_t at = 0; at < devices.size(); ++at) {
    for (const std::string& address : devices[at]->Addresses()) {
      // An empty address has no front() to read, and as an unanchored one it would end every
      // topic.
      if (address.empty()) continue;  // matches no topic
      if (address.front() == '/') {
        auto& positions = anchored_[address];
        // Positions only grow, so an address repeated within one device can only equal the last
        // entry.
        if (positions.empty() || positions.back() != at) positions.push_back(at);
        // One more than the length, so that the length itself is a valid index.
        if (lengths_.size() <= address.size()) lengths_.resize(address.size() + 1);
        lengths_[address.size()] = true;
      } else {
        unanchored_.emplace_back(address, at);
      }
    }
  }
}

std::vector<std::size_t> TopicIndex::Find(std::string_view topic) const {
  // A topic ends with an address that begins with '/' exactly when its suffix from that '/' is
  // the address.
  std::vector<std::size_t> out;
  // The topic pt:j1/mt:evt/x has 14 characters and slashes at 5 and 12, so suffixes of length 9
  // and 2 are tried.
  for (auto slash = topic.find('/'); slash != std::string_view::npos;
       slash = topic.find('/', slash + 1)) {
    const std::size_t length = topic.size() - slash;
    // The bounds test must come first, since indexing the vector is unchecked. In a default-built
    // index it skips every suffix.
    if (length >= lengths_.size() || !lengths_[length]) continue;
    if (auto it = anchored_.find(topic.substr(slash)); it != anchored_.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  }
  for (const auto& [address, at] : unanchored_)
    if (topic.ends_with(address)) out.push_back(at);
  // Hits arrive by suffix and then from the unanchored addresses, so positions can be out of order
  // or repeated. Sorting comes first because unique drops only adjacent duplicates.
  std::ranges::sort(out);
  auto [end, last] = std::ranges::unique(out);
  out.erase(end, last);
  return out;
}

}  // namespace loadwarden::devicemanager
