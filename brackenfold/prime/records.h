#pragma once
// Records of the hub's inventory as they travel in TREL messages, and the lookups the device model
// reads them with.
//
//   auto devices = response.GetDevices();           // prime::Devices, never a null entry
//   for (const auto& d : FilterByThingID(*devices, thing_id))
//     if (d->HasInterfaces("chargepoint", {"cmd.charge.start"})) ...
//   auto [power, at] = state_device.GetAttributeFloatValue("meter_elec", "meter", {{"unit", "W"}});
//
// Every record is a plain value decoded from JSON by base/json.h's record rules (member names
// without regard to letter case, unknown members ignored, absent members left at zero). A null
// entry of a list and a null service of a device are dropped while reading, so every pointer held
// in a list, and every service, is there to be read.
//
// The lists hold shared, read-only records: the inventory cache hands the same records to every
// reader, so nobody changes a record once it is in a list. Lookups return pointers into the record
// or list they are called on (null for none); they stay valid as long as that record or list.
// Everything here is thread-compatible.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "trelkit/message.h"

namespace brackenfold::prime {

// A JSON value kept undecoded; null when absent.
using Any = nlohmann::json;
using AnyMap = std::map<std::string, nlohmann::json>;
// Properties of a state value, such as {"unit": "W"}.
using StringMap = std::map<std::string, std::string>;

// ---- Devices ----

struct DeviceTREL {
  std::string Adapter;
  std::string Address;
  std::string AdapterResource;
  std::string AdapterAddress;
  std::string Group;
  friend bool operator==(const DeviceTREL&, const DeviceTREL&) = default;
};

struct ClientType {
  std::optional<std::string> Name;
  std::optional<std::string> OpenStateType;
  friend bool operator==(const ClientType&, const ClientType&) = default;
};

struct Service {
  std::string Addr;  // the service's topic address
  bool Enabled = false;
  std::vector<std::string> Interfaces;  // message types of the service's interface
  AnyMap Props;
  friend bool operator==(const Service&, const Service&) = default;
};

// Service name to service. Null services of the received document are not kept.
using Services = std::map<std::string, Service>;

struct Device {
  DeviceTREL TREL;
  ClientType Client;
  std::optional<std::string> Functionality;
  prime::Services Services;
  std::int64_t ID = 0;
  bool Lrn = false;
  std::string Model;
  std::string ModelAlias;
  AnyMap Param;
  bool Problem = false;
  std::optional<std::int64_t> Room;  // room id
  AnyMap Changes;
  std::optional<std::int64_t> ThingID;
  AnyMap Type;  // "type", "subtype" and "supported" are read by the lookups

  // The client name when set, else the model alias when not empty, else the model.
  std::string GetName() const;
  std::int64_t GetThingID() const { return ThingID.value_or(0); }
  std::int64_t GetRoomID() const { return Room.value_or(0); }
  // The member "type" or "subtype" of Type when it is a text, else empty.
  std::string GetType() const;
  std::string GetSubType() const;
  // Type's "supported" object lists `subtype` under `type`.
  bool SupportsSubType(std::string_view type, std::string_view subtype) const;

  bool HasService(std::string_view name) const { return GetService(name) != nullptr; }
  const Service* GetService(std::string_view name) const;
  // The service exists and lists every given message type (true when none are given).
  bool HasInterfaces(std::string_view service, const std::vector<std::string>& types) const;

  // The property's value; null when the service or the property is missing.
  const Any* GetServiceProperty(std::string_view service, std::string_view property) const;
  // True when the property exists, is not null, and its value reads into `target`.
  template <typename T>
  bool GetServicePropertyObject(std::string_view service, std::string_view property,
                                T& target) const {
    const Any* v = GetServiceProperty(service, property);
    return v != nullptr && !v->is_null() && base::json::ReadInto(*v, target).has_value();
  }
  std::string GetServicePropertyString(std::string_view service, std::string_view property) const;
  std::vector<std::string> GetServicePropertyStrings(std::string_view service,
                                                     std::string_view property) const;
  std::int64_t GetServicePropertyInteger(std::string_view service, std::string_view property) const;

  // The topic contains the address of one of the services (an empty address matches every topic).
  bool MatchesTopic(std::string_view topic) const;
  // The addresses of all services, ascending, empty ones included.
  std::vector<std::string> GetAddresses() const;

