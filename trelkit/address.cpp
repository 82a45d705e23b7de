/*
 * Writes an Address as a slash-separated topic and reads one back, and adds or removes a global
 * prefix. Reading and detaching both cut the text with Split, and writing builds it through
 * AppendPart. The order of parts carries meaning, because the key "ad" is used for both the
 * resource and the service address.
 */
#include "trelkit/address.h"

#include <vector>

namespace trelkit {
namespace {

// Gives at least one part, and keeps empty ones: "a//b" gives "a", "" and "b". The parts are views
// into s, whose text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

void AppendPart(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '/';
  if (value == "+" || value == "#") {
    out += value;
    return;
  }
  out += key;
  out += ':';
  out += value;
}

}  // namespace

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = kPayloadJson;
  return std::as_const(*this).Serialize();
}

std::string Address::Serialize() const {
  std::string_view pt = PayloadType.empty() ? kPayloadJson : std::string_view(PayloadType);
  std::string topic;
  const bool known = ResourceType == "ad" || ResourceType == "app" || ResourceType == "cloud" ||
                     ResourceType == "dev" || ResourceType == "discovery";
  if (known) {
    AppendPart(topic, "pt", pt);
    AppendPart(topic, "mt", MsgType);
    AppendPart(topic, "rt", ResourceType);
    if (ResourceType != "discovery") {
      AppendPart(topic, "rn", ResourceName);
      AppendPart(topic, "ad", ResourceAddress);
    }
    if (ResourceType == "dev") {
      AppendPart(topic, "sv", ServiceName);
      AppendPart(topic, "ad", ServiceAddress);
    }
  }
  if (GlobalPrefix.empty()) return topic;
  return GlobalPrefix + "/" + topic;
}

base::Result<Address> NewAddressFromString(std::string_view topic) {
  Address a;
  const std::vector<std::string_view> parts = Split(topic, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Only the first part may lack a colon, so a prefix of two levels such as "a/b" fails at "b".
    if (i == 0 && parts[i].find(':') == std::string_view::npos) {
      a.GlobalPrefix = parts[i];
      continue;
    }
    const std::vector<std::string_view> kv = Split(parts[i], ':');
    if (kv.size() != 2) {
      return base::Fail(
          base::Error::Kind(base::ErrorKind::kInvalid, "Incorrectly formatted address"));
    }
    const std::string_view key = kv[0], value = kv[1];
    // A repeated key overwrites the earlier value. An "ad" goes to the service address only if a
    // non-empty "sv" came before it.
    if (key == "pt")
      a.PayloadType = value;
    else if (key == "mt")
      a.MsgType = value;
    else if (key == "rt")
      a.ResourceType = value;
    else if (key == "rn")
      a.ResourceName = value;
    else if (key == "sv")
      a.ServiceName = value;
    else if (key == "ad")
      (a.ServiceName.empty() ? a.ResourceAddress : a.ServiceAddress) = value;
  }
  return a;
}

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  // Tested before the blank check, so even a blank prefix is put in front of such a topic.
  if (topic.starts_with('/')) return std::string(prefix).append(topic);
  if (prefix.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) return std::string(topic);
  return std::string(prefix).append("/").append(topic);
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  const std::vector<std::string_view> parts = Split(topic, '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].find("pt:") == std::string_view::npos) continue;
    // The structured topic starts at part i; cut the text at the slash before it.
    std::size_t offset = 0;
    // For "a/b/pt:j1" i is 2 and offset is 2 + 2 = 4: the prefix is the first 3 characters, "a/b",
    // and the rest starts at 4. With i at 0 there is no slash to drop, and offset - 1 would wrap
    // around.
    for (std::size_t j = 0; j < i; ++j) offset += parts[j].size() + 1;
    const std::string_view prefix = i == 0 ? std::string_view() : topic.substr(0, offset - 1);
    return {std::string(prefix), std::string(topic.substr(offset))};
  }
  return {};
}

}  // namespace trelkit
