#pragma once
// The TREL message envelope: one typed value with its type name, text properties, tags and a
// storage hint, and its JSON form in both directions.
//
//   auto m = NewStringMessage("evt.log.level_report", "loadwarden", "info", {}, {}, request.get());
//   m->WithProperty("unit", "W").WithTag("x");
//   auto body = m->SerializeToJson();                 // the "j1" payload
//
//   auto in = NewMessageFromBytes(body);              // no envelope only when decoding failed
//   if (in) { auto v = (*in)->GetIntValue(); ... }    // fails unless the value is an integer
//
// An envelope is built by one thread (NewMessage and its variants, or NewMessageFromBytes), then
// shared read-only as std::shared_ptr<const TrelMessage>; it has no lock. The free functions hold
// no state and may run on any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "trelkit/address.h"

namespace trelkit {

using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, std::int64_t>;
using FloatMap = std::map<std::string, double>;
using BoolMap = std::map<std::string, bool>;
using StrArray = std::vector<std::string>;
using IntArray = std::vector<std::int64_t>;
using FloatArray = std::vector<double>;
using BoolArray = std::vector<bool>;

// A caller's record for an "object" value, already in its JSON form; or the failure of writing
// it, which SerializeToJson reports.
struct ObjectValue {
  base::Result<std::string> json;

  friend bool operator==(const ObjectValue&, const ObjectValue&) = default;
};

// The dynamic "val": absent (monostate), or one value of the kinds the value types name.
// "string" and "bin" both hold a std::string.
using AnyValue =
    std::variant<std::monostate, std::string, std::int64_t, double, bool, StrMap, IntMap, FloatMap,
                 BoolMap, StrArray, IntArray, FloatArray, BoolArray, ObjectValue>;

using Tags = std::vector<std::string>;

using StorageStrategy = std::string;
inline constexpr std::string_view kStorageStrategySkip = "skip";

struct Storage {
  StorageStrategy Strategy;  // "strategy"
  std::string SubValue;      // "sub_value"
};

}  // namespace trelkit

template <>
struct base::json::Fields<trelkit::Storage> {
  static constexpr auto value =
      std::tuple{Field("strategy", &trelkit::Storage::Strategy, kOmitEmpty),
                 Field("sub_value", &trelkit::Storage::SubValue, kOmitEmpty)};
};

namespace trelkit {

// The envelope's text properties ("props"). Props{} is absent (written as null); Props built from
// a list of properties or from a Map (even an empty one, written as {}), or given a property, is
// present. The getters read absent and empty alike.
class Props {
 public:
  using Map = std::map<std::string, std::string>;

  Props() = default;
  Props(std::initializer_list<Map::value_type> values) : values_(values) {}
  explicit Props(Map values) : values_(std::move(values)) {}

  bool IsAbsent() const { return !values_.has_value(); }
  // Empty when absent.
  const Map& Values() const;
  Props& Set(std::string name, std::string value);

  // Each getter gives nullopt for a missing property, the converted value for one that converts,
  // and the error "property {} has wrong value type, expected ..., got {}" otherwise.
  std::optional<std::string> GetStringValue(std::string_view name) const;
  // Base 10 with an optional sign, within 64 bits.
  base::Result<std::optional<std::int64_t>> GetIntValue(std::string_view name) const;
  // A decimal number with optional sign, point and exponent, or inf, infinity, nan in any case.
  base::Result<std::optional<double>> GetFloatValue(std::string_view name) const;
  // 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
  base::Result<std::optional<bool>> GetBoolValue(std::string_view name) const;
  // ParseTime of the text; the zero time is refused.
  base::Result<std::optional<base::Time>> GetTimestampValue(std::string_view name) const;

  friend bool operator==(const Props&, const Props&) = default;

