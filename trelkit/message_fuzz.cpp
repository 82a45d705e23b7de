// Decodes arbitrary bodies as received envelopes and writes back whatever decodes: neither may
// crash, and what the writer produces must decode again, whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trelkit/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = trelkit::NewMessageFromBytes(body);
  if (!m) return 0;
  (void)(*m)->GetCreationTime();
  auto text = (*m)->SerializeToJson();
  if (!text) return 0;
  // What the writer produces is one whole object, or the transport would drop it.
  auto again = trelkit::NewMessageFromBytes(*text);
  if (!again || !(*again)->Whole) __builtin_trap();
  return 0;
}
