/*
 * Shortens outside text for quoting without splitting a UTF-8 character.
 */
#include "base/peer_text.h"

#include <fmt/format.h>

namespace base {

std::size_t QuotedPeerTextLength(std::string_view text) {
  if (text.size() <= kQuotedPeerText) return text.size();
  // If byte 256 continues a character begun at 255, the cut moves back to 255.
  std::size_t cut = kQuotedPeerText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string QuotePeerText(std::string_view text) {
  const std::size_t kept = QuotedPeerTextLength(text);
  if (kept == text.size()) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, kept), text.size());
}

}  // namespace base
