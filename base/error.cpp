/*
 * Builds error texts, links each wrapping error to its cause and walks those links to find a kind.
 * The text of a wrapped error is put together once, when it is made, so reading it needs no walk.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/peer_text.h"

namespace base {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::WithCause(Error cause, std::string prefix) {
  // Copies the cause's text before the next line moves the cause away.
  prefix += cause.Text();
  return WithCauseText(std::move(cause), std::move(prefix));
}

Error Error::WithCauseText(Error cause, std::string text, ErrorKind kind) {
  Error e(std::move(text), kind);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error ErrnoError(std::string_view what, std::string_view path, int err) {
  return Error::Kind(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO, "{} {}: {}", what, path,
                     std::strerror(err));
}

std::string Quote(std::string_view s) {
  // Outside input: as long as QuotePeerText would quote it.
  const std::size_t head = QuotedPeerTextLength(s);
  std::string out = "\"";
  // Unsigned, so that a byte such as 0xff stays 255 and prints as \xff, not as a negative number.
  for (unsigned char c : s.substr(0, head)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  // Gives the full size, so that a cut quote does not pass for the whole input.
  if (head < s.size()) out += fmt::format("... ({} bytes)", s.size());
  return out;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace base
