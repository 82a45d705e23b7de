#pragma once
// The JSON forms of the inventory records (records.h), by base/json.h's rules: the members each
// record reads and writes, lists of shared records that drop null entries, a device's services
// that drop null services, and maps keyed by decimal ids. Included by records.h; thread-compatible.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/json.h"
#include "brackenfold/prime/records.h"

namespace base::json {

namespace prime_detail {

// A list of shared records: a null entry is dropped.
template <typename T>
struct SharedListCodec {
  using List = std::vector<std::shared_ptr<const T>>;
  // Each entry is dereferenced unchecked, so a null one must not reach a list that is written.
  static void Write(Writer& w, const List& v) {
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, *e);
    w.EndArray();
  }
  // Decodes into a list of its own and moves it to out at the end, so a failing element leaves out
  // as it was.
  static Result<void> Read(const OrderedValue& v, List& out) {
    if (!v.is_array()) return Fail(detail::TypeError(v, "array"));
    List read;
    read.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i].is_null()) continue;
      // The record is filled while still mutable; push_back turns it into a pointer to const, and
      // from then on holders can only read it.
      auto record = std::make_shared<T>();
      // The error carries the index in the received array, nulls counted: in [A, null, B] a bad B
      // is reported as element 2, though only one record has been kept so far.
      if (auto r = ReadValue(v[i], *record); !r) return Fail(detail::InElement(r.error(), i));
      read.push_back(std::move(record));
    }
    out = std::move(read);
    return {};
  }
  // Empties the list for a null in place of the array, which Read would refuse as not an array.
  static void ReadNull(List& out) { out.clear(); }
  static bool IsEmpty(const List& v) { return v.empty(); }
};

}  // namespace prime_detail

// The codec is picked by the exact vector type, so a new list of shared records needs a
// specialization like these.
template <>
struct Codec<brackenfold::prime::Devices>
    : prime_detail::SharedListCodec<brackenfold::prime::Device> {};
template <>
struct Codec<brackenfold::prime::Things>
    : prime_detail::SharedListCodec<brackenfold::prime::Thing> {};
template <>
struct Codec<brackenfold::prime::Rooms> : prime_detail::SharedListCodec<brackenfold::prime::Room> {
};
template <>
struct Codec<brackenfold::prime::Areas> : prime_detail::SharedListCodec<brackenfold::prime::Area> {
};
template <>
struct Codec<brackenfold::prime::Shortcuts>
    : prime_detail::SharedListCodec<brackenfold::prime::Shortcut> {};
template <>
struct Codec<brackenfold::prime::Modes> : prime_detail::SharedListCodec<brackenfold::prime::Mode> {
};
template <>
struct Codec<brackenfold::prime::Timers>
    : prime_detail::SharedListCodec<brackenfold::prime::Timer> {};
template <>
struct Codec<brackenfold::prime::StateDevices>
    : prime_detail::SharedListCodec<brackenfold::prime::StateDevice> {};

// A device's services: a null service is dropped.
template <>
struct Codec<brackenfold::prime::Services> {
  static void Write(Writer& w, const brackenfold::prime::Services& v);
  static Result<void> Read(const OrderedValue& v, brackenfold::prime::Services& out);
  static void ReadNull(brackenfold::prime::Services& out) { out.clear(); }
  static bool IsEmpty(const brackenfold::prime::Services& v) { return v.empty(); }
};

// Maps keyed by device or room id, the ids written as decimal member names.
template <>
struct Codec<std::map<std::int64_t, brackenfold::prime::AnyMap>> {
  using Map = std::map<std::int64_t, brackenfold::prime::AnyMap>;
  static void Write(Writer& w, const Map& v);
  static Result<void> Read(const OrderedValue& v, Map& out);
  static void ReadNull(Map& out) { out.clear(); }
  static bool IsEmpty(const Map& v) { return v.empty(); }
};