 private:
  std::optional<Map> values_;
};

class TrelMessage {
 public:
  std::string Type;       // "type", e.g. "cmd.meter.get_report"
  std::string Service;    // "serv"
  std::string ValueType;  // "val_t"
  AnyValue Value;         // "val"
  std::string ValueObj;   // the raw JSON of a received "object" value; never written itself
  std::optional<trelkit::Tags> Tags;        // "tags"; null when absent
  Props Properties;                         // "props"; null when absent
  std::optional<trelkit::Storage> Storage;  // "storage"; left out when absent
  std::string Version;                      // "ver"
  std::string CorrelationID;                // "corid"
  std::string ResponseToTopic;              // "resp_to"; left out when empty
  std::string Source;        // "src"; left out when empty, filled in by the transport
  std::string CreationTime;  // "ctime"
  std::string UID;           // "uid"
  std::string Topic;         // "topic"; left out when empty
  // Why the received value did not read as its "val_t" says (or "val_t" itself was missing).
  // The typed getters return it rather than the zero value the decoder left behind, so nothing
  // acts on a value that was never sent. Never written.
  std::optional<base::Error> DecodeError;
  // Set by decoding when the body was one JSON object read to its closing brace, with nothing but
  // blanks after it: a body cut short is not whole, whatever members were found before the cut.
  // Never written.
  bool Whole = false;
  // Set by decoding when the body was a whole JSON object naming its type and service ("type" and
  // "serv" are texts): a real envelope rather than the empty one that an empty body, garbage or
  // a foreign object decode to. Never written.
  bool IsEnvelope = false;

  // The compact JSON form, members in the order above. Fails, producing nothing, for a
  // non-finite number or an object value that had no JSON form.
  base::Result<std::string> SerializeToJson() const;

  // Replaces the value and its type name; a decoding error of the old value goes with it.
  void SetValue(AnyValue value, std::string value_type);
  TrelMessage& WithProperty(std::string name, std::string value);
  TrelMessage& WithTag(std::string tag);
  TrelMessage& WithStorageStrategy(StorageStrategy strategy, std::string sub_value);

  // ParseTime of CreationTime: the zero time when it does not parse.
  base::Time GetCreationTime() const;

  // Each getter succeeds only when Value holds exactly its kind (no conversion, whatever
  // "val_t" says) and decoded without error; otherwise "wrong value type. expected %+v, got %+v"
  // with the getter's type name and the value held, or the decoding error.
  base::Result<std::string> GetStringValue() const;
  base::Result<std::int64_t> GetIntValue() const;
  base::Result<double> GetFloatValue() const;
  base::Result<bool> GetBoolValue() const;
  base::Result<StrArray> GetStrArrayValue() const;
  base::Result<IntArray> GetIntArrayValue() const;
  base::Result<FloatArray> GetFloatArrayValue() const;
  base::Result<BoolArray> GetBoolArrayValue() const;
  base::Result<StrMap> GetStrMapValue() const;
  base::Result<IntMap> GetIntMapValue() const;
  base::Result<FloatMap> GetFloatMapValue() const;
  base::Result<BoolMap> GetBoolMapValue() const;

