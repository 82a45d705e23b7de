/*
 * Turns TREL envelopes into JSON and back. Decoding first collects raw views of the known
 * top-level members, then converts "val" by the text in "val_t" and hands "props", "storage" and
 * "tags" to the JSON reader when the quick path does not apply. A value that does not convert
 * leaves a zero value of the right kind plus DecodeError, which the typed getters return instead.
 * Building goes through NewMessage, which stamps time and uid and copies the request's uid. The
 * one piece of shared mutable state is the creation clock pointer, an atomic.
 */
#include "trelkit/message.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/clock.h"
#include "base/peer_text.h"
#include "base/random.h"
#include "trelkit/json_scanner.h"

namespace trelkit {
namespace {

// Null: the operating system's.
std::atomic<const base::Clock*> g_creationClock{nullptr};

using base::Error;
using base::ErrorKind;

// Merges several lambdas into one callable for std::visit: the using-declaration puts their call
// operators into a single overload set, so a lambda for a specific type wins over a generic one.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} be written from lambdas directly, whose closure types cannot be spelled out
// as template arguments.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Marks an error as bad input, the kind given to value and property texts that do not convert.
Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalid); }

// An optional minus sign (and a plus sign when allowed) and decimal digits, within 64 bits.
std::optional<std::int64_t> ParseInteger(std::string_view text, bool allow_plus) {
  // from_chars accepts no plus sign, so one is dropped here. "+5" becomes "5", while "+-5" keeps
  // its plus and is refused below instead of reading as -5.
  if (allow_plus && text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "21.5" stops at the point and gives nullopt, as does a number
  // beyond 64 bits.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// A finite decimal number: optional sign, digits, point and exponent.
std::optional<double> ParseDecimal(std::string_view text) {
  // As in ParseInteger, "+-1" keeps its plus, and the next check then refuses it.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  // from_chars also reads "inf" and "nan"; demanding a digit, point or minus first keeps them out.
  // "-inf" passes here and is stopped by the isfinite check.
  if (text.empty() || (text[0] != '-' && text[0] != '.' && (text[0] < '0' || text[0] > '9')))
    return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Tested before the range error, so that trailing text is refused even when the number before it
  // is out of range.
  if (p != text.data() + text.size()) return std::nullopt;
  // from_chars leaves v unchanged when out of range, so strtod decides: "1e-400" becomes 0 and is
  // kept, "1e400" becomes infinity and is refused below. The copy gives strtod the terminating
  // null that a string_view lacks.
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as the nearest representable value; too large has no value.
    v = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// ---- Decoding ----

enum Slot {
  kType,
  kServ,
  kValT,
  kVal,
  kTags,
  kProps,
  kStorage,
  kVer,
  kCorid,
  kRespTo,
  kSrc,
  kCtime,
  kUid,
  kTopic,
  kSlots
};
// Indexed by Slot, so the order here must match the enum exactly. A new member needs an entry in
// both, at the same position and before kSlots, which serves as the count.
constexpr std::array<std::string_view, kSlots> kKeys = {
    "type", "serv",  "val_t",   "val", "tags",  "props", "storage",
    "ver",  "corid", "resp_to", "src", "ctime", "uid",   "topic"};

// The raw JSON text of each known member, nullopt when the body did not have it. These are views,
// not copies, so the body must stay alive until the last slot has been read.
struct Slots {
  std::array<std::optional<std::string_view>, kSlots> raw;
  bool complete = false;  // the body is one JSON object, read to its closing brace

  const std::optional<std::string_view>& operator[](int slot) const { return raw[slot]; }
};

// Walks the top level once and sorts the members into their slots. Nothing is converted yet, which
// lets NewMessageFromBytes read "val_t" before "val" whatever their order in the body.
Slots FindMembers(std::string_view body) {
  Slots slots;
  std::string decoded;
  // A body that stops being JSON part-way keeps the members found before that point.
  slots.complete = EachMemberOfWhole(body, [&](std::string_view raw_key, std::string_view value) {
    std::string_view key = Literal(raw_key);
    // A key may be spelled with escapes and still name a known member, so it is decoded before the
    // comparison. Keys without a backslash, the usual case, skip that allocation.
    if (key.find('\\') != std::string_view::npos) {
      auto k = Unescape(raw_key);
      // A key that cannot be unescaped matches no slot; the member is passed over and the walk
      // goes on.
      if (!k) return true;
      decoded = std::move(*k);
      key = decoded;
    }
    for (int i = 0; i < kSlots; ++i) {
      if (key == kKeys[i]) {
        if (!slots.raw[i]) slots.raw[i] = value;  // the first occurrence counts
        break;
      }
    }
    return true;
  });
  return slots;
}

// Gives the empty string alike for a missing member, one that is not a text and one with a bad
// escape. Where the difference matters, the caller has to look at the slot itself, as
// NewMessageFromBytes does for "type", "serv" and "val_t".
std::string TextMember(const Slots& slots, Slot slot) {
  if (!slots[slot] || !IsText(*slots[slot])) return {};
  auto t = Unescape(*slots[slot]);
  return t ? std::move(*t) : std::string();
}

// Used when the value as a whole is absent or of the wrong kind; ElementNotA is for a single
// element inside it.
Error NotA(std::string_view what) {
  return Invalid(fmt::format("trelkit: member \"val\" is missing or not {}", what));
}

// `where` names the element: its key in a map, its index in a list.
Error ElementNotA(std::string_view where, std::string_view literal, std::string_view what) {
  return Invalid(fmt::format("trelkit: value {} {} in \"val\" is not {}", QuotePeerText(literal),
                             where, what));
}

// One element of a map or list value, converted from its literal text; the error says why it
// read as the zero value.
template <typename T>
std::pair<T, std::optional<Error>> Convert(std::string_view raw, const auto& key) {
  // Numbers and bools are parsed from Literal(raw), whereas the scalar branches of
  // NewMessageFromBytes parse the raw member text.
  std::string_view lit = Literal(raw);
  if constexpr (std::is_same_v<T, std::string>) {
    // An element of a string map or list that is not a text is kept as its JSON spelling without
    // an error: 5 reads as "5" and true as "true".
    if (!IsText(raw)) return {std::string(raw), std::nullopt};
    auto t = Unescape(raw);
    if (!t) return {std::string(), t.error()};
    return {std::move(*t), std::nullopt};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (auto v = ParseInteger(lit, false)) return {*v, std::nullopt};
    // key is a callable, so the text naming the element is formatted only when there is an error
    // to report.
    return {0, ElementNotA(key(), lit, "an integer")};
  } else if constexpr (std::is_same_v<T, double>) {
    if (auto v = ParseDecimal(lit)) return {*v, std::nullopt};
    return {0.0, ElementNotA(key(), lit, "a number")};
  } else {
    if (lit == "true") return {true, std::nullopt};
    if (lit == "false") return {false, std::nullopt};
    return {false, ElementNotA(key(), lit, "a bool")};
  }
}

// Reports failure in two ways. No object, broken JSON or a bad key fails the result; an element
// that does not convert is stored as zero and noted in `error`, and reading continues.
template <typename T>
base::Result<std::map<std::string, T>> ReadMap(std::optional<std::string_view> raw,
                                               std::optional<Error>& error) {
  // front() needs a non-empty view, so a slot must never hold an empty one.
  if (!raw || raw->front() != '{') return base::Fail(NotA("an object"));
  std::map<std::string, T> out;
  std::optional<Error> bad_key;
  bool ok = EachMember(*raw, [&](std::string_view raw_key, std::string_view value) {
    auto key = Unescape(raw_key);
    if (!key) {
      // Stopping the walk also makes it look incomplete, so the reason is kept here and tested
      // before `ok` below; otherwise the key's own error would be lost behind the general one.
      bad_key = key.error();
      return false;
    }
    auto [v, e] = Convert<T>(value, [&] { return fmt::format("of \"{}\"", QuotePeerText(*key)); });
    // Within a map the last of several equal keys wins, unlike top-level members, where the first
    // does. The key is moved only now because the error text above still needs it.
    out.insert_or_assign(std::move(*key), std::move(v));
    // The first member that does not convert is the one the getters report: a value the
    // sender never gave must not pass for one.
    if (e && !error) error = std::move(e);
    return true;
  });
  if (bad_key) return base::Fail(*bad_key);
  if (!ok) return base::Fail(NotA("an object"));
  return out;
}

// The list counterpart of ReadMap, with the same split between a failed result and a noted element
// error.
template <typename T>
base::Result<std::vector<T>> ReadArray(std::optional<std::string_view> raw,
                                       std::optional<Error>& error) {
  if (!raw || raw->front() != '[') return base::Fail(NotA("an array"));
  std::vector<T> out;
  bool ok = EachElement(*raw, [&](std::string_view value) {
    // out.size() is the index of the element being converted, since it is appended only
    // afterwards. For [1,"x",3] read as integers the error says "at index 1", and the list holds
    // 1, 0, 3.
    auto [v, e] = Convert<T>(value, [&] { return fmt::format("at index {}", out.size()); });
    out.push_back(std::move(v));
    if (e && !error) error = std::move(e);
  });
  if (!ok) return base::Fail(NotA("an array"));
  return out;
}

// "props", "storage" and "tags" go through the JSON reader, which decides what fits.
template <typename T>
base::Result<std::optional<T>> ReadWithReader(std::optional<std::string_view> raw) {
  // A missing member and an explicit null both mean absent, which is a success.
  if (!raw || *raw == "null") return std::optional<T>();
  T out{};
  if (auto r = base::json::ReadInto(*raw, out); !r) return base::Fail(r.error());
  return std::optional<T>(std::move(out));
}

// The "props" of nearly every report, an object of a few short texts ({"unit":"W"}), read
// without the JSON reader's tree, which cost more than the rest of the decoding. Only texts of
// printable ASCII without escapes are read here, where the reader gives the same map; anything
// else gives nullopt and goes to the reader.
std::optional<Props::Map> ReadPlainTexts(std::string_view raw) {
  // The cursor shared by the two lambdas below. Each leaves it just past what it read.
  std::size_t at = 0;
  const auto skipSpace = [&] {
    while (at < raw.size() &&
           (raw[at] == ' ' || raw[at] == '\t' || raw[at] == '\n' || raw[at] == '\r'))
      ++at;
  };
  // Reads one quoted text and returns it without its quotes. Any byte outside 0x20 to 0x7e, or a
  // backslash, gives up on the whole fast path, because such texts need the reader's decoding or
  // checking.
  const auto text = [&]() -> std::optional<std::string_view> {
    if (at >= raw.size() || raw[at] != '"') return std::nullopt;
    const std::size_t from = ++at;
    for (; at < raw.size() && raw[at] != '"'; ++at) {
      const auto c = static_cast<unsigned char>(raw[at]);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    if (at >= raw.size()) return std::nullopt;
    // The post-increment steps over the closing quote without counting it. In {"unit":"W"} the key
    // starts at 2 and the quote is at 6, so the length is 4 and the cursor ends at 7, on the
    // colon.
    return raw.substr(from, at++ - from);
  };
  Props::Map out;
  skipSpace();
  // A null or any other non-object stops here and is left to the reader.
  if (at >= raw.size() || raw[at++] != '{') return std::nullopt;
  skipSpace();
  if (at < raw.size() && raw[at] == '}') {
    ++at;
  } else {
    for (;;) {
      skipSpace();
      auto key = text();
      skipSpace();
      if (!key || at >= raw.size() || raw[at++] != ':') return std::nullopt;
      skipSpace();
      auto value = text();
      if (!value) return std::nullopt;
      // A repeated key keeps its last value.
      out.insert_or_assign(std::string(*key), std::string(*value));
      skipSpace();
      if (at < raw.size() && raw[at] == ',') {
        ++at;
        // The next round demands another key, so a trailing comma ends in nullopt and the reader
        // gives the verdict.
        continue;
      }
      if (at >= raw.size() || raw[at++] != '}') return std::nullopt;
      break;
    }
  }
  skipSpace();
  // Only blanks may follow the closing brace; leftover text means this was not one plain object.
  if (at != raw.size()) return std::nullopt;
  return out;
}

// A nullopt from the quick path is no error, only "not handled here". An empty object comes back
// as a present, empty map, which keeps {} distinct from null when the message is written again.
base::Result<std::optional<Props::Map>> ReadProps(std::optional<std::string_view> raw) {
  if (raw)
    if (auto plain = ReadPlainTexts(*raw)) return std::optional<Props::Map>(std::move(*plain));
  return ReadWithReader<Props::Map>(raw);
}

// ---- Writing ----

void WriteValue(base::json::Writer& w, const TrelMessage& m) {
  std::visit(Overloaded{
                 [&](std::monostate) {
                   // Decoding an "object" leaves Value at monostate and the JSON in ValueObj. Once
                   // SetValue puts in another kind of value, that value is what gets written.
                   if (m.ValueType == "object" && !m.ValueObj.empty()) {
                     w.Raw(m.ValueObj);  // a received object sent on as it came
                   } else {
                     w.Null();
                   }
                 },
                 [&](const ObjectValue& o) {
                   if (o.json) {
                     w.Raw(*o.json);
                   } else {
                     // The failure is recorded in the writer and surfaces from Finish; the null
                     // merely fills the place after the "val" key.
                     w.Fail(o.json.error());
                     w.Null();
                   }
                 },
                 [&](const auto& v) { base::json::WriteValue(w, v); },
             },
             m.Value);
}

// ---- Getters ----

template <typename T>
std::string Plain(const T& v) {
  // Chosen at compile time: bools are spelled out, doubles use the JSON number format, and what
  // remains, the integers, goes to fmt.
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    return base::json::FormatNumber(v);
  } else {
    return fmt::format("{}", v);
  }
}

// The held value in plain text, as the wrong-type error shows it.
std::string Describe(const AnyValue& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) -> std::string { return "<nil>"; },
          [](const ObjectValue& o) -> std::string { return o.json ? *o.json : "<nil>"; },
          []<typename K, typename V>(const std::map<K, V>& m) -> std::string {
            std::string out = "map[";
            for (const auto& [k, v] : m) {
              // "map[" is four characters long, so a greater length means an entry has already
              // been written. Two entries give map[a:1 b:2].
              if (out.size() > 4) out += ' ';
              out += k + ":" + Plain(v);
            }
            return out + "]";
          },
          []<typename V>(const std::vector<V>& a) -> std::string {
            std::string out = "[";
            // Naming V keeps the elements of a BoolArray plain bools for Plain, even where the
            // library's vector<bool> hands out proxies.
            for (const V& v : a) {
              if (out.size() > 1) out += ' ';
              out += Plain(v);
            }
            return out + "]";
          },
          [](const auto& v) -> std::string { return Plain(v); },
      },
      value);
}

