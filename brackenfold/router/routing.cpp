/*
 * Turns one request into at most one outgoing message, and builds the voters that decide which
 * requests a routing wants. `Handle` runs the processor, under the locker if one is set; a failure
 * goes to `ErrorPath`, anything else to `ReplyPath`, and both take their address from `Base` and
 * assemble the message in `Out`. Voters and handler meet only in `Routing`: `Handle` does not ask
 * the voters, so a caller has to check `Accepts` first.
 */
#include "brackenfold/router/routing.h"

#include "base/log.h"
#include "base/peer_text.h"

namespace brackenfold::router {
namespace {

namespace log = base::log;
using trelkit::Address;
using trelkit::Message;
using trelkit::TrelMessage;

// The address a reply goes to: the base's parts with the message type "evt", no global prefix.
Address ReplyAddress(const Address& base) {
  return Address{.PayloadType = base.PayloadType,
                 .MsgType = "evt",
                 .ResourceType = base.ResourceType,
                 .ResourceName = base.ResourceName,
                 .ResourceAddress = base.ResourceAddress,
                 .ServiceName = base.ServiceName,
                 .ServiceAddress = base.ServiceAddress};
}

class messageHandler final : public MessageHandler {
 public:
  messageHandler(MessageProcessor processor, MessageHandlerConfig cfg)
      : processor_(std::move(processor)), cfg_(std::move(cfg)) {}

  std::optional<Message> Handle(const Message& request) override {
    // This test has to come first, because the steps below, the busy report included, read
    // `Payload` unchecked.
    if (!request.Payload) return std::nullopt;
    if (!cfg_.locker) return Process(request);
    // A refused lock is not waited for: the request fails at once. Returning before the guard
    // exists keeps this run from releasing a lock that another run holds.
    if (!cfg_.locker->Lock()) {
      return ErrorPath(request,
                       base::Error("another operation is already running, skipping message"));
    }
    // The destructor releases the lock after the result is built, and also when the processor
    // throws.
    struct Unlock {
      MessageHandlerLocker& l;
      ~Unlock() { l.Unlock(); }
    } unlock{*cfg_.locker};
    return Process(request);
  }

 private:
  std::optional<Message> Process(const Message& request) {
    ProcessResult reply = processor_(request);
    // Tests for failure, not for a null envelope; a successful null goes on to `ReplyPath`.
    if (!reply) return ErrorPath(request, reply.error());
    return ReplyPath(request, std::move(*reply));
  }

  // The default address wins even if the request has its own, and its message type is replaced
  // too: a default with "cmd" still replies as "evt". With neither address, "evt" is the one part
  // set.
  Address Base(const Message& request) const {
    if (cfg_.defaultAddress) return ReplyAddress(*cfg_.defaultAddress);
    return request.Addr ? ReplyAddress(*request.Addr) : ReplyAddress(Address{});
  }

  static Message Out(Address addr, std::shared_ptr<const TrelMessage> payload) {
    Message m;
    // The topic is taken before `addr` is moved from, so `Topic` and `Addr` describe the same
    // address.
    m.Topic = addr.Serialize();
    m.Addr = std::make_shared<const Address>(std::move(addr));
    m.Payload = std::move(payload);
    return m;
  }

  static trelkit::Props CommandProps(const Message& request) {
    return trelkit::Props{{"cmd_topic", request.Topic},
                          {"cmd_service", request.Payload->Service},
                          {"cmd_type", request.Payload->Type}};
  }

  std::optional<Message> ReplyPath(const Message& request,
                                   std::shared_ptr<const TrelMessage> reply) const {
    // The encoded text is used just as a check; the envelope itself is passed on.
    if (reply) {
      // A reply the router could not send would leave the requester without any answer.
      if (auto encoded = reply->SerializeToJson(); !encoded)
        return ErrorPath(request, base::Error::Wrap(encoded.error(), "failed to encode the reply"));
      return Out(Base(request), std::move(reply));
    }
    if (!cfg_.confirmSuccess) return std::nullopt;
    // Passing the request's envelope last ties the report to it through the correlation ID.
    auto report = trelkit::NewMessage("evt.success.report", request.Payload->Service, "null", {},
                                      CommandProps(request), std::nullopt, request.Payload.get());
    return Out(Base(request), std::move(report));
  }

