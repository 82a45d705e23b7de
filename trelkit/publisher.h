#pragma once
// The role every sender of envelopes plays towards the broker: the router's replies, reporters,
// notifications and device commands all go through it, so their tests can record what would
// have been sent without a broker.
//
//   base::Result<void> r = publisher.PublishToTopic("pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1", msg);
//
// Implementations are thread-safe; MqttTransport is the one the process uses.
#include <string_view>

#include "base/error.h"
#include "trelkit/address.h"
#include "trelkit/message.h"

namespace trelkit {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sends `msg` to the address's topic.
  virtual base::Result<void> Publish(const Address& addr, const TrelMessage& msg) = 0;
  // Sends `msg` to a topic text.
  virtual base::Result<void> PublishToTopic(std::string_view topic, const TrelMessage& msg) = 0;
  // Sends `response` to the request's "resp_to"; fails when the request names none.
  virtual base::Result<void> RespondToRequest(const TrelMessage& request,
                                              const TrelMessage& response) = 0;
};

}  // namespace trelkit
