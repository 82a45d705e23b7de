#pragma once
// A lenient scanner over raw JSON text, for received envelopes: bodies are read member by member
// without validating the whole document, and an "object" value travels on as the exact bytes it
// arrived in, so both need the raw extent of each value rather than a parsed tree.
//
//   bool complete = EachMember(body, [&](std::string_view raw_key, std::string_view raw_value) {
//     if (Literal(raw_key) == "type" && IsText(raw_value)) type = *Unescape(raw_value);
//     return true;                                   // false stops the walk
//   });
//
// Every walk is one pass over the text: time linear in its size, whatever the number of members
// or the depth. Views point into the caller's text, which must outlive them. No state; any
// thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace trelkit {

// The raw text of one value: a JSON text with its quotes, a whole object or array, or a run of
// literal characters. Nullopt when no value starts at the cursor.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view s) : s_(s) {}

  // Skips blanks and takes `c` when it is next.
  bool Take(char c);
  std::optional<std::string_view> Value();
  // Skips blanks; whether the text ends there.
  bool AtEnd();

 private:
  void SkipBlanks();
  bool SkipString();

  std::string_view s_;
  std::size_t i_ = 0;
};

// Whether a raw value is a JSON text.
inline bool IsText(std::string_view raw) { return !raw.empty() && raw.front() == '"'; }

// The literal text of a raw value: for a JSON text the characters between its quotes.
inline std::string_view Literal(std::string_view raw) {
  return IsText(raw) ? raw.substr(1, raw.size() - 2) : raw;
}

// The content of a raw JSON text with its escape sequences decoded; a lone surrogate becomes
// U+FFFD. Other bytes are kept as they are (the writer repairs what is not UTF-8).
base::Result<std::string> Unescape(std::string_view raw);

// Calls f(raw key, raw value) for each member of the object at the start of `text`, in document
// order, while f returns true. True when the object was read to its end (or f stopped the walk);
// false when the text stops being an object, after visiting the members before that point.
namespace detail {
template <typename F>
bool WalkMembers(JsonScanner& sc, F&& f) {
  if (!sc.Take('{')) return false;
  if (sc.Take('}')) return true;
  do {
    auto key = sc.Value();
    if (!key || !IsText(*key) || !sc.Take(':')) return false;
    auto value = sc.Value();
    if (!value) return false;
    if (!f(*key, *value)) return true;
  } while (sc.Take(','));
  return sc.Take('}');
}
}  // namespace detail

template <typename F>
bool EachMember(std::string_view text, F&& f) {
  JsonScanner sc(text);
  return detail::WalkMembers(sc, std::forward<F>(f));
}

// EachMember over a whole body: true only when the object was read to its end and nothing but
// blanks follows it, so that a body cut short anywhere, or one with more after it, is told apart
// from a whole one. A walk that f stops is not whole.
template <typename F>
bool EachMemberOfWhole(std::string_view text, F&& f) {
  JsonScanner sc(text);
  return detail::WalkMembers(sc, std::forward<F>(f)) && sc.AtEnd();
}

// Calls f(raw value) for each element of the array at the start of `text`; whether the array
// was read to its end.
template <typename F>
bool EachElement(std::string_view text, F&& f) {
  JsonScanner sc(text);
  if (!sc.Take('[')) return false;
  if (sc.Take(']')) return true;
  do {
    auto value = sc.Value();
    if (!value) return false;
    f(*value);
  } while (sc.Take(','));
  return sc.Take(']');
}

}  // namespace trelkit
