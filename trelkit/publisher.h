#pragma once
// The role every sender of envelopes plays towards the broker: the router's replies, reporters,
// notifications and device commands all go through it, so their tests can record what would
// have been sent without a broker.
//
//   base::Result<void> r = publisher.PublishToTopic("pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1", msg,
//                                                   trelkit::Delivery::kKept);
//
// Implementations are thread-safe; MqttTransport is the one the process uses.
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "trelkit/address.h"
#include "trelkit/message.h"

namespace trelkit {

// What becomes of a publication while the broker connection is being restored.
enum class Delivery {
  // Kept for the broker and sent once the connection is back, in the order made.
  kKept,
  // Of use only while its answer can be awaited (a device command, a report request): without a
  // broker connection it fails at once (kind unavailable), and one that the loss of the
  // connection overtakes is lost with it.
  kNow,
};

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Sends `msg` to the address's topic, kept.
  virtual base::Result<void> Publish(const Address& addr, const TrelMessage& msg) = 0;
  // Sends `msg` to a topic text.
  virtual base::Result<void> PublishToTopic(std::string_view topic, const TrelMessage& msg,
                                            Delivery delivery) = 0;
  // Sends `response` to the request's "resp_to", kept; fails when the request names none.
  virtual base::Result<void> RespondToRequest(const TrelMessage& request,
                                              const TrelMessage& response) = 0;
  // A token whose stop is requested once a broken broker connection is back, its subscriptions
  // renewed: an answer awaited for something sent before may have been lost with the connection.
  // A publisher without a connection of its own returns one that is never requested.
  virtual std::stop_token ConnectionRenewed() const = 0;
};

}  // namespace trelkit
