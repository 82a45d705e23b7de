#pragma once
// JSON text for the whole system. nlohmann/json is the value model and the parser; writing and
// reading records follow the hub's rules, which nlohmann's own dump and get do not.
//
//   struct Point {
//     std::string name;
//     double value = 0;
//     std::optional<int> n;
//   };
//   template <>
//   struct base::json::Fields<Point> {
//     static constexpr auto value = std::tuple{
//         base::json::Field("name", &Point::name),
//         base::json::Field("value", &Point::value),
//         base::json::Field("n", &Point::n, base::json::kOmitEmpty)};
//   };
//
//   auto text = base::json::Write(Point{"a", 22.0, {}});   // {"name":"a","value":22}
//   auto p = base::json::Read<Point>(R"({"NAME":"b","n":3})");
//
// Writing: compact or indented with one tab per level and a blank after each colon (the form of
// every file); records in field order, map keys in ascending byte order; <, >, &, U+2028 and
// U+2029 escaped; bytes that are not UTF-8 written as U+FFFD; floating-point numbers in
// ECMAScript's shortest round-trip form (22, 1e-7, 1e+21). A non-finite number cannot be written:
// the whole write fails and produces nothing.
//
// Reading: a member names a field by its exact name first, then ASCII case-insensitively;
// members a record does not have are ignored; a field whose member is absent keeps what it holds
// (so a document can be laid over defaults); when two members name one field the later one in the
// document wins; nested records and maps are read into what they hold, lists are replaced.
// Integers are range-checked for their width: 5.7 or 3e9 into an int32 is an error, never a
// truncation. JSON null leaves a field as it is, except that it empties an optional, a list, a map
// or a raw value. Documents nested deeper than kMaxDepth are refused.
//
// Member kinds: std::string, bool, every integer width, float and double, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, records with Fields, base::Time (RFC 3339 text) and
// nlohmann::json (any value, kept as parsed); base::Duration (duration text) with
// base/duration/duration.h. Another type gets a JSON form by specialising Codec<T> with the three
// static members of the codecs below.
//
// Everything here is stateless and may be called from any thread; a Writer belongs to one thread.
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::json {

enum class Style {
  kCompact,   // no blanks, no line breaks
  kIndented,  // one tab per level, a blank after each colon, {} and [] when empty
};

// Values as read for records: members in document order, so that the later of two members that
// name one field wins.
using OrderedValue = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 1000;

// Parses one JSON document (nothing but blanks may follow it). Errors have kind kInvalid and say
// where the text went wrong; no exception escapes.
Result<nlohmann::json> Parse(std::string_view text);
Result<OrderedValue> ParseOrdered(std::string_view text);

// Streams one JSON text. Values are written where the grammar expects one: at the top, after Key,
// or inside an array. The first failure (a non-finite number, or one a codec reports) is kept and
// returned by Finish; writing goes on but produces nothing.
class Writer {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // A value that is already a compact JSON text, written byte for byte.
  void Raw(std::string_view json);
  // Records a failure; only the first one is kept.
  void Fail(Error e);

  Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);

  Style style_;
  std::string out_;
  std::vector<int> counts_;  // values written so far at each open level
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// Appends `s` as a JSON text, quotes included, escaped as described above.
void AppendString(std::string& out, std::string_view s);
// The ECMAScript text of a finite number; "NaN", "+Inf" or "-Inf" otherwise (for messages only,
// never valid JSON).
std::string FormatNumber(double v);

// ---- Records ----

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1,  // left out when the empty text, false, 0, an empty list or map, or absent
};

