#pragma once
// Topic addresses: the "key:value" parts of a TREL topic, both ways, and the global topic prefix.
//
//   Address a{.PayloadType = "j1", .MsgType = "evt", .ResourceType = "app",
//             .ResourceName = "loadwarden", .ResourceAddress = "1"};
//   std::string topic = a.Serialize();  // "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1"
//   auto back = NewAddressFromString(topic);
//
// An Address is a plain value. Serialize fills in the default payload type in the address itself,
// so an address shared between threads is serialised once before it is shared. The free functions
// hold no state and may run on any thread.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace trelkit {

// Body encodings of the topic's "pt" part.
inline constexpr std::string_view kPayloadJson = "j1";              // the JSON envelope
inline constexpr std::string_view kPayloadCompressedJson = "j1c1";  // the same JSON, gzip'ed

struct Address {
  std::string GlobalPrefix{};     // a leading part without a colon, in front of the parts below
  std::string PayloadType{};      // "pt"
  std::string MsgType{};          // "mt"
  std::string ResourceType{};     // "rt": "ad", "app", "cloud", "dev", "discovery"
  std::string ResourceName{};     // "rn"
  std::string ResourceAddress{};  // "ad" before "sv"
  std::string ServiceName{};      // "sv", devices only
  std::string ServiceAddress{};   // "ad" after "sv"

  // The topic text. An empty payload type becomes "j1" first. Values "+" and "#" are written bare
  // so that subscription filters can be built from addresses. A resource type the grammar does
  // not know (empty included) gives the empty topic, behind the prefix when there is one.
  std::string Serialize();
  // The same text for an address that cannot be changed; the default stays unstored.
  std::string Serialize() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// Reads a topic into its parts. Fails with "Incorrectly formatted address" when a part (other than
// a leading prefix) is not exactly one key, one colon and one value. Unknown keys are ignored; the
// empty topic gives the empty address.
base::Result<Address> NewAddressFromString(std::string_view topic);

// The topic with `prefix` in front: directly before a topic that starts with "/", else with a "/"
// between; an empty or blank prefix leaves any other topic unchanged.
std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

// Splits a topic before its first part that contains "pt:": {prefix, rest}. Both are empty when no
// part contains "pt:".
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

}  // namespace trelkit