// Shared body of the typed getters. T must be exactly the alternative held in the variant;
// type_name serves only the error text.
template <typename T>
base::Result<T> Get(const TrelMessage& m, std::string_view type_name) {
  const T* v = std::get_if<T>(&m.Value);
  if (v == nullptr) {
    return base::Fail(Invalid(fmt::format("wrong value type. expected {}, got {}", type_name,
                                          QuotePeerText(Describe(m.Value)))));
  }
  // Checked after the kind, so asking for the wrong kind reports that even when decoding failed
  // too. With the right kind, the zero placeholder is never returned as if it had been sent.
  if (m.DecodeError) return base::Fail(*m.DecodeError);
  return *v;
}

// Name and text may both come from a peer, so both are quoted and cut to a bounded length.
Error PropertyError(std::string_view name, std::string_view expected, std::string_view text) {
  return Invalid(fmt::format("property {} has wrong value type, expected {}, got {}",
                             QuotePeerText(name), expected, QuotePeerText(text)));
}

// ---- Times ----

constexpr std::array<base::CivilLayout, 4> kLayouts = {
    base::CivilLayout{"T", false, true}, base::CivilLayout{"T", false, false},
    base::CivilLayout{" ", true, false}, base::CivilLayout{" ", true, true}};

}  // namespace

