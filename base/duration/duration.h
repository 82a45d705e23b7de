#pragma once
// Duration text, the one codec of the whole system, and the JSON form of a base::Duration that
// uses it.
//
//   auto d = ParseDuration("1m30s");        // 90 s
//   FormatDuration(*d);                     // "1m30s"
//   struct Timing { base::Duration every; };  // a record member, written as "1m30s"
//
// Stateless; any thread.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace base {

// Duration text, the one codec of the whole system. Written: zero as 0s; below one second in the
// largest of ms, µs, ns that is at least 1, with at most six, three, zero fraction digits (1.5ms,
// 250µs, 800ns); from one second on as seconds with up to nine fraction digits, behind whole
// minutes and hours once those are non-zero (45s, 1m30s, 1h0m0s, 26h3m0.5s); "-" in front when
// negative. No trailing zeros in a fraction.
std::string FormatDuration(Duration d);
// Read: an optional "-" or "+", then one or more numbers, each with an optional fraction ("1.5",
// ".5" and "1." all count) and one of the units h, m, s, ms, us, µs (U+00B5 or U+03BC), ns; or
// "0" alone (signed or not). Fails (kind invalid, the text quoted in the error) on an empty text,
// a number without unit, an unknown unit, and a value beyond the range of Duration. Fraction
// digits finer than a nanosecond are dropped, not rounded.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace base

namespace base::json {

// A record member of type Duration reads and writes its duration text; zero counts as empty.
template <>
struct Codec<Duration> {
  static void Write(Writer& w, const Duration& v);
  static Result<void> Read(const OrderedValue& v, Duration& out);
  static bool IsEmpty(const Duration& v) { return v.count() == 0; }
};

}  // namespace base::json
