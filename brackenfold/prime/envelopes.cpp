/*
 * Decodes the central service's answers and notifications in two stages. ResponseFromMessage and
 * NotifyFromMessage read the envelope and keep the component data as raw JSON; the getters turn
 * that data into records when called. In a Response, a missing list is empty and a missing record
 * is a null pointer, while data of the wrong shape is an error. A Notify concerns one component,
 * and its getters give null for any other. ParseIntegerID brings the different JSON forms of a
 * notification's id to one integer type.
 */
#include "brackenfold/prime/envelopes.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/peer_text.h"

namespace brackenfold::prime {

namespace {

// Absence is not an error: a missing component gives an empty list, just like one sent as []. A
// caller who must tell the two apart has to look at ParamRaw.
template <typename T>
base::Result<T> ComponentList(const Response& r, std::string_view name) {
  T out;
  auto it = r.ParamRaw.find(std::string(name));
  if (it == r.ParamRaw.end()) return out;
  if (auto d = base::json::ReadInto(it->second, out); !d)
    return base::Fail(base::Error::Wrap(d.error(), "response: failed to unmarshal component {}",
                                        base::QuotePeerText(name)));
  return out;
}

// Null for a missing member, and also for JSON null unless `null_is_empty`.
template <typename T>
base::Result<std::shared_ptr<const T>> ComponentRecord(const Response& r, std::string_view name,
                                                       bool null_is_empty = false) {
  auto it = r.ParamRaw.find(std::string(name));
  if (it == r.ParamRaw.end() || (it->second.is_null() && !null_is_empty))
    return std::shared_ptr<const T>();
  // Filled while still mutable, then handed out as a pointer to const, so that holders can share
  // the record but not change it.
  auto out = std::make_shared<T>();
  if (auto d = base::json::ReadInto(it->second, *out); !d)
    return base::Fail(base::Error::Wrap(d.error(), "response: failed to unmarshal component {}",
                                        base::QuotePeerText(name)));
  return std::shared_ptr<const T>(std::move(out));
}

// Another component's notification gives null without an error, so a caller can try several
// getters in turn. Unlike ComponentRecord, this has no special case for a JSON null: once the
// component matches, the value goes to the decoder.
template <typename T>
base::Result<std::shared_ptr<const T>> NotifyRecord(const Notify& n, std::string_view name) {
  if (n.Component != name) return std::shared_ptr<const T>();
  auto out = std::make_shared<T>();
  if (auto d = base::json::ReadInto(n.ParamRaw, *out); !d)
    return base::Fail(base::Error::Wrap(d.error(), "notify: failed to unmarshal component {}",
                                        base::QuotePeerText(name)));
  return std::shared_ptr<const T>(std::move(out));
}

// Reads the message's whole value. `what` only names the envelope in the error text, as in
// "response: failed to unmarshal message value".
template <typename T>
base::Result<T> Decode(const trelkit::TrelMessage& message, std::string_view what) {
  T out;
  if (auto r = base::json::ReadInto(message.GetRawObjectValue(), out); !r)
    return base::Fail(base::Error::Wrap(r.error(), "{}: failed to unmarshal message value", what));
  return out;
}

}  // namespace

// An exact, case-sensitive match: "device" is a component, "Device" is not.
bool IsComponent(std::string_view name) {
  return std::find(kComponentNames.begin(), kComponentNames.end(), name) != kComponentNames.end();
}

base::Result<Devices> Response::GetDevices() const {
  return ComponentList<Devices>(*this, "device");
}
base::Result<Things> Response::GetThings() const { return ComponentList<Things>(*this, "thing"); }
base::Result<Rooms> Response::GetRooms() const { return ComponentList<Rooms>(*this, "room"); }
base::Result<Areas> Response::GetAreas() const { return ComponentList<Areas>(*this, "area"); }
base::Result<std::shared_ptr<const House>> Response::GetHouse() const {
  return ComponentRecord<House>(*this, "house");
}
base::Result<std::shared_ptr<const Hub>> Response::GetHub() const {
  return ComponentRecord<Hub>(*this, "hub");
}
base::Result<Shortcuts> Response::GetShortcuts() const {
  return ComponentList<Shortcuts>(*this, "shortcut");
}
base::Result<Modes> Response::GetModes() const { return ComponentList<Modes>(*this, "mode"); }
base::Result<Timers> Response::GetTimers() const { return ComponentList<Timers>(*this, "timer"); }
base::Result<std::shared_ptr<const CorlundServices>> Response::GetCorlundServices() const {
  // A service component sent as null is handed to the decoder instead of giving a null pointer;
  // only a missing one gives null.
  return ComponentRecord<CorlundServices>(*this, "service", /*null_is_empty=*/true);
}
base::Result<std::shared_ptr<const State>> Response::GetState() const {
  return ComponentRecord<State>(*this, "state");
}

// All or nothing: the first component that fails to decode ends the call, and those already read
// are dropped.
base::Result<ComponentSet> Response::GetAll() const {
  ComponentSet set;
  // Works for lists and shared records alike: passes an error on, or moves the value into its
  // member of the set.
  auto take = [](auto result, auto& into) -> base::Result<void> {
    if (!result) return base::Fail(result.error());
    into = std::move(*result);
    return {};
  };
  // The order of these lines decides which error is reported when several components are
  // malformed.
  if (auto r = take(GetDevices(), set.Devices); !r) return base::Fail(r.error());
  if (auto r = take(GetThings(), set.Things); !r) return base::Fail(r.error());
  if (auto r = take(GetRooms(), set.Rooms); !r) return base::Fail(r.error());
  if (auto r = take(GetAreas(), set.Areas); !r) return base::Fail(r.error());
  if (auto r = take(GetHouse(), set.House); !r) return base::Fail(r.error());
  if (auto r = take(GetHub(), set.Hub); !r) return base::Fail(r.error());
  if (auto r = take(GetShortcuts(), set.Shortcuts); !r) return base::Fail(r.error());
  if (auto r = take(GetModes(), set.Modes); !r) return base::Fail(r.error());
  if (auto r = take(GetTimers(), set.Timers); !r) return base::Fail(r.error());
  if (auto r = take(GetCorlundServices(), set.Services); !r) return base::Fail(r.error());
  if (auto r = take(GetState(), set.State); !r) return base::Fail(r.error());
  return set;
}

base::Result<std::shared_ptr<const Device>> Notify::GetDevice() const {
  return NotifyRecord<Device>(*this, "device");
}
base::Result<std::shared_ptr<const Thing>> Notify::GetThing() const {
  return NotifyRecord<Thing>(*this, "thing");
}
base::Result<std::shared_ptr<const Room>> Notify::GetRoom() const {
  return NotifyRecord<Room>(*this, "room");
}
base::Result<std::shared_ptr<const Area>> Notify::GetArea() const {
  return NotifyRecord<Area>(*this, "area");
}
base::Result<std::shared_ptr<const House>> Notify::GetHouse() const {
  return NotifyRecord<House>(*this, "house");
}
base::Result<std::shared_ptr<const Hub>> Notify::GetHub() const {
  return NotifyRecord<Hub>(*this, "hub");
}
base::Result<std::shared_ptr<const HubMode>> Notify::GetHubMode() const {
  // A mode change arrives as component "hub" with the id "mode". The type is tested first because
  // get<std::string> throws on a value that is no string. GetHub does not look at the id and would
  // try to read the same notification as a Hub, so a caller that handles both should ask for the
  // mode first.
  if (!ID.is_string() || ID.get<std::string>() != "mode") return std::shared_ptr<const HubMode>();
  return NotifyRecord<HubMode>(*this, "hub");
}
base::Result<std::shared_ptr<const Shortcut>> Notify::GetShortcut() const {
  return NotifyRecord<Shortcut>(*this, "shortcut");
}
base::Result<std::shared_ptr<const Mode>> Notify::GetMode() const {
  return NotifyRecord<Mode>(*this, "mode");
}
base::Result<std::shared_ptr<const Timer>> Notify::GetTimer() const {
  return NotifyRecord<Timer>(*this, "timer");
}
base::Result<std::shared_ptr<const CorlundServices>> Notify::GetService() const {
  return NotifyRecord<CorlundServices>(*this, "service");
}

// Accepts integers, floating-point numbers and decimal strings. Anything that does not fit a
// signed 64-bit integer is an error and is never wrapped around.
base::Result<std::int64_t> Notify::ParseIntegerID() const {
  switch (ID.type()) {
    case Any::value_t::null:
      return base::Fail("notify: id is nil");
    case Any::value_t::number_integer:
      return ID.get<std::int64_t>();
    // The JSON parser stores non-negative integers as unsigned, so an ordinary id such as 4
    // arrives here, and the signed case above serves negative ones.
    case Any::value_t::number_unsigned: {
      auto v = ID.get<std::uint64_t>();
      // Tested before the cast, which would turn 9223372036854775808 into a negative id.
      if (v > static_cast<std::uint64_t>(INT64_MAX))
        return base::Fail("notify: id {} is out of range", v);
      return static_cast<std::int64_t>(v);
    }
    case Any::value_t::number_float: {
      // Fractions are cut towards zero: 7.9 gives 7 and -7.9 gives -7. The range test below is
      // written as a negation so that NaN, for which every comparison is false, is refused too.
      double v = std::trunc(ID.get<double>());
      // Exactly representable bounds of the 64-bit range: -2^63 and 2^63.
      if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
        return base::Fail("notify: id {} is out of range", base::QuotePeerText(ID.dump()));
      return static_cast<std::int64_t>(v);
    }
    case Any::value_t::string: {
      const auto& text = ID.get_ref<const std::string&>();
      std::string_view digits = text;
      // from_chars takes no leading plus, so "+12" is read as "12". The plus stays in "+-5" and in
      // a lone "+", and both then fail as invalid syntax.
      if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
      std::int64_t out = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
      // Kept apart from the syntax error: "99999999999999999999" is well formed but too large.
      if (ec == std::errc::result_out_of_range)
        return base::Fail(base::Error::Kind(base::ErrorKind::kInvalid,
                                            "parsing \"{}\": value out of range",
                                            base::QuotePeerText(text)));
      // The whole text must be used up. "12a" parses as 12 but stops at the "a" and is refused, as
      // are an empty text and one with a leading space.
      if (ec != std::errc() || end != digits.data() + digits.size())
        return base::Fail(base::Error::Kind(base::ErrorKind::kInvalid,
                                            "parsing \"{}\": invalid syntax",
                                            base::QuotePeerText(text)));
      return out;
    }
    case Any::value_t::boolean:
      return base::Fail("notify: id is of unsupported type bool");
    // Arrays and objects end up here and are named by their JSON type.
    default:
      return base::Fail("notify: id is of unsupported type {}", ID.type_name());
  }
}

// Fails only if the envelope itself does not decode. A malformed component shows up later, in the
// getter that reads it.
base::Result<Response> ResponseFromMessage(const trelkit::TrelMessage& message) {
  return Decode<Response>(message, "response");
}

base::Result<Notify> NotifyFromMessage(const trelkit::TrelMessage& message) {
  return Decode<Notify>(message, "notify");
}

}  // namespace brackenfold::prime