// ---- Props ----

const Props::Map& Props::Values() const {
  // Gives the absent case something to refer to for the life of the program. When properties are
  // present, the reference points into this object and ends with it.
  static const Map kEmpty;
  return values_ ? *values_ : kEmpty;
}

Props& Props::Set(std::string name, std::string value) {
  // Setting the first property is what turns absent properties into present ones. An existing name
  // is overwritten.
  if (!values_) values_.emplace();
  (*values_)[std::move(name)] = std::move(value);
  return *this;
}

std::optional<std::string> Props::GetStringValue(std::string_view name) const {
  if (!values_) return std::nullopt;
  // The map compares std::string keys only, so the view has to be copied for the lookup.
  auto it = values_->find(std::string(name));
  if (it == values_->end()) return std::nullopt;
  return it->second;
}

base::Result<std::optional<std::int64_t>> Props::GetIntValue(std::string_view name) const {
  auto text = GetStringValue(name);
  if (!text) return std::optional<std::int64_t>();
  // A plus sign is allowed here, unlike in an integer "val": "+5" reads as 5.
  auto v = ParseInteger(*text, true);
  if (!v) return base::Fail(PropertyError(name, "int", *text));
  return v;
}

base::Result<std::optional<double>> Props::GetFloatValue(std::string_view name) const {
  auto text = GetStringValue(name);
  if (!text) return std::optional<double>();
  std::string_view t = *text;
  double sign = 1;
  // The sign is taken off only to recognise the words, as in "-Inf". Ordinary numbers are parsed
  // below from the full text, sign included.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    sign = t[0] == '-' ? -1 : 1;
    t.remove_prefix(1);
  }
  using base::json::detail::EqualFoldASCII;
  // These words must be handled before ParseDecimal, which accepts finite numbers only.
  if (EqualFoldASCII(t, "inf") || EqualFoldASCII(t, "infinity")) {
    return std::optional<double>(sign * std::numeric_limits<double>::infinity());
  }
  if (EqualFoldASCII(t, "nan")) return std::optional<double>(std::nan(""));
  auto v = ParseDecimal(*text);
  if (!v) return base::Fail(PropertyError(name, "float", *text));
  return v;
}