template <typename C, typename M>
struct FieldDef {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <typename C, typename M>
constexpr FieldDef<C, M> Field(std::string_view name, M C::*member, unsigned flags = kNoFlags) {
  return {name, member, flags};
}

// Specialise with `static constexpr auto value = std::tuple{Field(...), ...};` in field order.
template <typename T>
struct Fields;

template <typename T>
concept Record = requires { Fields<T>::value; };

// ---- Codecs ----
//
// A codec has
//   static void Write(Writer&, const T&);
//   static Result<void> Read(const OrderedValue&, T&);   // called for every value but null
//   static bool IsEmpty(const T&);                        // optional; for kOmitEmpty
// and optionally `static void ReadNull(T&)` for what null does (default: nothing).
template <typename T>
struct Codec;

namespace detail {

// The JSON kind of a value, as error texts name it: "null", "bool", "number", "string", ...
std::string_view KindName(const OrderedValue& v);
Error TypeError(const OrderedValue& v, std::string_view target);
Result<std::int64_t> ReadSigned(const OrderedValue& v, std::int64_t min, std::int64_t max,
                                std::string_view target);
Result<std::uint64_t> ReadUnsigned(const OrderedValue& v, std::uint64_t max,
                                   std::string_view target);
Result<double> ReadDouble(const OrderedValue& v, double max, std::string_view target);
bool EqualFoldASCII(std::string_view a, std::string_view b);
Error InMember(Error cause, std::string_view member);
Error InElement(Error cause, std::size_t index);
Error AtTop(Error cause);

template <typename J>
concept JsonValue = std::same_as<J, nlohmann::json> || std::same_as<J, OrderedValue>;

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <typename T>
std::string_view IntegerName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "int8";
      case 2:
        return "int16";
      case 4:
        return "int32";
      default:
        return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "uint8";
      case 2:
        return "uint16";
      case 4:
        return "uint32";
      default:
        return "uint64";
    }
  }
}

}  // namespace detail

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;
  }
}

template <typename T>
void WriteValue(Writer& w, const T& v) {
  Codec<T>::Write(w, v);
}

template <typename T>
Result<void> ReadValue(const OrderedValue& v, T& out) {
  if (v.is_null()) {
    if constexpr (requires { Codec<T>::ReadNull(out); }) Codec<T>::ReadNull(out);
    return {};
  }
  return Codec<T>::Read(v, out);
}

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static Result<void> Read(const OrderedValue& v, std::string& out) {
    if (!v.is_string()) return Fail(detail::TypeError(v, "string"));
    out = v.get_ref<const std::string&>();
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static Result<void> Read(const OrderedValue& v, bool& out) {
    if (!v.is_boolean()) return Fail(detail::TypeError(v, "bool"));
    out = v.get<bool>();
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <detail::Integer T>
struct Codec<T> {
  static void Write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Result<void> Read(const OrderedValue& v, T& out) {
    if constexpr (std::is_signed_v<T>) {
      auto r = detail::ReadSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                  detail::IntegerName<T>());
      if (!r) return Fail(r.error());
      out = static_cast<T>(*r);
    } else {
      auto r = detail::ReadUnsigned(v, std::numeric_limits<T>::max(), detail::IntegerName<T>());
      if (!r) return Fail(r.error());
      out = static_cast<T>(*r);
    }
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <std::floating_point T>
struct Codec<T> {
  static void Write(Writer& w, T v) { w.Double(static_cast<double>(v)); }
  static Result<void> Read(const OrderedValue& v, T& out) {
    auto r = detail::ReadDouble(v, std::numeric_limits<T>::max(),
                                sizeof(T) == 4 ? "float32" : "float64");
    if (!r) return Fail(r.error());
    out = static_cast<T>(*r);
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <typename T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  }
  static Result<void> Read(const OrderedValue& v, std::optional<T>& out) {
    if (!out) out.emplace();
    return ReadValue(v, *out);
  }
  static void ReadNull(std::optional<T>& out) { out.reset(); }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& e : v) WriteValue(w, e);  // const T&, not auto: std::vector<bool> has proxies
    w.EndArray();
  }
  static Result<void> Read(const OrderedValue& v, std::vector<T>& out) {
    if (!v.is_array()) return Fail(detail::TypeError(v, "array"));
    std::vector<T> read;
    read.reserve(v.size());
    for (const auto& e : v) {
      T item{};
      if (auto r = ReadValue(e, item); !r) return Fail(detail::InElement(r.error(), read.size()));
      read.push_back(std::move(item));
    }
    out = std::move(read);
    return {};
  }
  static void ReadNull(std::vector<T>& out) { out.clear(); }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static void Write(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e);
    }
    w.EndObject();
  }
  // Members are read into fresh values and laid over the entries already held.
  static Result<void> Read(const OrderedValue& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return Fail(detail::TypeError(v, "object"));
    for (const auto& [k, e] : v.items()) {
      T value{};
      if (auto r = ReadValue(e, value); !r) return Fail(detail::InMember(r.error(), k));
      out.insert_or_assign(k, std::move(value));
    }
    return {};
  }
  static void ReadNull(std::map<std::string, T>& out) { out.clear(); }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <>
