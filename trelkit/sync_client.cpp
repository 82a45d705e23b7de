#include "trelkit/sync_client.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/random.h"

namespace trelkit {
namespace {

namespace log = base::log;
using base::Error;
using base::ErrorKind;
using base::Fail;

// The request/response client's texts that the hub's peers read in its log are kept byte for
// byte, their odd spaces included; each is followed directly by its detail.
constexpr char kErrorConnecting[] = "<SyncClient> Error connecting to broker :";
constexpr char kErrorUnsubscribing[] = "<SyncClient> error unsubscribing from topic:";
constexpr char kErrorSubscribing[] = "<SyncClient> error subscribing to topic:";
constexpr char kErrorPublishing[] = "<SyncClient> error publishing to topic:";

// A call cut short by the service's stop.
Error Canceled() { return Error::Kind(ErrorKind::kCanceled, "request canceled"); }
constexpr char kNoResponse[] = "<SyncClient> No response from queue for {}";

constexpr std::size_t kInboundCapacity = 10;
// Far beyond any sensible time-out, and far from overflowing the clock's arithmetic.
constexpr std::int64_t kLongestTimeoutSeconds = 10LL * 365 * 24 * 3600;

struct Expected {
  std::string uid;
  std::string type;
  std::string service;
  std::string topic;

