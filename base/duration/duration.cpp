/*
 * Turns durations into text such as "1h30m0s" and back, and carries the same text through JSON.
 * Formatting works on an unsigned magnitude with the sign put in front; parsing sums number and
 * unit pairs into an unsigned total and applies the sign last. Both can therefore handle the most
 * negative value, whose magnitude does not fit the signed type.
 */
#include "base/duration/duration.h"

#include <fmt/format.h>

#include <cstdint>

namespace base {

std::string FormatDuration(Duration d) {
  const bool neg = d.count() < 0;
  // Unsigned, so that the most negative value has a magnitude.
  std::uint64_t u =
      neg ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  if (u == 0) return "0s";

  // Appends u's whole part and at most `prec` fraction digits of u / 10^prec, no trailing zeros.
  auto fixed = [](std::string& out, std::uint64_t v, int prec) {
    std::uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    out += fmt::format("{}", v / scale);
    if (std::uint64_t frac = v % scale; frac != 0) {
      std::string digits = fmt::format("{:0{}d}", frac, prec);
      // Padding keeps leading zeros: 1050 ns has the fraction 50, written "050" and trimmed to
      // "05", giving 1.05. A nonzero fraction ensures a digit is left.
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.';
      out += digits;
    }
  };

  std::string out = neg ? "-" : "";
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u < 1'000) {
      fixed(out, u, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      fixed(out, u, 3);
      out += "\u00b5s";
    } else {
      fixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const std::uint64_t secs = u / kSecond;
  if (secs >= 3600) out += fmt::format("{}h", secs / 3600);
  // Tested against the total seconds, so a full hour still shows its zero minutes: "1h0m0s".
  if (secs >= 60) out += fmt::format("{}m", secs / 60 % 60);
  fixed(out, secs % 60 * kSecond + u % kSecond, 9);
  out += 's';
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&](std::string_view what) {
    return Fail(Error::Kind(ErrorKind::kInvalid, "{} {}", what, Quote(text)));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, and since the sign is already gone, "-0" and "+0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid("invalid duration");

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!is_digit(s.front()) && s.front() != '.') return invalid("invalid duration");
    // Whole part, exact.
    std::uint64_t whole = 0;
    bool any = false;
    for (; !s.empty() && is_digit(s.front()); s.remove_prefix(1)) {
      any = true;
      // Checked before multiplying, so `whole` stays within the limit and cannot wrap.
      if (whole > (kLimit - (s.front() - '0')) / 10) return invalid("invalid duration");
      whole = whole * 10 + (s.front() - '0');
    }
    // Fraction as digits / 10^scale; digits beyond 18 cannot change a nanosecond count.
    std::uint64_t frac = 0, scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      for (int n = 0; !s.empty() && is_digit(s.front()); s.remove_prefix(1), ++n) {
        any = true;
        // Further digits are consumed but dropped, which keeps `scale` at 10^18 or less, within 64
        // bits.
        if (n < 18) {
          frac = frac * 10 + (s.front() - '0');
          scale *= 10;
        }
      }
    }
    // Digits on either side of the point suffice: ".5s" and "1.s" pass, ".s" does not.
    if (!any) return invalid("invalid duration");

    // The unit runs up to the next digit or point, so "1h30m" splits into two pairs, while
    // "1h-30m" fails on the unknown unit "h-".
    std::size_t unit_len = 0;
    while (unit_len < s.size() && !is_digit(s[unit_len]) && s[unit_len] != '.') ++unit_len;
    if (unit_len == 0) return invalid("missing unit in duration");
    const std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    std::uint64_t unit;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs")
      unit = 1'000;
    else if (unit_text == "ms")
      unit = 1'000'000;
    else if (unit_text == "s")
      unit = 1'000'000'000;
    else if (unit_text == "m")
      unit = 60'000'000'000;
    else if (unit_text == "h")
      unit = 3'600'000'000'000;
    else {
      return Fail(Error::Kind(ErrorKind::kInvalid, "unknown unit {} in duration {}",
                              Quote(unit_text), Quote(text)));
    }

    // The products can exceed 64 bits. For "1.5h", 5 * 3.6e12 / 10 adds 1.8e12 ns to the whole
    // hour; any part of a nanosecond is cut off.
    const unsigned __int128 v = static_cast<unsigned __int128>(whole) * unit +
                                static_cast<unsigned __int128>(frac) * unit / scale;
    // `total` never exceeds the limit, so the subtraction cannot wrap, and a `v` that passes fits
    // 64 bits.
    if (v > kLimit - total) return invalid("invalid duration");
    total += static_cast<std::uint64_t>(v);
  }
  // A total of exactly 2^63 is allowed only here, where negation yields the most negative value.
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));
  if (total >= kLimit) return invalid("invalid duration");
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace base

namespace base::json {

void Codec<Duration>::Write(Writer& w, const Duration& v) { w.String(FormatDuration(v)); }

// `out` is written only after a successful parse, so a failure leaves it as it was.
Result<void> Codec<Duration>::Read(const OrderedValue& v, Duration& out) {
  if (!v.is_string()) return Fail(detail::TypeError(v, "duration"));
  auto d = ParseDuration(v.get_ref<const std::string&>());
  if (!d) return Fail(d.error());
  out = *d;
  return {};
}

}  // namespace base::json
