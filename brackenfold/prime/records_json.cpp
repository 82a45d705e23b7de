/*
 * Writes and reads the two map-shaped forms: a device's services by name, and actions by numeric
 * id. Both readers add to the map they are given without clearing it, and when a member fails they
 * stop, leaving the earlier members in place.
 */
#include "brackenfold/prime/records_json.h"

#include <charconv>
#include <string>

#include "base/peer_text.h"

namespace base::json {

void Codec<brackenfold::prime::Services>::Write(Writer& w, const brackenfold::prime::Services& v) {
  w.BeginObject();
  for (const auto& [name, s] : v) {
    w.Key(name);
    WriteValue(w, s);
  }
  w.EndObject();
}

Result<void> Codec<brackenfold::prime::Services>::Read(const OrderedValue& v,
                                                       brackenfold::prime::Services& out) {
  if (!v.is_object()) return Fail(detail::TypeError(v, "object"));
  for (const auto& [name, member] : v.items()) {
    if (member.is_null()) continue;
    brackenfold::prime::Service s;
    if (auto r = ReadValue(member, s); !r) return Fail(detail::InMember(r.error(), name));
    out.insert_or_assign(name, std::move(s));
  }
  return {};
}

// Ids come out in numeric order, 2 before 10, because the map key is a number.
void Codec<std::map<std::int64_t, brackenfold::prime::AnyMap>>::Write(Writer& w, const Map& v) {
  w.BeginObject();
  for (const auto& [id, action] : v) {
    w.Key(std::to_string(id));
    WriteValue(w, action);
  }
  w.EndObject();
}

Result<void> Codec<std::map<std::int64_t, brackenfold::prime::AnyMap>>::Read(const OrderedValue& v,
                                                                             Map& out) {
  if (!v.is_object()) return Fail(detail::TypeError(v, "object"));
  for (const auto& [key, member] : v.items()) {
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    // The whole name must be a number that fits 64 bits: "12" and "-3" pass, while "12a", "+3" and
    // an empty name fail. "7" and "07" both give 7, and the later one replaces the earlier.
    if (ec != std::errc() || end != key.data() + key.size())
      return Fail(Error::Kind(ErrorKind::kInvalid, "member name {} is not a decimal id",
                              base::QuotePeerText(key)));
    brackenfold::prime::AnyMap action;
    if (auto r = ReadValue(member, action); !r) return Fail(detail::InMember(r.error(), key));
    out.insert_or_assign(id, std::move(action));
  }
  return {};
}

}  // namespace base::json