  bool Matches(const Message& m) const {
    const TrelMessage& p = *m.Payload;
    return (p.Type == type && p.Service == service && m.Topic == topic) || p.CorrelationID == uid;
  }
};

template <typename F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace

SyncClient::SyncClient(std::shared_ptr<MqttTransport> transport, base::Environment& env)
    : env_(env), transport_(std::move(transport)) {}

SyncClient::SyncClient(std::shared_ptr<MqttConnectionPool> pool, base::Environment& env)
    : pool_(std::move(pool)), env_(env) {}

SyncClient::~SyncClient() = default;

std::shared_ptr<MqttTransport> SyncClient::Transport() {
  base::MutexLock lock(mu_);
  return transport_;
}

base::Result<void> SyncClient::Connect(std::string server_uri, std::string client_id,
                                       std::string username, std::string password,
                                       bool clean_session, std::uint8_t sub_qos,
                                       std::uint8_t pub_qos) {
  base::MutexLock lock(mu_);
  if (transport_) {
    log::Info("<SyncClient> Already connected");
    return {};
  }
  log::Info("<SyncClient> Connecting to mqtt broker");
  auto transport =
      NewMqttTransport(env_, std::move(server_uri), std::move(client_id), std::move(username),
                       std::move(password), clean_session, sub_qos, pub_qos);
  if (auto r = transport->Start(); !r) {
    log::Error(kErrorConnecting + r.error().Text());
    return r;
  }
  transport_ = std::move(transport);
  startedUsingConnect_ = true;
  return {};
}

void SyncClient::Stop() {
  base::MutexLock lock(mu_);
  if (startedUsingConnect_ && transport_) transport_->Stop();
}

SyncClient::Response SyncClient::SendReqRespTrel(std::string_view request_topic,
                                                 std::string_view response_topic,
                                                 const TrelMessage& request,
                                                 std::int64_t timeout_seconds,
                                                 bool auto_subscribe) {
  return sendTrelWithTopicResponse(request_topic, request, response_topic, "", "", timeout_seconds,
                                   auto_subscribe);
}

SyncClient::Response SyncClient::SendTrelWithTopicResponse(std::string_view request_topic,
                                                           const TrelMessage& request,
                                                           std::string_view response_topic,
                                                           std::string_view response_service,
                                                           std::string_view response_type,
                                                           std::int64_t timeout_seconds) {
  return sendTrelWithTopicResponse(request_topic, request, response_topic, response_service,
                                   response_type, timeout_seconds, false);
}

SyncClient::Response SyncClient::SendTrel(std::string_view topic, const TrelMessage& request,
                                          std::int64_t timeout_seconds) {
  return sendTrelWithTopicResponse(topic, request, "", "", "", timeout_seconds, false);
}

SyncClient::Response SyncClient::sendTrelWithTopicResponse(
    std::string_view request_topic, const TrelMessage& request, std::string_view response_topic,
    std::string_view response_service, std::string_view response_type, std::int64_t timeout_seconds,
    bool auto_subscribe) {
  auto inbound = std::make_shared<MessageQueue>(env_, kInboundCapacity);
  const std::string channel_id = base::NewUUID();
  std::shared_ptr<MqttTransport> transport;
  std::int64_t lent_id = 0;
  if (pool_) {
    auto lent = pool_->BorrowConnection();
    if (!lent.status) {
      if (lent.transport) pool_->ReturnConnection(lent.id);
      return Fail(lent.status.error());
    }
    transport = std::move(lent.transport);
    lent_id = lent.id;
  } else {
    transport = Transport();
    if (!transport) return Fail(Error::Kind(ErrorKind::kWrongState, "sync client: no transport"));
  }
  MqttTransport& mqtt = *transport;
  bool subscribed = false;

  // Every way out: the queue is closed the moment the call stops reading it, so the transport
  // passes over it at once instead of waiting for room; then the response topic and the
  // registration go.
  Finally cleanup{[&] {
    inbound->Close();
    // Only a hold this call took is let go: the transport counts the holders of a filter, and
    // a subscription that failed holds nothing.
    if (auto_subscribe && subscribed) {
      // Waited for only until the service stops: a broker that does not answer would hold it up.
      if (auto r = mqtt.Unsubscribe(response_topic, StopToken());
          !r && !r.error().Is(ErrorKind::kCanceled)) {
        log::Error(kErrorUnsubscribing + r.error().Text());
      }
    }
    mqtt.UnregisterChannel(channel_id);
    if (pool_) {
      mqtt.SetGlobalTopicPrefix("");
      pool_->ReturnConnection(lent_id);
    }
  }};

  {
    base::MutexLock lock(mu_);
    if (!globalPrefix_.empty()) mqtt.SetGlobalTopicPrefix(globalPrefix_);
  }
  if (!response_topic.empty()) {
    if (auto r = mqtt.Subscribe(response_topic, StopToken()); !r) {
      if (r.error().Is(ErrorKind::kCanceled)) return Fail(Canceled());
      log::Error(kErrorSubscribing + r.error().Text());
      if (!auto_subscribe) return Fail("subscription failed");
    } else {
      subscribed = true;
    }
  }
  // Registered only now, right before the request goes out: an answer cannot come earlier, and
  // a queue that nobody reads during a slow subscription would hold up the whole transport. The
  // caller's own thread is the listener from here on.
  mqtt.RegisterChannel(channel_id, inbound);
  log::Debug("<SyncClient> Msg listener is started");
  if (auto r = mqtt.PublishToTopic(request_topic, request, trelkit::Delivery::kKept); !r) {
    log::Error(kErrorPublishing + r.error().Text());
    return Fail("publishing failed");
  }

  const Expected expected{request.UID, std::string(response_type), std::string(response_service),
                          std::string(response_topic)};
  const auto timeout = std::clamp<std::int64_t>(timeout_seconds, 0, kLongestTimeoutSeconds);
  const auto deadline = base::DeadlineAfter(env_.SteadyNow(), std::chrono::seconds(timeout));
  const std::stop_token stop = StopToken();
  while (env_.SteadyNow() < deadline) {
    auto m = inbound->PopUntil(deadline, stop);
    if (stop.stop_requested()) return Fail(Canceled());
    if (!m) break;
    // Only a real envelope answers: a message without one (undecodable, another payload type)
    // and a body that decoded to the empty envelope (empty, garbage, a foreign object) are
    // passed over.
    if ((*m)->Payload && (*m)->Payload->IsEnvelope && expected.Matches(**m)) return (*m)->Payload;
  }
  log::Info(fmt::format(kNoResponse, timeout_seconds));
  return Fail(Error::Kind(ErrorKind::kTimeout, "request timed out"));
}

void SyncClient::AddSubscription(std::string_view topic) {
  auto transport = Transport();
  if (!transport) return;
  if (auto r = transport->Subscribe(topic, StopToken()); !r) {
    log::Error(kErrorSubscribing + r.error().Text());
  }
}

void SyncClient::RemoveSubscription(std::string_view topic) {
  auto transport = Transport();
  if (!transport) return;
  if (auto r = transport->Unsubscribe(topic, StopToken()); !r) {
    log::Error(kErrorUnsubscribing + r.error().Text());
  }
}

std::stop_token SyncClient::StopToken() const { return env_.Stop().Token(); }

void SyncClient::SetGlobalPrefix(std::string prefix) {
  base::MutexLock lock(mu_);
  globalPrefix_ = std::move(prefix);
}

}  // namespace trelkit