base::Result<std::optional<bool>> Props::GetBoolValue(std::string_view name) const {
  auto text = GetStringValue(name);
  if (!text) return std::optional<bool>();
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*text == t) return std::optional<bool>(true);
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*text == f) return std::optional<bool>(false);
  }
  return base::Fail(PropertyError(name, "bool", *text));
}

base::Result<std::optional<base::Time>> Props::GetTimestampValue(std::string_view name) const {
  auto text = GetStringValue(name);
  if (!text) return std::optional<base::Time>();
  base::Time t = ParseTime(*text);
  // ParseTime signals failure with the zero time, so a text that really states that instant cannot
  // be told apart and is refused as well.
  if (t.IsZero()) return base::Fail(PropertyError(name, "RFC3339 timestamp", *text));
  return std::optional<base::Time>(t);
}

// ---- TrelMessage ----

base::Result<std::string> TrelMessage::SerializeToJson() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  w.Key("serv");
  w.String(Service);
  w.Key("val_t");
  w.String(ValueType);
  w.Key("val");
  WriteValue(w, *this);
  w.Key("tags");
  // Absent tags are written as null and an empty list as a list, so the two stay distinct. "props"
  // below follows the same rule.
  if (Tags) {
    base::json::WriteValue(w, *Tags);
  } else {
    w.Null();
  }
  w.Key("props");
  if (Properties.IsAbsent()) {
    w.Null();
  } else {
    base::json::WriteValue(w, Properties.Values());
  }
  if (Storage) {
    w.Key("storage");
    base::json::WriteValue(w, *Storage);
  }
  w.Key("ver");
  w.String(Version);
  w.Key("corid");
  w.String(CorrelationID);
  if (!ResponseToTopic.empty()) {
    w.Key("resp_to");
    w.String(ResponseToTopic);
  }
  if (!Source.empty()) {
    w.Key("src");
    w.String(Source);
  }
  w.Key("ctime");
  w.String(CreationTime);
  w.Key("uid");
  w.String(UID);
  if (!Topic.empty()) {
    w.Key("topic");
    w.String(Topic);
  }
  w.EndObject();
  // Finish consumes the writer and returns either the text or the failure recorded on the way,
  // such as the one WriteValue reports for an object.
  return std::move(w).Finish();
}