  // ValueObj unchanged; empty unless the envelope was received with an "object" value.
  const std::string& GetRawObjectValue() const { return ValueObj; }
  // Reads ValueObj into `out` (laid over what it holds); fails when ValueObj is empty or does
  // not fit.
  template <typename T>
  base::Result<void> GetObjectValue(T& out) const {
    if (ValueObj.empty())
      return base::Fail(base::Error::Kind(base::ErrorKind::kInvalid, "json: no object value"));
    return base::json::ReadInto(std::string_view(ValueObj), out);
  }
};

// A received message as the transport hands it to every consumer, who only read it.
struct Message {
  std::string Topic;                           // without the global prefix
  std::shared_ptr<const Address> Addr;         // the topic's parts
  std::shared_ptr<const TrelMessage> Payload;  // null for other payload types or undecodable
  std::string RawPayload;                      // the body, for other payload types only
};

// A new envelope with "ver" "1", "ctime" the operating system's time now in the local zone and a
// fresh random "uid"; "corid" is the request's "uid" when there is a request. Props and tags
// become the envelope's own.
std::shared_ptr<TrelMessage> NewMessage(std::string type, std::string service,
                                        std::string value_type, AnyValue value, Props props = {},
                                        std::optional<Tags> tags = std::nullopt,
                                        const TrelMessage* request = nullptr);

std::shared_ptr<TrelMessage> NewStringMessage(std::string type, std::string service,
                                              std::string value, Props props = {},
                                              std::optional<Tags> tags = std::nullopt,
                                              const TrelMessage* request = nullptr);
std::shared_ptr<TrelMessage> NewIntMessage(std::string type, std::string service,
                                           std::int64_t value, Props props = {},
                                           std::optional<Tags> tags = std::nullopt,
                                           const TrelMessage* request = nullptr);
std::shared_ptr<TrelMessage> NewBoolMessage(std::string type, std::string service, bool value,
                                            Props props = {},
                                            std::optional<Tags> tags = std::nullopt,
                                            const TrelMessage* request = nullptr);
std::shared_ptr<TrelMessage> NewStrMapMessage(std::string type, std::string service, StrMap value,
                                              Props props = {},
                                              std::optional<Tags> tags = std::nullopt,
                                              const TrelMessage* request = nullptr);
std::shared_ptr<TrelMessage> NewStrArrayMessage(std::string type, std::string service,
                                                StrArray value, Props props = {},
                                                std::optional<Tags> tags = std::nullopt,
                                                const TrelMessage* request = nullptr);
std::shared_ptr<TrelMessage> NewNullMessage(std::string type, std::string service, Props props = {},
                                            std::optional<Tags> tags = std::nullopt,
                                            const TrelMessage* request = nullptr);
// `value` is anything base::json can write; it is written now, and a failure to do so surfaces
// when the envelope is serialised.
template <typename T>
std::shared_ptr<TrelMessage> NewObjectMessage(std::string type, std::string service, const T& value,
                                              Props props = {},
                                              std::optional<Tags> tags = std::nullopt,
                                              const TrelMessage* request = nullptr) {
  return NewMessage(std::move(type), std::move(service), "object",
                    ObjectValue{base::json::Write(value)}, std::move(props), std::move(tags),
                    request);
}

// Decodes a "j1" body. No envelope and an error when decoding fails outright ("props", "storage"
// or "tags" that do not fit); otherwise an envelope, whose DecodeError says when its value did not
// read as its type (a map or list type whose "val" is no object or array holds the empty one). A
// body that is not JSON at all gives an envelope with every field empty; one cut short keeps the
// members before the cut and is not Whole. The first occurrence of a top-level key counts.
base::Result<std::shared_ptr<TrelMessage>> NewMessageFromBytes(std::string_view body);

// Outside text as an error or a log line quotes it: up to 256 bytes (not splitting a UTF-8
// sequence), then "... (<full length> bytes)" when it was longer.
std::string QuotePeerText(std::string_view text);

// The clock of new messages' creation times: the operating system's wall clock until the
// service hands over its environment's (once, where main builds the service), so that a test
// replaying hours stamps its messages in its own time. It outlives every thread that makes
// messages until it is replaced; nullptr gives the operating system's back.
void SetCreationClock(const base::Clock* clock);

// The "ctime" text of `t`: date, "T", time, a fraction cut to milliseconds only when there is one
// (trailing zeros dropped), then "Z" at offset zero or the offset as +hh:mm, e.g.
// 2024-03-05T14:07:09.25+01:00.
std::string FormatCreationTime(const base::Time& t);

// The first of these layouts that fits, else the zero time; the result keeps the offset stated:
//   2024-01-02T10:00:00Z, 2024-01-02T10:00:00.123+01:00   (RFC 3339)
//   2024-01-02T10:00:00+0100
//   2024-01-02 10:00:00.5 +0100
//   2024-01-02 10:00:00.5 +01:00
// The fraction has any number of digits (nine count) after "." or ","; Z stands for UTC.
base::Time ParseTime(std::string_view text);

}  // namespace trelkit