  friend bool operator==(const Device&, const Device&) = default;
};

// ---- Things, rooms, areas, house, hub ----

struct ThingTREL {
  std::string Address;
  std::string AdapterService;
  std::string AdapterResource;
  std::string AdapterAddress;
  friend bool operator==(const ThingTREL&, const ThingTREL&) = default;
};

struct Thing {
  std::int64_t ID = 0;
  ThingTREL TREL;
  std::string Address;
  std::string Name;
  std::vector<std::int64_t> Devices;  // device ids
  AnyMap Props;
  std::int64_t RoomID = 0;
  friend bool operator==(const Thing&, const Thing&) = default;
};

struct RoomHeating {
  double Desired = 0;
  double Target = 0;
  bool Thermostat = false;
  bool Actuator = false;
  std::string Power;
  friend bool operator==(const RoomHeating&, const RoomHeating&) = default;
};

struct RoomParams {
  RoomHeating Heating;
  Any Lighting;
  Any Security;
  std::vector<std::string> Sensors;
  Any Shading;
  Any Triggers;
  friend bool operator==(const RoomParams&, const RoomParams&) = default;
};

struct Room {
  std::string Alias;
  std::int64_t ID = 0;
  RoomParams Param;
  ClientType Client;
  std::optional<std::string> Type;
  std::optional<std::int64_t> Area;  // area id
  bool Outside = false;

  std::int64_t GetAreaID() const { return Area.value_or(0); }
  friend bool operator==(const Room&, const Room&) = default;
};

struct AreaProps {
  std::string HNumber;
  std::string TransNr;
  friend bool operator==(const AreaProps&, const AreaProps&) = default;
};

struct Area {
  std::int64_t ID = 0;
  std::string Name;
  std::string Type;
  AreaProps Props;
  friend bool operator==(const Area&, const Area&) = default;
};

struct House {
  Any Learning;
  std::string Mode;
  base::Time Time;
  friend bool operator==(const House&, const House&) = default;
};

struct HubMode {
  std::string Current;
  std::string Previous;
  friend bool operator==(const HubMode&, const HubMode&) = default;
};

struct Hub {
  HubMode Mode;
  friend bool operator==(const Hub&, const Hub&) = default;
};

// ---- Modes, shortcuts, timers, services ----

using ActionDevice = AnyMap;
using ActionRoom = AnyMap;

struct ModeAction {
  ActionDevice Device;
  ActionRoom Room;
  friend bool operator==(const ModeAction&, const ModeAction&) = default;
};

struct Mode {
  std::string ID;
  ModeAction Action;
  friend bool operator==(const Mode&, const Mode&) = default;
};

// Keyed by the device or room id, written as decimal member names.
struct ShortcutAction {
  std::map<std::int64_t, ActionDevice> Device;
  std::map<std::int64_t, ActionRoom> Room;
  friend bool operator==(const ShortcutAction&, const ShortcutAction&) = default;
};

struct Shortcut {
  std::int64_t ID = 0;
  ClientType Client;
  ShortcutAction Action;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

struct TimerAction {
  std::string Type;
  std::int64_t Shortcut = 0;
  std::string Mode;
  ShortcutAction Action;
  friend bool operator==(const TimerAction&, const TimerAction&) = default;
};

struct Timer {
  TimerAction Action;
  ClientType Client;
  bool Enabled = false;
  AnyMap Time;
  std::int64_t ID = 0;
  friend bool operator==(const Timer&, const Timer&) = default;
};

struct CorlundServices {
  AnyMap FireAlarm;
  friend bool operator==(const CorlundServices&, const CorlundServices&) = default;
};

// ---- State ----

struct StateAttributeValue {
  std::string Timestamp;  // "ts", in one of the envelope's time layouts
  std::string ValueType;
  Any Value;
  StringMap Props;