void TrelMessage::SetValue(AnyValue value, std::string value_type) {
  Value = std::move(value);
  ValueType = std::move(value_type);
  // Without this, the typed getters would go on returning the old decoding error for the new
  // value.
  DecodeError.reset();
}

TrelMessage& TrelMessage::WithProperty(std::string name, std::string value) {
  Properties.Set(std::move(name), std::move(value));
  return *this;
}

TrelMessage& TrelMessage::WithTag(std::string tag) {
  // The first tag makes the list present. Later ones are appended in order, and duplicates stay.
  if (!Tags) Tags.emplace();
  Tags->push_back(std::move(tag));
  return *this;
}

TrelMessage& TrelMessage::WithStorageStrategy(StorageStrategy strategy, std::string sub_value) {
  // Replaces strategy and sub-value together. The type is qualified because the member Storage
  // hides its name inside the class.
  Storage = trelkit::Storage{std::move(strategy), std::move(sub_value)};
  return *this;
}

base::Time TrelMessage::GetCreationTime() const { return ParseTime(CreationTime); }

base::Result<std::string> TrelMessage::GetStringValue() const {
  return Get<std::string>(*this, "string");
}
base::Result<std::int64_t> TrelMessage::GetIntValue() const {
  return Get<std::int64_t>(*this, "int64");
}
base::Result<double> TrelMessage::GetFloatValue() const { return Get<double>(*this, "float64"); }
base::Result<bool> TrelMessage::GetBoolValue() const { return Get<bool>(*this, "bool"); }
base::Result<StrArray> TrelMessage::GetStrArrayValue() const {
  return Get<StrArray>(*this, "[]string");
}
base::Result<IntArray> TrelMessage::GetIntArrayValue() const {
  return Get<IntArray>(*this, "[]int64]");
}
base::Result<FloatArray> TrelMessage::GetFloatArrayValue() const {
  return Get<FloatArray>(*this, "[]float64");
}
base::Result<BoolArray> TrelMessage::GetBoolArrayValue() const {
  return Get<BoolArray>(*this, "[]bool");
}
base::Result<StrMap> TrelMessage::GetStrMapValue() const {
  return Get<StrMap>(*this, "map[string]string");
}
base::Result<IntMap> TrelMessage::GetIntMapValue() const {
  return Get<IntMap>(*this, "map[string]int64");
}
base::Result<FloatMap> TrelMessage::GetFloatMapValue() const {
  return Get<FloatMap>(*this, "map[string]float64");
}
base::Result<BoolMap> TrelMessage::GetBoolMapValue() const {
  return Get<BoolMap>(*this, "map[string]bool");
}

