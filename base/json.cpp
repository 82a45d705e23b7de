/*
 * Parses JSON text into nlohmann values, writes JSON text, and reads parsed values into C++ types
 * with range checks. Parsing feeds nlohmann's SAX events to Builder, which puts each value
 * straight into the result tree. Writer appends to one string and keeps a count per open container
 * to place commas and indentation. Builder's error message becomes the Result of ParseAs, while
 * Writer holds its first error until Finish. The Codec functions at the end join the two sides,
 * with WriteParsed sending a parsed tree back through a Writer.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/peer_text.h"

namespace base::json {
namespace {

// Builds the tree from nlohmann's SAX events, stops at kMaxDepth and keeps the parser's message
// instead of throwing it. nlohmann's own builder looks every key of an ordered object up by a
// linear search, which makes one object of n members cost n² (a hostile message of a few MB
// would hold a thread for minutes); here each open object keeps an index of its keys, so
// building takes time linear in the text. A repeated key keeps the first one's place and takes
// the later value, as nlohmann's own builder does.
template <typename J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit Builder(J& root) : root_(root) {}

  bool null() { return Place(J(nullptr)) != nullptr; }
  bool boolean(bool v) { return Place(J(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return Place(J(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Place(J(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return Place(J(v)) != nullptr; }
  bool string(string_t& v) { return Place(J(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return Place(J::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    if (!Deeper()) return false;
    // Place runs before the push, so it still sees the parent as the open container. The pointer
    // it returns stays valid while this object is open, because the parent gets no further
    // elements or members until this one is closed and popped.
    open_.push_back(Open{Place(J::object()), {}});
    return true;
  }
  bool key(string_t& k) {
    Open& top = open_.back();
    if constexpr (std::same_as<J, OrderedValue>) {
      auto& members = top.value->template get_ref<typename J::object_t&>();
      // For {"a":1,"b":2,"a":3} the third key finds index 0, so slot_ points at the first member
      // again and its value becomes 3. try_emplace copies k, which leaves it free to be moved into
      // the member. slot_ is taken after emplace_back, since that may move the members.
      auto [at, added] = top.keys.try_emplace(k, members.size());
      if (added) members.emplace_back(std::move(k), nullptr);
      slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    } else {
      slot_ = &(*top.value)[std::move(k)];
    }
    return true;
  }
  bool end_object() {
    --depth_;
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!Deeper()) return false;
    open_.push_back(Open{Place(J::array()), {}});
    return true;
  }
  bool end_array() {
    --depth_;
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; the rest says what and where. The
    // token it quotes is outside text: a long one is cut.
    std::string_view what = ex.what();
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    error_ = fmt::format("json: {}", QuotePeerText(what));
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    J* value;
    std::unordered_map<std::string, std::size_t> keys;  // ordered objects: key -> member index
  };

  // Puts a new value where the document is: the root, the next element of the open array, or
  // the member whose key came last.
  J* Place(J v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *open_.back().value;
    if (top.is_array()) {
      auto& elements = top.template get_ref<typename J::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    // A nested object overwrites slot_ with its own keys. That does no harm: the outer member
    // already has its value, and the next outer key sets slot_ anew.
    return slot_;
  }
  bool Deeper() {
    // Arrays and objects count alike and scalars do not; exactly kMaxDepth levels are still
    // accepted. Returning false makes the parser stop.
    if (++depth_ <= kMaxDepth) return true;
    error_ = fmt::format("json: nested deeper than {} levels", kMaxDepth);
    return false;
  }

  J& root_;
  std::vector<Open> open_;
  J* slot_ = nullptr;
  int depth_ = 0;
  std::string error_;
};

template <typename J>
Result<J> ParseAs(std::string_view text) {
  J root;
  Builder<J> builder(root);
  // The parser returns false when it meets bad text or when a Builder method returns false. The
  // partly built root is then dropped.
  if (!J::sax_parse(text, &builder) || !builder.error().empty()) {
    return Fail(Error(builder.error().empty() ? "json: cannot parse" : builder.error(),
                      ErrorKind::kInvalid));
  }
  return root;
}

// Length of the valid UTF-8 sequence at s[i] (i < s.size(), s[i] >= 0x80), or 0 when the bytes
// there are not one: overlong forms, surrogates and code points above U+10FFFF are refused.
std::size_t ValidSequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = at(i);
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and
  // anything above 0xF4 would pass U+10FFFF, so none of them may lead a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
    // The second byte's range is narrowed for four lead bytes: after E0 a lower one would be
    // overlong, after ED a higher one would be a surrogate, after F0 a lower one would be
    // overlong, and after F4 a higher one would exceed U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned b = at(i + k);
    if (b < lo || b > hi) return 0;
    // The narrowed range holds for the second byte only. E2 80 A8 builds up as 0x2, 0x80, 0x2028.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) { return ParseAs<nlohmann::json>(text); }
Result<OrderedValue> ParseOrdered(std::string_view text) { return ParseAs<OrderedValue>(text); }

// ---- Writer ----

void Writer::BeforeValue() {
  // Key has already written the separator and counted the member, so the value after it adds
  // neither.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The count goes up even for the first item, which is how Close tells an empty container from a
  // filled one.
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::kIndented) {
    out_ += '\n';
    // The number of open containers is the depth, hence one tab for each.
    out_.append(counts_.size(), '\t');
  }
}

void Writer::Open(char c) {
  BeforeValue();
  out_ += c;
  // Pushed after BeforeValue, so that the new container counts as an item of its parent.
  counts_.push_back(0);
}

void Writer::Close(char c) {
  bool any = counts_.back() > 0;
  // Popping before indenting lines the closing bracket up with the line that opened it. An empty
  // container stays on one line as {} or []. A container must be open, as back() on an empty
  // vector is undefined.
  counts_.pop_back();
  if (any && style_ == Style::kIndented) {
    out_ += '\n';
    out_.append(counts_.size(), '\t');
  }
  out_ += c;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity. The null keeps a pending key paired with a value and the commas
    // right, while the stored error makes Finish fail.
    Fail(Error::Kind(ErrorKind::kInvalid, "json: unsupported value: {}", FormatNumber(v)));
    Null();
    return;
  }
  BeforeValue();
  out_ += FormatNumber(v);
}

void Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v);
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  if (style_ == Style::kIndented) out_ += ' ';
  afterKey_ = true;
}

void Writer::Raw(std::string_view json) {
  // The text goes in unchecked and is not re-indented, yet counts as one item, so it must be
  // exactly one complete JSON value for the output to stay valid.
  BeforeValue();
  out_ += json;
}

void Writer::Fail(Error e) {
  // Later errors are dropped, so Finish reports the first.
  if (!error_) error_ = std::move(e);
}

Result<std::string> Writer::Finish() && {
  // Qualified because Writer's own Fail hides the free function. Finish moves the error or the
  // text out, so the Writer is used up afterwards.
  if (error_) return base::Fail(std::move(*error_));
  return std::move(out_);
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0, i = 0;
  // Bytes that need no change are copied in runs: start marks the first byte not yet copied, and
  // each escape flushes up to i, then moves start past what it replaced.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = ValidSequence(s, i, cp);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += n;
    } else {
      i += n;
    }
  }
  flush();
  out += '"';
}

std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";  // also -0, as ECMAScript writes it
  // The shortest digits that read back to v, laid out as ECMAScript's Number::toString does.
  char buf[64];
  // For 1234.5 this gives "1.2345e+03", from which follow digits "12345", exp10 3 and n 4. The
  // sign is left out here and added to the result below.
  std::string_view sci(
      buf, std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr);
  auto e = sci.find('e');
  std::string digits(sci.substr(0, 1));
  if (e > 1) digits += sci.substr(2, e - 2);
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a plus is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;  // v = 0.digits * 10^n
  std::string out = v < 0 ? "-" : "";
  // Whole numbers get zeros appended: 1500 has digits "15", k 2 and n 4. 1e20 has n 21 and is
  // still written out in full; 1e21 has n 22 and gets an exponent.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n);
    out += '.';
    out += digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // 0.00015 has n -3, so three zeros go before "15". The limit lies between 1e-6, written as
    // 0.000001, and 1e-7, which keeps its exponent.
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{}", n - 1 < 0 ? '-' : '+', std::abs(n - 1));
  }
  return out;
}

// ---- Codecs ----

namespace detail {

std::string_view KindName(const OrderedValue& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error TypeError(const OrderedValue& v, std::string_view target) {
  return Error::Kind(ErrorKind::kInvalid, "cannot read {} into {}", KindName(v), target);
}

namespace {

std::string NumberText(const OrderedValue& v) {
  // nlohmann's is_number_integer is also true for unsigned values. Without the second test one
  // above the int64 range would print as negative.
  if (v.is_number_integer() && !v.is_number_unsigned())
    return fmt::format("{}", v.get<std::int64_t>());
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<std::uint64_t>());
  return FormatNumber(v.get<double>());
}

Error NumberError(const OrderedValue& v, std::string_view target) {
  return Error::Kind(ErrorKind::kInvalid, "cannot read number {} into {}", NumberText(v), target);
}

}  // namespace

Result<std::int64_t> ReadSigned(const OrderedValue& v, std::int64_t min, std::int64_t max,
                                std::string_view target) {
  if (!v.is_number()) return Fail(TypeError(v, target));
  // Unsigned comes first, since is_number_integer holds for it too; the parser stores non-negative
  // integers this way. Comparing as uint64 avoids a wrap for large values, but needs max to be
  // non-negative. min is not looked at here, so it must be at most 0.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return Fail(NumberError(v, target));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max) return Fail(NumberError(v, target));
    return i;
  }
  // 1.0 and 1e3 are refused although they are whole, because the parser stores them as floats. An
  // integer too large for 64 bits arrives as a float as well.
  return Fail(NumberError(v, target));  // a fraction or an exponent
}

Result<std::uint64_t> ReadUnsigned(const OrderedValue& v, std::uint64_t max,
                                   std::string_view target) {
  if (!v.is_number()) return Fail(TypeError(v, target));
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return Fail(NumberError(v, target));
    return u;
  }
  // Covers signed values that are not negative, which code can build even though the parser stores
  // such numbers as unsigned. Negative ones and floats fall through to the error.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    auto u = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (u > max) return Fail(NumberError(v, target));
    return u;
  }
  return Fail(NumberError(v, target));
}

Result<double> ReadDouble(const OrderedValue& v, double max, std::string_view target) {
  if (!v.is_number()) return Fail(TypeError(v, target));
  double d = v.get<double>();
  // Integers are accepted too, and above 2^53 may be rounded by the conversion. The bound is on
  // the magnitude, so it applies to both signs.
  if (!std::isfinite(d) || std::fabs(d) > max) return Fail(NumberError(v, target));
  return d;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Only A to Z are folded; bytes of multi-byte characters must match exactly.
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

Error InMember(Error cause, std::string_view member) {
  // Applied once per level as an error travels outwards, these wraps add up to the path of the
  // value that failed.
  return Error::Wrap(std::move(cause), "member \"{}\"", QuotePeerText(member));
}

Error InElement(Error cause, std::size_t index) {
  return Error::Wrap(std::move(cause), "element {}", index);
}

Error AtTop(Error cause) { return Error::Wrap(std::move(cause), "json"); }

}  // namespace detail

namespace {

// Both kinds of parsed value, members in the order the value holds them.
template <detail::JsonValue J>
void WriteParsed(Writer& w, const J& v) {
  using T = nlohmann::json::value_t;
  // Recurses once per nesting level. Builder's depth limit bounds that for parsed trees, but not
  // for values built in code.
  switch (v.type()) {
    case T::null:
      w.Null();
      break;
    case T::boolean:
      w.Bool(v.template get<bool>());
      break;
    case T::number_integer:
      w.Int(v.template get<std::int64_t>());
      break;
    case T::number_unsigned:
      w.Uint(v.template get<std::uint64_t>());
      break;
    case T::number_float:
      w.Double(v.template get<double>());
      break;
    case T::string:
      w.String(v.template get_ref<const std::string&>());
      break;
    case T::array:
      w.BeginArray();
      for (const auto& e : v) WriteParsed(w, e);
      w.EndArray();
      break;
    case T::object:
      w.BeginObject();
      for (const auto& [k, e] : v.items()) {
        w.Key(k);
        WriteParsed(w, e);
      }
      w.EndObject();
      break;
    default:
      w.Fail(Error::Kind(ErrorKind::kInvalid, "json: unsupported value"));
      // Other kinds, such as binary, have no JSON form; as in Double, the null keeps the structure
      // whole while the error decides the result.
      w.Null();
  }
}

}  // namespace

void Codec<nlohmann::json>::Write(Writer& w, const nlohmann::json& v) { WriteParsed(w, v); }

Result<void> Codec<nlohmann::json>::Read(const OrderedValue& v, nlohmann::json& out) {
  // The conversion loses the order of members, as nlohmann::json keeps them sorted by key.
  out = nlohmann::json(v);
  return {};
}

void Codec<OrderedValue>::Write(Writer& w, const OrderedValue& v) { WriteParsed(w, v); }

Result<void> Codec<OrderedValue>::Read(const OrderedValue& v, OrderedValue& out) {
  out = v;
  return {};
}

void Codec<Time>::Write(Writer& w, const Time& v) { w.String(v.FormatRFC3339Nano()); }

Result<void> Codec<Time>::Read(const OrderedValue& v, Time& out) {
  if (!v.is_string()) return Fail(detail::TypeError(v, "time"));
  auto t = Time::ParseRFC3339(v.get_ref<const std::string&>());
  // out is assigned only after a successful parse, so it keeps its old value on failure.
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

}  // namespace base::json