  // Writes Value as JSON and reads it into `target`; a null value leaves the target as it is.
  template <typename T>
  base::Result<void> GetObjectValue(T& target) const {
    auto text = base::json::Write(Value);
    if (!text) return base::Fail(base::Error::Wrap(text.error(), "state: failed to marshal value"));
    if (auto r = base::json::ReadInto(*text, target); !r)
      return base::Fail(base::Error::Wrap(r.error(), "state: failed to unmarshal value"));
    return {};
  }
  base::Result<std::string> GetStringValue() const { return Get<std::string>(); }
  base::Result<std::int64_t> GetIntValue() const { return Get<std::int64_t>(); }
  base::Result<double> GetFloatValue() const { return Get<double>(); }
  base::Result<bool> GetBoolValue() const { return Get<bool>(); }
  base::Result<trelkit::StrArray> GetStringArrayValue() const { return Get<trelkit::StrArray>(); }
  base::Result<trelkit::IntArray> GetIntArrayValue() const { return Get<trelkit::IntArray>(); }
  base::Result<trelkit::FloatArray> GetFloatArrayValue() const {
    return Get<trelkit::FloatArray>();
  }
  base::Result<trelkit::BoolArray> GetBoolArrayValue() const { return Get<trelkit::BoolArray>(); }
  base::Result<StringMap> GetStringMapValue() const { return Get<StringMap>(); }
  base::Result<trelkit::IntMap> GetIntMapValue() const { return Get<trelkit::IntMap>(); }
  base::Result<trelkit::FloatMap> GetFloatMapValue() const { return Get<trelkit::FloatMap>(); }
  base::Result<trelkit::BoolMap> GetBoolMapValue() const { return Get<trelkit::BoolMap>(); }

  // The reading's time; "state: failed to parse timestamp: {}" when Timestamp does not parse.
  base::Result<base::Time> GetTime() const;
  // Every given property equals the value's (a missing one counts as the empty text).
  bool HasProperties(const StringMap& properties) const;
  bool HasProperty(std::string_view name, std::string_view text) const;
  std::string GetPropertyString(std::string_view name) const;
  // The property parsed; 0, 0 or the zero time when missing or not parsable.
  std::int64_t GetPropertyInteger(std::string_view name) const;
  double GetPropertyFloat(std::string_view name) const;
  base::Time GetPropertyTimestamp(std::string_view name) const;

  friend bool operator==(const StateAttributeValue&, const StateAttributeValue&) = default;

 private:
  template <typename T>
  base::Result<T> Get() const {
    T out{};
    if (auto r = GetObjectValue(out); !r) return base::Fail(r.error());
    return out;
  }
};

struct StateAttribute {
  std::string Name;
  std::vector<StateAttributeValue> Values;  // one per distinct set of properties

  // The first value holding every given property; the first value when none are given.
  const StateAttributeValue* FindValue(const StringMap& properties = {}) const;
  friend bool operator==(const StateAttribute&, const StateAttribute&) = default;
};

struct StateService {
  std::string Name;
  std::string Address;
  std::vector<StateAttribute> Attributes;

  // A name of exactly three point-separated parts ("evt.meter.report") is looked up by its
  // middle part.
  const StateAttribute* FindAttribute(std::string_view name) const;
  friend bool operator==(const StateService&, const StateService&) = default;
};

struct StateDevice {
  std::int64_t ID = 0;  // the inventory device id
  std::vector<StateService> Services;

  const StateService* FindService(std::string_view name) const;
  const StateAttributeValue* FindAttributeValue(std::string_view service,
                                                std::string_view attribute,
                                                const StringMap& properties = {}) const;
  // Reads the value found into `target` and returns its time: the zero time when nothing was
  // found, the value does not read, or its time does not parse (the value read is kept then).
  template <typename T>
  base::Time GetAttributeObjectValue(std::string_view service, std::string_view attribute,
                                     const StringMap& properties, T& target) const {
    const StateAttributeValue* v = FindAttributeValue(service, attribute, properties);
    if (v == nullptr || !v->GetObjectValue(target)) return {};
    return v->GetTime().value_or(base::Time());
  }

