/*
 * Writes floating-point numbers in the form refusals use, and checks free text and durations.
 * Nothing is kept between calls; a validator from FreeText owns its copy of the setting name, so
 * it can outlive the caller's string.
 */
#include "brackenfold/config/validate.h"

#include <charconv>
#include <cmath>

namespace brackenfold::config {
namespace {

template <typename F>
std::string Shortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form tells the decimal exponent of the shortest digits, and is the answer
  // outside [1e-4, 1e6): "1.5e+06", "1e-05".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  std::string_view exp_text = text.substr(text.find('e') + 1);
  // from_chars accepts a minus sign but no plus: "+06" would fail to parse and leave the exponent
  // at 0, sending 1e6 down the fixed branch.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (v == 0 || (exponent >= -4 && exponent < 6)) {
    // This overwrites the buffer that text views, so text must not be read after it. 123456.5 has
    // exponent 5 and lands here; 1e6 has 6 and does not.
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return std::string(text);
}

}  // namespace

std::string FormatFloat(double v) { return Shortest(v); }
// Needs its own overload: widened to double, 0.1f would print as 0.10000000149011612.
std::string FormatFloat(float v) { return Shortest(v); }

Validator<std::string> FreeText(std::string setting) {
  return [setting = std::move(setting)](const std::string& v) -> base::Result<void> {
    constexpr std::size_t kMaxBytes = 256;
    // Counts bytes, not characters: 85 euro signs take 255 bytes and fit, 86 take 258 and are
    // refused.
    if (v.size() > kMaxBytes) {
      return base::Fail("config: {} must be at most {} bytes long, got {} bytes", setting,
                        kMaxBytes, v.size());
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto c = static_cast<unsigned char>(v[i]);
      // U+0080 to U+009F are written C2 80 to C2 9F.
      const bool c1 =
          c == 0xC2 && i + 1 < v.size() && (static_cast<unsigned char>(v[i + 1]) & 0xE0) == 0x80;
      if (c < 0x20 || c == 0x7F || c1) {
        return base::Fail("config: {} must not contain a control character", setting);
      }
    }
    return {};
  };
}

base::Result<void> NotNegative(const base::Duration& d) {
  if (d < base::Duration::zero()) return base::Fail("config: duration cannot be negative");
  return {};
}

base::Result<void> PositiveRetention(const base::Duration& d) {
  if (d <= base::Duration::zero()) return base::Fail("config: retention must be positive");
  return {};
}

}  // namespace brackenfold::config
