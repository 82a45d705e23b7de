#pragma once
// What a component serves: a handler and the voters that pick its messages.
//
//   auto routing = NewRouting(
//       NewMessageHandler([&](const trelkit::Message& m) -> ProcessResult {
//         return trelkit::NewStringMessage("evt.log.level_report", "loadwarden", level, {}, {},
//                                          m.Payload.get());
//       }),
//       ForService("loadwarden"), ForType("cmd.log.get_level"));
//
// Voters compare exactly and case-sensitively. A received message can come without an envelope
// (its body did not decode, or its payload type is another): every voter that reads the envelope
// rejects it, and the package's handler passes it over without calling its processor, so a
// processor always has `Payload` to read.
//
// Routings, voters, handlers and processors are called from the router's workers at the same
// time; each must be safe for that. They are built once and never changed.
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "trelkit/address.h"
#include "trelkit/message.h"

namespace brackenfold::router {

// Whether a routing wants a message.
using MessageVoter = std::function<bool(const trelkit::Message&)>;

MessageVoter ForTopic(std::string topic);                 // the received topic text
MessageVoter ForType(std::string type);                   // the envelope's "type"
MessageVoter ForService(std::string service);             // the envelope's "serv"
MessageVoter ForSource(std::string source);               // the envelope's "src"
MessageVoter ForMessageType(std::string message_type);    // the address's "mt"
MessageVoter ForResourceType(std::string resource_type);  // the address's "rt"
// Some voter accepts, asked in order up to the first acceptance; none given rejects.
MessageVoter Or(std::vector<MessageVoter> voters);

// Runs a component's logic on one message and gives what to publish: a message with its address
// (`Addr`) and envelope (`Payload`), or nothing.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual std::optional<trelkit::Message> Handle(const trelkit::Message& request) = 0;
};

// The component's logic behind the package's handler: a reply envelope (null for none), or the
// failure that becomes the error report. Called only with an envelope.
using ProcessResult = base::Result<std::shared_ptr<const trelkit::TrelMessage>>;
using MessageProcessor = std::function<ProcessResult(const trelkit::Message&)>;

// Keeps two runs of one handler apart: Lock is false when another run holds it.
class MessageHandlerLocker {
 public:
  virtual ~MessageHandlerLocker() = default;
  virtual bool Lock() = 0;
  virtual void Unlock() = 0;
};

struct MessageHandlerConfig {
  // Replies are based on this address instead of the request's.
  std::optional<trelkit::Address> defaultAddress;
  // Failures are logged only, never answered.
  bool silentErrors = false;
  // No reply and no error answers with "evt.success.report".
  bool confirmSuccess = false;
  std::shared_ptr<MessageHandlerLocker> locker;
};

using MessageHandlerOption = std::function<void(MessageHandlerConfig&)>;

MessageHandlerOption WithSilentErrors();
MessageHandlerOption WithDefaultAddress(trelkit::Address address);
MessageHandlerOption WithConfirmSuccess();
MessageHandlerOption WithLocker(std::shared_ptr<MessageHandlerLocker> locker);

// The package's handler. A reply goes to the request's address (or the default address) with the
// message type "evt"; a failure is logged as "handler failed to process incoming message" and,
// unless silent, answered with "evt.error.report". A reply that does not encode (a number JSON
// cannot hold) is such a failure.
std::shared_ptr<MessageHandler> NewMessageHandler(MessageProcessor processor,
                                                  std::vector<MessageHandlerOption> options = {});
template <typename... O>
  requires(sizeof...(O) > 0)
std::shared_ptr<MessageHandler> NewMessageHandler(MessageProcessor processor, O&&... options) {
  return NewMessageHandler(std::move(processor),
                           std::vector<MessageHandlerOption>{std::forward<O>(options)...});
}

struct Routing {
  std::shared_ptr<MessageHandler> handler;
  std::vector<MessageVoter> voters;

  // Every voter accepts, asked in order up to the first rejection; none given accepts.
  bool Accepts(const trelkit::Message& m) const;
  // The same handler behind `voters` followed by this routing's own.
  Routing Wrap(std::vector<MessageVoter> more) const;
};

template <typename... V>
Routing NewRouting(std::shared_ptr<MessageHandler> handler, V&&... voters) {
  return Routing{std::move(handler),
                 std::vector<MessageVoter>{MessageVoter(std::forward<V>(voters))...}};
}

// The lists laid end to end, in the order given.
std::vector<Routing> Combine(std::initializer_list<std::vector<Routing>> lists);

}  // namespace brackenfold::router