  // Logs before looking at `silentErrors`, so a silent handler still leaves a trace. Text that
  // came with the request is quoted for the log but goes into the report's properties as received.
  std::optional<Message> ErrorPath(const Message& request, const base::Error& err) const {
    log::Error("handler failed to process incoming message",
               {{"error", err.Text()},
                {"topic", base::QuotePeerText(request.Topic)},
                {"service", base::QuotePeerText(request.Payload->Service)},
                {"type", base::QuotePeerText(request.Payload->Type)}});
    if (cfg_.silentErrors) return std::nullopt;
    Address addr = Base(request);
    trelkit::Props props = CommandProps(request);
    props.Set("msg", err.Text());
    auto report = trelkit::NewMessage("evt.error.report", request.Payload->Service, "string",
                                      std::string("failed to process incoming message"),
                                      std::move(props), std::nullopt, request.Payload.get());
    // Device topics are recorded by the hub; an error report there is not a reading to keep.
    if (addr.ResourceType == "dev" && !report->Storage) {
      report->WithStorageStrategy(std::string(trelkit::kStorageStrategySkip), "");
    }
    return Out(std::move(addr), std::move(report));
  }

  const MessageProcessor processor_;
  const MessageHandlerConfig cfg_;
};

// Reads a field of the envelope; a message without one is rejected.
template <typename Get>
MessageVoter EnvelopeVoter(std::string want, Get get) {
  // The null test short-circuits, so `get` never sees a missing envelope. The getters name a
  // reference return type; without it each comparison would copy the string.
  return [want = std::move(want), get](const Message& m) {
    return m.Payload != nullptr && get(*m.Payload) == want;
  };
}

template <typename Get>
MessageVoter AddressVoter(std::string want, Get get) {
  return [want = std::move(want), get](const Message& m) {
    return m.Addr != nullptr && get(*m.Addr) == want;
  };
}

}  // namespace

MessageVoter ForTopic(std::string topic) {
  return [topic = std::move(topic)](const Message& m) { return m.Topic == topic; };
}
MessageVoter ForType(std::string type) {
  return EnvelopeVoter(std::move(type),
                       [](const TrelMessage& e) -> const std::string& { return e.Type; });
}
MessageVoter ForService(std::string service) {
  return EnvelopeVoter(std::move(service),
                       [](const TrelMessage& e) -> const std::string& { return e.Service; });
}
MessageVoter ForSource(std::string source) {
  return EnvelopeVoter(std::move(source),
                       [](const TrelMessage& e) -> const std::string& { return e.Source; });
}
MessageVoter ForMessageType(std::string message_type) {
  return AddressVoter(std::move(message_type),
                      [](const Address& a) -> const std::string& { return a.MsgType; });
}
MessageVoter ForResourceType(std::string resource_type) {
  return AddressVoter(std::move(resource_type),
                      [](const Address& a) -> const std::string& { return a.ResourceType; });
}

MessageVoter Or(std::vector<MessageVoter> voters) {
  return [voters = std::move(voters)](const Message& m) {
    for (const auto& v : voters) {
      if (v(m)) return true;
    }
    return false;
  };
}

MessageHandlerOption WithSilentErrors() {
  return [](MessageHandlerConfig& c) { c.silentErrors = true; };
}
MessageHandlerOption WithDefaultAddress(trelkit::Address address) {
  // Copies instead of moving, so one option can configure several handlers.
  return [address = std::move(address)](MessageHandlerConfig& c) { c.defaultAddress = address; };
}
MessageHandlerOption WithConfirmSuccess() {
  return [](MessageHandlerConfig& c) { c.confirmSuccess = true; };
}
MessageHandlerOption WithLocker(std::shared_ptr<MessageHandlerLocker> locker) {
  // Handlers built from the same option share one locker and so exclude each other.
  return [locker = std::move(locker)](MessageHandlerConfig& c) { c.locker = locker; };
}

std::shared_ptr<MessageHandler> NewMessageHandler(MessageProcessor processor,
                                                  std::vector<MessageHandlerOption> options) {
  MessageHandlerConfig cfg;
  // Options run in the order given, so the last one to set a field wins.
  for (const auto& apply : options) apply(cfg);
  return std::make_shared<messageHandler>(std::move(processor), std::move(cfg));
}

bool Routing::Accepts(const Message& m) const {
  for (const auto& v : voters) {
    if (!v(m)) return false;
  }
  return true;
}

Routing Routing::Wrap(std::vector<MessageVoter> more) const {
  // `more` is this call's own copy, so the routing itself stays unchanged: own voters {c} wrapped
  // with {a, b} give {a, b, c}.
  more.insert(more.end(), voters.begin(), voters.end());
  return Routing{handler, std::move(more)};
}

std::vector<Routing> Combine(std::initializer_list<std::vector<Routing>> lists) {
  std::vector<Routing> out;
  // Elements of an initializer list are const, so routings are copied; the copies share their
  // handlers.
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace brackenfold::router
