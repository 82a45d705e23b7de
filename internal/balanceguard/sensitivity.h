#pragma once
// How close to the main fuse's rating the balance guard lets each phase run.
//
//   balanceguard::Sensitivity s("aggressive");
//   if (auto r = s.Validate(); !r) return r;       // the setting route refuses unknown names
//   double allowed = fuseLimit * s.Value();        // 0.95 of the rating
//
// The text is kept exactly as configured, also when it is not a known name: the file may say
// anything, and the guard must still run, at the balanced share.
//
// Plain value; thread-compatible.
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace loadwarden::balanceguard {

class Sensitivity {
 public:
  Sensitivity() = default;
  explicit Sensitivity(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }

  // Accepts exactly "conservative", "balanced" and "aggressive", in that letter case.
  base::Result<void> Validate() const;
  // The share of the fuse rating: 0.8, 0.9 or 0.95; 0.9 for any other text.
  double Value() const;

  friend bool operator==(const Sensitivity&, const Sensitivity&) = default;

 private:
  std::string text_;
};

}  // namespace loadwarden::balanceguard

// Written and read as its text.
template <>
struct base::json::Codec<loadwarden::balanceguard::Sensitivity> {
  using S = loadwarden::balanceguard::Sensitivity;
  static void Write(Writer& w, const S& v) { w.String(v.Text()); }
  static Result<void> Read(const OrderedValue& v, S& out) {
    std::string text;
    if (auto r = Codec<std::string>::Read(v, text); !r) return r;
    out = S(std::move(text));
    return {};
  }
  static bool IsEmpty(const S& v) { return v.Empty(); }
};
