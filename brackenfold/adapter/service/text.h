#pragma once
// A text that names one kind of fact a device adapter reports (a phase mode, a grid type, a meter
// value). The texts are the adapters' own; the type only carries them, so that a phase mode is
// not mistaken for a grid type. Travels in JSON as a plain string. A value type.
#include <compare>
#include <string>
#include <utility>

#include "base/json.h"

namespace brackenfold::adapter::service {

template <typename Tag>
class Text {
 public:
  Text() = default;
  explicit Text(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  friend auto operator<=>(const Text&, const Text&) = default;

 private:
  std::string text_;
};

}  // namespace brackenfold::adapter::service

template <typename Tag>
struct base::json::Codec<brackenfold::adapter::service::Text<Tag>> {
  using T = brackenfold::adapter::service::Text<Tag>;
  static void Write(Writer& w, const T& v) { w.String(v.String()); }
  static Result<void> Read(const OrderedValue& v, T& out) {
    std::string text;
    if (auto r = Codec<std::string>::Read(v, text); !r) return r;
    out = T(std::move(text));
    return {};
  }
  static bool IsEmpty(const T& v) { return v.String().empty(); }
};