  template <typename T>
  using Reading = std::pair<T, base::Time>;
  Reading<std::string> GetAttributeStringValue(std::string_view s, std::string_view a,
                                               const StringMap& p = {}) const {
    return Attr<std::string>(s, a, p);
  }
  Reading<std::int64_t> GetAttributeIntValue(std::string_view s, std::string_view a,
                                             const StringMap& p = {}) const {
    return Attr<std::int64_t>(s, a, p);
  }
  Reading<double> GetAttributeFloatValue(std::string_view s, std::string_view a,
                                         const StringMap& p = {}) const {
    return Attr<double>(s, a, p);
  }
  Reading<bool> GetAttributeBoolValue(std::string_view s, std::string_view a,
                                      const StringMap& p = {}) const {
    return Attr<bool>(s, a, p);
  }
  Reading<trelkit::StrArray> GetAttributeStringArrayValue(std::string_view s, std::string_view a,
                                                          const StringMap& p = {}) const {
    return Attr<trelkit::StrArray>(s, a, p);
  }
  Reading<trelkit::IntArray> GetAttributeIntArrayValue(std::string_view s, std::string_view a,
                                                       const StringMap& p = {}) const {
    return Attr<trelkit::IntArray>(s, a, p);
  }
  Reading<trelkit::FloatArray> GetAttributeFloatArrayValue(std::string_view s, std::string_view a,
                                                           const StringMap& p = {}) const {
    return Attr<trelkit::FloatArray>(s, a, p);
  }
  Reading<trelkit::BoolArray> GetAttributeBoolArrayValue(std::string_view s, std::string_view a,
                                                         const StringMap& p = {}) const {
    return Attr<trelkit::BoolArray>(s, a, p);
  }
  Reading<StringMap> GetAttributeStringMapValue(std::string_view s, std::string_view a,
                                                const StringMap& p = {}) const {
    return Attr<StringMap>(s, a, p);
  }
  Reading<trelkit::IntMap> GetAttributeIntMapValue(std::string_view s, std::string_view a,
                                                   const StringMap& p = {}) const {
    return Attr<trelkit::IntMap>(s, a, p);
  }
  Reading<trelkit::FloatMap> GetAttributeFloatMapValue(std::string_view s, std::string_view a,
                                                       const StringMap& p = {}) const {
    return Attr<trelkit::FloatMap>(s, a, p);
  }
  Reading<trelkit::BoolMap> GetAttributeBoolMapValue(std::string_view s, std::string_view a,
                                                     const StringMap& p = {}) const {
    return Attr<trelkit::BoolMap>(s, a, p);
  }

  friend bool operator==(const StateDevice&, const StateDevice&) = default;

 private:
  // A value that does not read gives the zero value, not a half-read one.
  template <typename T>
  Reading<T> Attr(std::string_view service, std::string_view attribute,
                  const StringMap& properties) const {
    const StateAttributeValue* v = FindAttributeValue(service, attribute, properties);
    T out{};
    if (v == nullptr || !v->GetObjectValue(out)) return {T{}, base::Time()};
    return {std::move(out), v->GetTime().value_or(base::Time())};
  }
};

// ---- Lists ----
//
// In the order received; entries are never null.
using Devices = std::vector<std::shared_ptr<const Device>>;
using Things = std::vector<std::shared_ptr<const Thing>>;
using Rooms = std::vector<std::shared_ptr<const Room>>;
using Areas = std::vector<std::shared_ptr<const Area>>;
using Shortcuts = std::vector<std::shared_ptr<const Shortcut>>;
using Modes = std::vector<std::shared_ptr<const Mode>>;
using Timers = std::vector<std::shared_ptr<const Timer>>;
using StateDevices = std::vector<std::shared_ptr<const StateDevice>>;

struct State {
  StateDevices Devices;
};

// The devices of that thing, in list order; none for thing id 0.
Devices FilterByThingID(const Devices& devices, std::int64_t thing_id);
// In list order, each device once for every given id equal to its own.
Devices FilterByIDs(const Devices& devices, const std::vector<std::int64_t>& ids);
std::shared_ptr<const Device> FindByID(const Devices& devices, std::int64_t id);
std::shared_ptr<const Thing> FindByID(const Things& things, std::int64_t id);
std::shared_ptr<const Room> FindByID(const Rooms& rooms, std::int64_t id);
// The first device one of whose service addresses the topic contains.
std::shared_ptr<const Device> FindByTopic(const Devices& devices, std::string_view topic);
std::shared_ptr<const StateDevice> FindDevice(const StateDevices& devices, std::int64_t id);

}  // namespace brackenfold::prime

// The JSON forms, in their own file but always seen with the records: a reader that decoded a
// record without them would silently use other rules.
#include "brackenfold/prime/records_json.h"
