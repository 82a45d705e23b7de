/*
 * Answers questions about inventory and state records that are already decoded: names, service
 * properties, addresses, attribute values and entries of shared lists. Lookups are map finds or
 * linear scans; a miss gives null, false, zero or something empty, and GetTime alone reports an
 * error. On the state side FindAttributeValue chains service, attribute and property match, and
 * text properties are read through PropertyText. The single-record list lookups return shared
 * pointers, so a record found can outlive its list.
 */
#include "brackenfold/prime/records.h"

#include <algorithm>
#include <charconv>

#include "base/peer_text.h"
#include "trelkit/message.h"

namespace brackenfold::prime {

namespace {

std::string TextMember(const AnyMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

// The view points into the map entry, so it ends with that entry. A missing property and one
// holding an empty text look the same to callers.
std::string_view PropertyText(const StringMap& props, std::string_view name) {
  auto it = props.find(std::string(name));
  return it == props.end() ? std::string_view() : std::string_view(it->second);
}

template <typename T>
std::shared_ptr<const T> FirstWithID(const std::vector<std::shared_ptr<const T>>& list,
                                     std::int64_t id) {
  for (const auto& r : list)
    if (r->ID == id) return r;
  return nullptr;
}

}  // namespace

// ---- Device ----

std::string Device::GetName() const {
  // Only presence counts here: a client name that is set but empty is still returned, whereas an
  // empty alias falls through to the model.
  if (Client.Name) return *Client.Name;
  if (!ModelAlias.empty()) return ModelAlias;
  return Model;
}

std::string Device::GetType() const { return TextMember(Type, "type"); }
std::string Device::GetSubType() const { return TextMember(Type, "subtype"); }

// With Type holding {"supported": {"light": ["dimmer", "switch"]}}, ("light", "dimmer") is true
// and ("light", "blind") false. A member of another shape gives false, and list entries that are
// not texts are passed over.
bool Device::SupportsSubType(std::string_view type, std::string_view subtype) const {
  auto supported = Type.find("supported");
  if (supported == Type.end() || !supported->second.is_object()) return false;
  auto list = supported->second.find(std::string(type));
  if (list == supported->second.end() || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const Any& v) {
    return v.is_string() && v.get<std::string>() == subtype;
  });
}

const Service* Device::GetService(std::string_view name) const {
  auto it = Services.find(std::string(name));
  return it == Services.end() ? nullptr : &it->second;
}

bool Device::HasInterfaces(std::string_view service, const std::vector<std::string>& types) const {
  const Service* s = GetService(service);
  if (s == nullptr) return false;
  return std::all_of(types.begin(), types.end(), [&](const std::string& t) {
    return std::find(s->Interfaces.begin(), s->Interfaces.end(), t) != s->Interfaces.end();
  });
}

const Any* Device::GetServiceProperty(std::string_view service, std::string_view property) const {
  const Service* s = GetService(service);
  if (s == nullptr) return nullptr;
  auto it = s->Props.find(std::string(property));
  return it == s->Props.end() ? nullptr : &it->second;
}

std::string Device::GetServicePropertyString(std::string_view service,
                                             std::string_view property) const {
  std::string out;
  if (!GetServicePropertyObject(service, property, out)) return "";
  return out;
}

std::vector<std::string> Device::GetServicePropertyStrings(std::string_view service,
                                                           std::string_view property) const {
  std::vector<std::string> out;
  if (!GetServicePropertyObject(service, property, out)) return {};
  return out;
}

std::int64_t Device::GetServicePropertyInteger(std::string_view service,
                                               std::string_view property) const {
  std::int64_t out = 0;
  // 0 therefore stands for a missing, null or unreadable property as well as for a stored 0;
  // GetServicePropertyObject tells a stored 0 apart.
  if (!GetServicePropertyObject(service, property, out)) return 0;
  return out;
}

bool Device::MatchesTopic(std::string_view topic) const {
  return std::any_of(Services.begin(), Services.end(), [&](const auto& s) {
    return topic.find(s.second.Addr) != std::string_view::npos;
  });
}

std::vector<std::string> Device::GetAddresses() const {
  std::vector<std::string> out;
  out.reserve(Services.size());
  for (const auto& [name, s] : Services) out.push_back(s.Addr);
  // The map runs in order of service name, so the addresses need a sort of their own; equal
  // addresses are kept.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- State ----

base::Result<base::Time> StateAttributeValue::GetTime() const {
  base::Time t = trelkit::ParseTime(Timestamp);
  // The zero time is taken as the sign of a failed parse, so a text that stands for the zero time
  // is refused as well.
  if (t.IsZero())
    return base::Fail("state: failed to parse timestamp: {}", base::QuotePeerText(Timestamp));
  return t;
}

bool StateAttributeValue::HasProperties(const StringMap& properties) const {
  return std::all_of(properties.begin(), properties.end(),
                     [&](const auto& p) { return HasProperty(p.first, p.second); });
}

bool StateAttributeValue::HasProperty(std::string_view name, std::string_view text) const {
  return PropertyText(Props, name) == text;
}

std::string StateAttributeValue::GetPropertyString(std::string_view name) const {
  return std::string(PropertyText(Props, name));
}

std::int64_t StateAttributeValue::GetPropertyInteger(std::string_view name) const {
  std::string_view text = PropertyText(Props, name);
  // from_chars takes no leading plus, so one is dropped: "+5" gives 5. "+-5" keeps its plus and
  // fails instead of becoming -5.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up: "12W" stops after 12 and gives 0, as does a number beyond 64
  // bits.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

double StateAttributeValue::GetPropertyFloat(std::string_view name) const {
  std::string_view text = PropertyText(Props, name);
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double out = 0;
  // The default format takes exponents too, so "1.5e3" gives 1500; "inf" and "nan" also parse.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return out;
}

base::Time StateAttributeValue::GetPropertyTimestamp(std::string_view name) const {
  return trelkit::ParseTime(PropertyText(Props, name));
}

// The match is one-sided: a value with {"unit": "W", "phase": "1"} is found by {"unit": "W"}, and
// of several such values the first is taken.
const StateAttributeValue* StateAttribute::FindValue(const StringMap& properties) const {
  for (const auto& v : Values)
    if (v.HasProperties(properties)) return &v;
  return nullptr;
}

const StateAttribute* StateService::FindAttribute(std::string_view name) const {
  // "evt.meter.report" names the attribute "meter".
  if (std::count(name.begin(), name.end(), '.') == 2) {
    // In "evt.meter.report" the points are at 3 and 9, so substr(4, 5) gives "meter". A name with
    // one point or three is compared whole.
    auto first = name.find('.');
    auto second = name.find('.', first + 1);
    name = name.substr(first + 1, second - first - 1);
  }
  for (const auto& a : Attributes)
    if (a.Name == name) return &a;
  return nullptr;
}

const StateService* StateDevice::FindService(std::string_view name) const {
  for (const auto& s : Services)
    if (s.Name == name) return &s;
  return nullptr;
}

const StateAttributeValue* StateDevice::FindAttributeValue(std::string_view service,
                                                           std::string_view attribute,
                                                           const StringMap& properties) const {
  const StateService* s = FindService(service);
  if (s == nullptr) return nullptr;
  const StateAttribute* a = s->FindAttribute(attribute);
  if (a == nullptr) return nullptr;
  return a->FindValue(properties);
}

// ---- Lists ----

Devices FilterByThingID(const Devices& devices, std::int64_t thing_id) {
  Devices out;
  // GetThingID gives 0 for a device without a thing, so without this line id 0 would collect the
  // unassigned devices.
  if (thing_id == 0) return out;
  for (const auto& d : devices)
    if (d->GetThingID() == thing_id) out.push_back(d);
  return out;
}

Devices FilterByIDs(const Devices& devices, const std::vector<std::int64_t>& ids) {
  Devices out;
  // Devices drive the outer loop, which keeps list order whatever the order of ids; with ids {7,
  // 7} device 7 appears twice.
  for (const auto& d : devices)
    for (std::int64_t id : ids)
      if (d->ID == id) out.push_back(d);
  return out;
}

std::shared_ptr<const Device> FindByID(const Devices& devices, std::int64_t id) {
  return FirstWithID(devices, id);
}
std::shared_ptr<const Thing> FindByID(const Things& things, std::int64_t id) {
  return FirstWithID(things, id);
}
std::shared_ptr<const Room> FindByID(const Rooms& rooms, std::int64_t id) {
  return FirstWithID(rooms, id);
}

std::shared_ptr<const Device> FindByTopic(const Devices& devices, std::string_view topic) {
  for (const auto& d : devices)
    if (d->MatchesTopic(topic)) return d;
  return nullptr;
}

std::shared_ptr<const StateDevice> FindDevice(const StateDevices& devices, std::int64_t id) {
  return FirstWithID(devices, id);
}

}  // namespace brackenfold::prime
