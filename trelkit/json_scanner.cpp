/*
 * Finds where raw JSON values begin and end by moving one cursor forward, and separately decodes
 * the escapes of a JSON text. The scanner's public methods share that cursor and skip blanks
 * first, so they must be called in document order; a failed read does not move it back. Values are
 * checked only for closed quotes and matching brackets, so what is inside them may still be
 * invalid JSON.
 */
#include "trelkit/json_scanner.h"

#include <charconv>

namespace trelkit {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

base::Error BadEscape() {
  return base::Error::Kind(base::ErrorKind::kInvalid, "trelkit: invalid escape in JSON text");
}

// Expects a code point up to 0x10FFFF that is no surrogate; the caller sees to both. For example,
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<char32_t> Hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + 4, v, 16);
  // from_chars stops quietly at the first character that is not a hex digit, so "12G4" would pass
  // as 0x12 without the check on p.
  if (ec != std::errc() || p != s.data() + at + 4) return std::nullopt;
  return static_cast<char32_t>(v);
}

}  // namespace

bool JsonScanner::Take(char c) {
  SkipBlanks();
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

std::optional<std::string_view> JsonScanner::Value() {
  SkipBlanks();
  if (i_ >= s_.size()) return std::nullopt;
  std::size_t start = i_;
  char c = s_[i_];
  if (c == '"') {
    if (!SkipString()) return std::nullopt;
  } else if (c == '{' || c == '[') {
    std::string open;  // a stack of brackets; no recursion, whatever the depth
    while (i_ < s_.size()) {
      char d = s_[i_];
      if (d == '"') {
        if (!SkipString()) return std::nullopt;
        continue;
      }
      ++i_;
      if (d == '{' || d == '[') {
        open.push_back(d);
      } else if (d == '}' || d == ']') {
        // A closer must match the latest opener, so "[}" is refused. In {"a":[1,"]"]} the quoted
        // bracket is passed over by SkipString, and the two real closers empty the stack.
        if (open.empty() || open.back() != (d == '}' ? '{' : '[')) return std::nullopt;
        open.pop_back();
        if (open.empty()) break;
      }
    }
    if (!open.empty()) return std::nullopt;
  } else {
    // Literals are taken without a look at their spelling: a run such as 01x comes back as it
    // stands.
    while (i_ < s_.size() && !IsBlank(s_[i_]) &&
           std::string_view(",:{}[]\"").find(s_[i_]) == std::string_view::npos) {
      ++i_;
    }
    // An empty run means that a delimiter stands where a value was due, as after the comma in
    // [1,].
    if (i_ == start) return std::nullopt;
  }
  return s_.substr(start, i_ - start);
}

bool JsonScanner::AtEnd() {
  SkipBlanks();
  return i_ == s_.size();
}

void JsonScanner::SkipBlanks() {
  while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
}

// Expects the cursor on the opening quote and leaves it just past the closing one. The character
// after a backslash is stepped over, so \" does not end the text.
bool JsonScanner::SkipString() {
  for (++i_; i_ < s_.size(); ++i_) {
    if (s_[i_] == '\\') {
      ++i_;
    } else if (s_[i_] == '"') {
      ++i_;
      return true;
    }
  }
  return false;
}

base::Result<std::string> Unescape(std::string_view raw) {
  // Drops the first and last bytes unseen, so raw must have both its quotes, as Value returns it.
  std::string_view s = raw.substr(1, raw.size() - 2);
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  // Enough for the whole result, because every escape is longer than what it decodes to.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return base::Fail(BadEscape());
    switch (s[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = Hex4(s, i + 1);
        if (!cp) return base::Fail(BadEscape());
        // Stops on the last hex digit; the loop's own step moves past it.
        i += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          if (auto lo = Hex4(s, i + 3); lo && *lo >= 0xDC00 && *lo < 0xE000) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
            // Passes the second escape's six characters. When no low surrogate follows, the index
            // stays put and the next escape is decoded on its own.
            i += 6;
          }
        }
        if (*cp >= 0xD800 && *cp < 0xE000) *cp = 0xFFFD;  // a lone surrogate
        AppendUTF8(out, *cp);
        break;
      }
      default:
        return base::Fail(BadEscape());
    }
  }
  return out;
}

}  // namespace trelkit
