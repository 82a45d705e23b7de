// Fuzzes topic reading: NewAddressFromString must never crash, and every address it reads that
// the grammar can write must come back unchanged from Serialize.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "trelkit/address.h"
#include "trelkit/utils/topic.h"

namespace {

bool Bare(const std::string& v) { return v == "+" || v == "#"; }

// What Serialize writes of `a`, and so what reading its topic must give back; false when the
// written topic cannot read back: a resource type outside the grammar, a value written bare as a
// wildcard, or a device address without service name, whose second "ad" then lands in the
// resource address.
bool Expected(trelkit::Address a, trelkit::Address& out) {
  const std::string& rt = a.ResourceType;
  if (rt != "ad" && rt != "app" && rt != "cloud" && rt != "dev" && rt != "discovery") return false;
  if (a.PayloadType.empty()) a.PayloadType = "j1";
  if (rt != "dev") {
    a.ServiceName.clear();
    a.ServiceAddress.clear();
  }
  if (rt == "discovery") {
    a.ResourceName.clear();
    a.ResourceAddress.clear();
  }
  if (rt == "dev" && a.ServiceName.empty()) return false;
  for (const std::string* v : {&a.PayloadType, &a.MsgType, &a.ResourceName, &a.ResourceAddress,
                               &a.ServiceName, &a.ServiceAddress}) {
    if (Bare(*v)) return false;
  }
  out = a;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view topic(reinterpret_cast<const char*>(data), size);
  // Every filter matches itself.
  if (!trelkit::utils::RouteIncludesTopic(topic, topic)) std::abort();
  trelkit::DetachGlobalPrefixFromTopic(topic);

  auto a = trelkit::NewAddressFromString(topic);
  if (!a) return 0;
  const std::string written = std::as_const(*a).Serialize();
  trelkit::Address want;
  if (!Expected(*a, want)) return 0;
  auto back = trelkit::NewAddressFromString(written);
  if (!back || !(*back == want)) std::abort();
  if (a->Serialize() != written) std::abort();
  return 0;
}