// ---- Construction ----

std::string QuotePeerText(std::string_view text) { return base::QuotePeerText(text); }

// Works on the civil fields in the offset that `t` carries; nothing is converted to UTC.
std::string FormatCreationTime(const base::Time& t) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.Year(), t.Month(),
                                t.Day(), t.Hour(), t.Minute(), t.Second());
  // Less than a full millisecond counts as no fraction: 999999 ns gives 0. The test also ensures a
  // non-zero digit for the trimming below, without which a bare point would be left.
  if (int ms = t.Nanosecond() / 1'000'000; ms > 0) {  // cut, not rounded
    std::string frac = fmt::format("{:03d}", ms);
    // 250 ms is "250" and becomes "25"; 7 ms is "007" and stays, since only trailing zeros go.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  int offset = t.Offset();
  if (offset == 0) {
    out += 'Z';
  } else {
    // The absolute value is taken first so that the sign is printed once. An offset of -12600
    // seconds gives 210 minutes, hence -03:30.
    int minutes = std::abs(offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

void SetCreationClock(const base::Clock* clock) {
  // Pairs with the acquire load in NewMessage: a thread that sees the pointer also sees the clock
  // fully constructed. Ownership stays with the caller.
  g_creationClock.store(clock, std::memory_order_release);
}

// Does not check that value_type names the kind held in value; the caller must pass a matching
// pair, as the typed variants below do. The request is only read during the call, and the pointer
// is not kept.
std::shared_ptr<TrelMessage> NewMessage(std::string type, std::string service,
                                        std::string value_type, AnyValue value, Props props,
                                        std::optional<Tags> tags, const TrelMessage* request) {
  auto m = std::make_shared<TrelMessage>();
  m->Type = std::move(type);
  m->Service = std::move(service);
  m->ValueType = std::move(value_type);
  m->Value = std::move(value);
  m->Properties = std::move(props);
  m->Tags = std::move(tags);
  m->Version = "1";
  // The environment's wall clock, handed over once, not a clock a test hands a component.
  const base::Clock* clock = g_creationClock.load(std::memory_order_acquire);
  // check-time: a message made before main hands over the environment
  m->CreationTime = FormatCreationTime(clock ? clock->Now() : base::SystemClock::Instance().Now());
  m->UID = base::NewUUID();
  // Ties a reply to its request. Without one CorrelationID stays empty, and "corid" is still
  // written, as an empty text.
  if (request != nullptr) m->CorrelationID = request->UID;
  return m;
}

std::shared_ptr<TrelMessage> NewStringMessage(std::string type, std::string service,
                                              std::string value, Props props,
                                              std::optional<Tags> tags,
                                              const TrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "string", std::move(value),
                    std::move(props), std::move(tags), request);
}

// "int" is the wire name of the std::int64_t alternative, the same one NewMessageFromBytes decodes
// into and GetIntValue expects.
std::shared_ptr<TrelMessage> NewIntMessage(std::string type, std::string service,
                                           std::int64_t value, Props props,
                                           std::optional<Tags> tags, const TrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "int", value, std::move(props),
                    std::move(tags), request);
}

std::shared_ptr<TrelMessage> NewBoolMessage(std::string type, std::string service, bool value,
                                            Props props, std::optional<Tags> tags,
                                            const TrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "bool", value, std::move(props),
                    std::move(tags), request);
}