struct Codec<nlohmann::json> {
  static void Write(Writer& w, const nlohmann::json& v);
  static Result<void> Read(const OrderedValue& v, nlohmann::json& out);
  static void ReadNull(nlohmann::json& out) { out = nullptr; }
  static bool IsEmpty(const nlohmann::json& v) { return v.is_null(); }
};

// The same, keeping the members in the order the value holds them (a parsed document's own).
template <>
struct Codec<OrderedValue> {
  static void Write(Writer& w, const OrderedValue& v);
  static Result<void> Read(const OrderedValue& v, OrderedValue& out);
  static void ReadNull(OrderedValue& out) { out = nullptr; }
  static bool IsEmpty(const OrderedValue& v) { return v.is_null(); }
};

// RFC 3339 with the shortest fraction of a second, in the time's own offset. Never empty.
template <>
struct Codec<Time> {
  static void Write(Writer& w, const Time& v);
  static Result<void> Read(const OrderedValue& v, Time& out);
};

template <Record T>
struct Codec<T> {
  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, v, f), ...); }, Fields<T>::value);
    w.EndObject();
  }

  static Result<void> Read(const OrderedValue& v, T& out) {
    if (!v.is_object()) return Fail(detail::TypeError(v, "object"));
    for (const auto& [key, member] : v.items()) {
      Result<void> r;
      // Reads the member into the first field, in declared order, whose name `matches`.
      auto read_first = [&](auto matches) {
        return std::apply(
            [&](const auto&... f) {
              return ((matches(f.name) && (r = ReadValue(member, out.*(f.member)), true)) || ...);
            },
            Fields<T>::value);
      };
      // An exact name wins over a case-insensitive one.
      if (!read_first([&](std::string_view name) { return name == key; })) {
        read_first([&](std::string_view name) { return detail::EqualFoldASCII(name, key); });
      }
      if (!r) return Fail(detail::InMember(r.error(), key));
    }
    return {};
  }

 private:
  template <typename F>
  static void WriteField(Writer& w, const T& v, const F& f) {
    const auto& m = v.*(f.member);
    if ((f.flags & kOmitEmpty) && IsEmpty(m)) return;
    w.Key(f.name);
    WriteValue(w, m);
  }
};

// ---- Entry points ----

template <typename T>
Result<std::string> Write(const T& v, Style style = Style::kCompact) {
  Writer w(style);
  WriteValue(w, v);
  return std::move(w).Finish();
}

// Lays the document over what `out` holds. On failure `out` may be partly changed.
template <typename T>
Result<void> ReadInto(std::string_view text, T& out) {
  auto v = ParseOrdered(text);
  if (!v) return Fail(v.error());
  if (auto r = ReadValue(*v, out); !r) return Fail(detail::AtTop(r.error()));
  return {};
}

// The same over a parsed value. A nlohmann::json has lost the document order of its members, so
// of two members that name one field the one later in byte order of their names wins.
template <detail::JsonValue J, typename T>
Result<void> ReadInto(const J& v, T& out) {
  Result<void> r;
  if constexpr (std::same_as<J, OrderedValue>) {
    r = ReadValue(v, out);
  } else {
    r = ReadValue(OrderedValue(v), out);
  }
  if (!r) return Fail(detail::AtTop(r.error()));
  return {};
}

template <typename T>
Result<T> Read(std::string_view text) {
  T out{};
  if (auto r = ReadInto(text, out); !r) return Fail(r.error());
  return out;
}

}  // namespace base::json