// The strings in these tables are the wire format: renaming a C++ field leaves the JSON as it is,
// while changing a string changes what is exchanged.
template <>
struct Fields<brackenfold::prime::DeviceTREL> {
  using R = brackenfold::prime::DeviceTREL;
  static constexpr auto value =
      std::tuple{Field("adapter", &R::Adapter), Field("address", &R::Address),
                 Field("adapter_resource", &R::AdapterResource),
                 Field("adapter_address", &R::AdapterAddress), Field("group", &R::Group)};
};
template <>
struct Fields<brackenfold::prime::ClientType> {
  using R = brackenfold::prime::ClientType;
  static constexpr auto value = std::tuple{Field("name", &R::Name, kOmitEmpty),
                                           Field("openStateType", &R::OpenStateType, kOmitEmpty)};
};
// Interfaces travel as "intf"; only addr and enabled carry kOmitEmpty.
template <>
struct Fields<brackenfold::prime::Service> {
  using R = brackenfold::prime::Service;
  static constexpr auto value =
      std::tuple{Field("addr", &R::Addr, kOmitEmpty), Field("enabled", &R::Enabled, kOmitEmpty),
                 Field("intf", &R::Interfaces), Field("props", &R::Props)};
};
// "room" and "thing" hold ids, not nested records, and "thing" fills ThingID. "services" is an
// object keyed by service name and goes through the Services codec above.
template <>
struct Fields<brackenfold::prime::Device> {
  using R = brackenfold::prime::Device;
  static constexpr auto value = std::tuple{Field("trel", &R::TREL),
                                           Field("client", &R::Client),
                                           Field("functionality", &R::Functionality),
                                           Field("services", &R::Services),
                                           Field("id", &R::ID),
                                           Field("lrn", &R::Lrn),
                                           Field("model", &R::Model),
                                           Field("modelAlias", &R::ModelAlias),
                                           Field("param", &R::Param),
                                           Field("problem", &R::Problem),
                                           Field("room", &R::Room),
                                           Field("changes", &R::Changes),
                                           Field("thing", &R::ThingID),
                                           Field("type", &R::Type)};
};
template <>
struct Fields<brackenfold::prime::ThingTREL> {
  using R = brackenfold::prime::ThingTREL;
  static constexpr auto value = std::tuple{
      Field("address", &R::Address), Field("adapter_service", &R::AdapterService),
      Field("adapter_resource", &R::AdapterResource), Field("adapter_address", &R::AdapterAddress)};
};
// Two addresses must be kept apart: "addr" belongs to the thing itself, "address" sits inside
// "trel". "devices" is a list of plain ids, so the shared-list codec for Devices plays no part.
template <>
struct Fields<brackenfold::prime::Thing> {
  using R = brackenfold::prime::Thing;
  static constexpr auto value = std::tuple{Field("id", &R::ID),
                                           Field("trel", &R::TREL),
                                           Field("addr", &R::Address),
                                           Field("name", &R::Name),
                                           Field("devices", &R::Devices, kOmitEmpty),
                                           Field("props", &R::Props, kOmitEmpty),
                                           Field("room", &R::RoomID)};
};
template <>
struct Fields<brackenfold::prime::RoomHeating> {
  using R = brackenfold::prime::RoomHeating;
  static constexpr auto value =
      std::tuple{Field("desired", &R::Desired), Field("target", &R::Target),
                 Field("thermostat", &R::Thermostat), Field("actuator", &R::Actuator),
                 Field("power", &R::Power)};
};
// Only heating and sensors have a fixed form; the other four stay undecoded JSON, so their
// contents are not checked here.
template <>
struct Fields<brackenfold::prime::RoomParams> {
  using R = brackenfold::prime::RoomParams;
  static constexpr auto value =
      std::tuple{Field("heating", &R::Heating),   Field("lighting", &R::Lighting),
                 Field("security", &R::Security), Field("sensors", &R::Sensors),
                 Field("shading", &R::Shading),   Field("triggers", &R::Triggers)};
};
// area is optional, so a room without one differs from a room with area 0, though GetAreaID gives
// 0 for both.
template <>
struct Fields<brackenfold::prime::Room> {
  using R = brackenfold::prime::Room;
  static constexpr auto value =
      std::tuple{Field("alias", &R::Alias),    Field("id", &R::ID),     Field("param", &R::Param),
                 Field("client", &R::Client),  Field("type", &R::Type), Field("area", &R::Area),
                 Field("outside", &R::Outside)};
};
template <>
struct Fields<brackenfold::prime::AreaProps> {
  using R = brackenfold::prime::AreaProps;
  static constexpr auto value =
      std::tuple{Field("hNumber", &R::HNumber), Field("transNr", &R::TransNr)};
};
template <>
struct Fields<brackenfold::prime::Area> {
  using R = brackenfold::prime::Area;
  static constexpr auto value = std::tuple{Field("id", &R::ID), Field("name", &R::Name),
                                           Field("type", &R::Type), Field("props", &R::Props)};
};
// time is decoded to a base::Time with the record, whereas a state value keeps its "ts" as text
// until GetTime.
template <>
struct Fields<brackenfold::prime::House> {
  using R = brackenfold::prime::House;
  static constexpr auto value =
      std::tuple{Field("learning", &R::Learning), Field("mode", &R::Mode), Field("time", &R::Time)};
};
template <>
struct Fields<brackenfold::prime::HubMode> {
  using R = brackenfold::prime::HubMode;
  static constexpr auto value =
      std::tuple{Field("current", &R::Current), Field("prev", &R::Previous)};
};
// mode is an object with current and prev here, but a plain text in House.
template <>
struct Fields<brackenfold::prime::Hub> {
  using R = brackenfold::prime::Hub;
  static constexpr auto value = std::tuple{Field("mode", &R::Mode)};
};
// Device travels as "attribute", not "device"; a string changed to match the field would no longer
// find the member.
template <>
struct Fields<brackenfold::prime::ModeAction> {
  using R = brackenfold::prime::ModeAction;
  static constexpr auto value = std::tuple{Field("attribute", &R::Device), Field("room", &R::Room)};
};
template <>
struct Fields<brackenfold::prime::Mode> {
  using R = brackenfold::prime::Mode;
  static constexpr auto value = std::tuple{Field("id", &R::ID), Field("action", &R::Action)};
};
// Same member names as ModeAction but one level deeper: each holds actions keyed by id, as in
// {"attribute": {"12": {...}}}, read by the id-map codec above.
template <>
struct Fields<brackenfold::prime::ShortcutAction> {
  using R = brackenfold::prime::ShortcutAction;
  static constexpr auto value = std::tuple{Field("attribute", &R::Device), Field("room", &R::Room)};
};
template <>
struct Fields<brackenfold::prime::Shortcut> {
  using R = brackenfold::prime::Shortcut;
  static constexpr auto value =
      std::tuple{Field("id", &R::ID), Field("client", &R::Client), Field("action", &R::Action)};
};
// The names begin with capitals here, unlike those of most records. Action nests a ShortcutAction,
// so a timer's device action sits under Action, Action, attribute and then the id.
template <>
struct Fields<brackenfold::prime::TimerAction> {
  using R = brackenfold::prime::TimerAction;
  static constexpr auto value = std::tuple{Field("Type", &R::Type), Field("Shortcut", &R::Shortcut),
                                           Field("Mode", &R::Mode), Field("Action", &R::Action)};
};
template <>
struct Fields<brackenfold::prime::Timer> {
  using R = brackenfold::prime::Timer;
  static constexpr auto value =
      std::tuple{Field("Action", &R::Action), Field("client", &R::Client),
                 Field("enabled", &R::Enabled), Field("time", &R::Time), Field("id", &R::ID)};
};
template <>
struct Fields<brackenfold::prime::CorlundServices> {
  using R = brackenfold::prime::CorlundServices;
  static constexpr auto value = std::tuple{Field("fireAlarm", &R::FireAlarm)};
};
// "val" stays undecoded and "ts" stays text, so a value of an unexpected type or a bad time does
// not fail the reading of the record; GetObjectValue and GetTime report it later.
template <>
struct Fields<brackenfold::prime::StateAttributeValue> {
  using R = brackenfold::prime::StateAttributeValue;
  static constexpr auto value =
      std::tuple{Field("ts", &R::Timestamp), Field("val_t", &R::ValueType), Field("val", &R::Value),
                 Field("props", &R::Props)};
};
// The values are held directly, not by shared pointer, so the null-dropping list codec does not
// apply to them.
template <>
struct Fields<brackenfold::prime::StateAttribute> {
  using R = brackenfold::prime::StateAttribute;
  static constexpr auto value = std::tuple{Field("name", &R::Name), Field("values", &R::Values)};
};
template <>
struct Fields<brackenfold::prime::StateService> {
  using R = brackenfold::prime::StateService;
  static constexpr auto value = std::tuple{Field("name", &R::Name), Field("addr", &R::Address),
                                           Field("attributes", &R::Attributes)};
};
// services is an array here, each entry carrying its name, while a device's services form an
// object keyed by name.
template <>
struct Fields<brackenfold::prime::StateDevice> {
  using R = brackenfold::prime::StateDevice;
  static constexpr auto value = std::tuple{Field("id", &R::ID), Field("services", &R::Services)};
};
// The devices pass through the shared-list codec, so a null entry does not reach State.
template <>
struct Fields<brackenfold::prime::State> {
  using R = brackenfold::prime::State;
  static constexpr auto value = std::tuple{Field("devices", &R::Devices)};
};

}  // namespace base::json
