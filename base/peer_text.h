#pragma once
// Text from outside (a request, a report, the inventory, the cloud) as an error or a log line
// quotes it: a peer must not make a reply or a log line as large as what it sent.
//
//   return base::Fail("config: invalid sensitivity value {}", base::QuotePeerText(text));
//
// Pure; safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The most bytes of outside text an error or a log line quotes.
inline constexpr std::size_t kQuotedPeerText = 256;

// Up to kQuotedPeerText bytes of `text`, cut back to the start of a UTF-8 sequence, then
// "... (<full length> bytes)" when it was longer.
std::string QuotePeerText(std::string_view text);

// The length of the part of `text` that QuotePeerText keeps.
std::size_t QuotedPeerTextLength(std::string_view text);

}  // namespace base