std::shared_ptr<TrelMessage> NewStrMapMessage(std::string type, std::string service, StrMap value,
                                              Props props, std::optional<Tags> tags,
                                              const TrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "str_map", std::move(value),
                    std::move(props), std::move(tags), request);
}

std::shared_ptr<TrelMessage> NewStrArrayMessage(std::string type, std::string service,
                                                StrArray value, Props props,
                                                std::optional<Tags> tags,
                                                const TrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "str_array", std::move(value),
                    std::move(props), std::move(tags), request);
}

// Writes "val" as null. On receipt "null" matches none of the value branches, so Value stays
// monostate and no DecodeError is set.
std::shared_ptr<TrelMessage> NewNullMessage(std::string type, std::string service, Props props,
                                            std::optional<Tags> tags, const TrelMessage* request) {
  return NewMessage(std::move(type), std::move(service), "null", std::monostate{}, std::move(props),
                    std::move(tags), request);
}

// Separates two grades of failure: a bad value still yields a message, with DecodeError set, while
// "props", "storage" or "tags" that do not fit yield an error and no message.
base::Result<std::shared_ptr<TrelMessage>> NewMessageFromBytes(std::string_view body) {
  Slots slots = FindMembers(body);
  auto m = std::make_shared<TrelMessage>();
  m->Type = TextMember(slots, kType);
  m->Service = TextMember(slots, kServ);
  m->ValueType = TextMember(slots, kValT);
  m->UID = TextMember(slots, kUid);
  m->CorrelationID = TextMember(slots, kCorid);
  m->CreationTime = TextMember(slots, kCtime);
  m->ResponseToTopic = TextMember(slots, kRespTo);
  m->Source = TextMember(slots, kSrc);
  m->Topic = TextMember(slots, kTopic);
  m->Version = TextMember(slots, kVer);
  m->Whole = slots.complete;
  // Looks at the slots rather than at Type and Service, because TextMember turns a missing or
  // non-text member into an empty string too.
  m->IsEnvelope = slots.complete && slots[kType] && IsText(*slots[kType]) && slots[kServ] &&
                  IsText(*slots[kServ]);

  // A reference, so assigning to it below sets the message's DecodeError.
  std::optional<Error>& error = m->DecodeError;
  // ValueType is then empty and matches no branch below, so this error stands and Value stays
  // monostate.
  if (!slots[kValT] || !IsText(*slots[kValT])) {
    error = Invalid("trelkit: member \"val_t\" is missing or not a text");
  }

  const std::string& vt = m->ValueType;
  const std::optional<std::string_view> val = slots[kVal];
  if (vt == "string" || vt == "bin") {
    // The placeholder is set before anything can fail: Value must hold the right kind for Get to
    // reach DecodeError rather than report a wrong type.
    m->Value = std::string();
    if (val && IsText(*val)) {
      if (auto t = Unescape(*val)) {
        m->Value = std::move(*t);
      } else {
        error = t.error();
      }
    } else {
      error = NotA("a text");
    }
  } else if (vt == "int") {
    // For 21.5 the parse fails, Value becomes the integer 0 and DecodeError explains why.
    auto v = val ? ParseInteger(*val, false) : std::nullopt;
    m->Value = v.value_or(0);
    if (!v) error = NotA("an integer");
  } else if (vt == "float") {
    auto v = val ? ParseDecimal(*val) : std::nullopt;
    m->Value = v.value_or(0.0);
    if (!v) error = NotA("a number");
  } else if (vt == "bool") {
    m->Value = val && *val == "true";
    if (!val || (*val != "true" && *val != "false")) error = NotA("a bool");
  } else if (vt == "object") {
    if (val) {
      // The JSON text is copied because `val` only views the body. It is not checked to be an
      // object here; GetObjectValue finds out when it reads it.
      m->ValueObj = std::string(*val);
    } else {
      error = Invalid("trelkit: member \"val\" is missing");
    }
  } else if (vt == "str_map" || vt == "int_map" || vt == "float_map" || vt == "bool_map") {
    // A "val" that is no object is the value's error, as for every other type, so that the
    // request still reaches its route and is answered with it.
    auto read = [&]<typename T>(std::type_identity<T>) {
      auto map = ReadMap<T>(val, error);
      m->Value = map ? std::move(*map) : std::map<std::string, T>();
      // A failure of the whole object replaces an element error that ReadMap may already have
      // noted before it broke off.
      if (!map) error = map.error();
    };
    if (vt == "str_map") read(std::type_identity<std::string>());
    if (vt == "int_map") read(std::type_identity<std::int64_t>());
    if (vt == "float_map") read(std::type_identity<double>());
    if (vt == "bool_map") read(std::type_identity<bool>());
  } else if (vt == "str_array" || vt == "int_array" || vt == "float_array" || vt == "bool_array") {
    auto read = [&]<typename T>(std::type_identity<T>) {
      auto list = ReadArray<T>(val, error);
      m->Value = list ? std::move(*list) : std::vector<T>();
      if (!list) error = list.error();
    };
    if (vt == "str_array") read(std::type_identity<std::string>());
    if (vt == "int_array") read(std::type_identity<std::int64_t>());
    if (vt == "float_array") read(std::type_identity<double>());
    if (vt == "bool_array") read(std::type_identity<bool>());
  }

  auto props = ReadProps(slots[kProps]);
  if (!props) return base::Fail(props.error());
  // Assigned only when present, so null or missing "props" stay absent instead of becoming an
  // empty map.
  if (*props) m->Properties = Props(std::move(**props));
  auto storage = ReadWithReader<trelkit::Storage>(slots[kStorage]);
  if (!storage) return base::Fail(storage.error());
  m->Storage = std::move(*storage);
  auto tags = ReadWithReader<trelkit::Tags>(slots[kTags]);
  if (!tags) return base::Fail(tags.error());
  m->Tags = std::move(*tags);
  return m;
}

base::Time ParseTime(std::string_view text) {
  // The first fit ends the search. A text that fits no layout falls through to the zero time,
  // which GetTimestampValue relies on to detect failure.
  for (const auto& layout : kLayouts) {
    if (auto t = base::ParseCivilTime(text, layout)) return *t;
  }
  return base::Time();
}

}  // namespace trelkit
