#pragma once
// Blocking request/response over the shared transport: publishes a request and waits, up to a
// time-out in whole seconds, for the one received message that answers it.
//
//   SyncClient client(mqtt);
//   auto answer = client.SendReqRespTrel("pt:j1/mt:cmd/rt:app/rn:corlund/ad:1",
//                                        "pt:j1/mt:rsp/rt:app/rn:loadwarden/ad:1", *request, 5,
//                                        true);
//   if (!answer) return answer.error();   // "publishing failed", "request timed out", ...
//
// An answer is the first message whose "corid" is the request's "uid", or whose type and service
// are the expected ones on the response topic. Each call has its own consumer queue of 10 on the
// transport under a fresh UUID, registered from just before the request goes out and read by the
// calling thread itself; on every way out the queue is closed as soon as reading ends (the
// transport passes over a closed queue at once, so a late burst never holds up its fan-out),
// then the response topic is unsubscribed (with auto-subscribe) and the queue unregistered. The
// client holds no state between calls; calls may run in parallel from any threads, each
// blocking its caller.
//
// In pool mode each call borrows a transport of its own from an MqttConnectionPool instead.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop_signal.h"
#include "trelkit/connection_pool.h"
#include "trelkit/message.h"
#include "trelkit/transport.h"

namespace trelkit {

class SyncClient {
 public:
  using Response = base::Result<std::shared_ptr<const TrelMessage>>;

  // Over the shared transport; null leaves it to Connect. `stop` is the application's stop, which
  // outlives the client: once requested, a call waiting for its answer ends at once with
  // "request canceled", of kind kCanceled.
  SyncClient(std::shared_ptr<MqttTransport> transport, const base::StopSignal& stop);
  // Pool mode: every call borrows a transport of its own from the pool (a failure to borrow is
  // the call's error) and returns it at the end, prefix cleared.
  explicit SyncClient(std::shared_ptr<MqttConnectionPool> pool);
  ~SyncClient();

  // Without a transport: makes one with NewMqttTransport and starts it (a failure is logged as
  // "<SyncClient> Error connecting to broker :" and returned); with one: nothing. The password
  // is a secret.
  base::Result<void> Connect(std::string server_uri, std::string client_id, std::string username,
                             std::string password, bool clean_session, std::uint8_t sub_qos,
                             std::uint8_t pub_qos);
  // Disconnects the transport when Connect made it.
  void Stop();

  // The core exchange with no expected type and service: the answer is matched by its "corid".
  Response SendReqRespTrel(std::string_view request_topic, std::string_view response_topic,
                           const TrelMessage& request, std::int64_t timeout_seconds,
                           bool auto_subscribe);
  // The core exchange. A non-empty response topic is subscribed for the call (a failure ends the
  // call with "subscription failed" only without auto-subscribe) and, with auto-subscribe,
  // unsubscribed at its end. The request goes out with PublishToTopic ("publishing failed");
  // no answer within `timeout_seconds` (0 or less: at once) gives "request timed out", of kind
  // kTimeout.
  Response sendTrelWithTopicResponse(std::string_view request_topic, const TrelMessage& request,
                                     std::string_view response_topic,
                                     std::string_view response_service,
                                     std::string_view response_type, std::int64_t timeout_seconds,
                                     bool auto_subscribe);
  // The core exchange with auto-subscribe off.
  Response SendTrelWithTopicResponse(std::string_view request_topic, const TrelMessage& request,
                                     std::string_view response_topic,
                                     std::string_view response_service,
                                     std::string_view response_type, std::int64_t timeout_seconds);
  // Nothing subscribed; only the "corid" matches.
  Response SendTrel(std::string_view topic, const TrelMessage& request,
                    std::int64_t timeout_seconds);

  // Standing subscriptions on the transport; failures are logged.
  void AddSubscription(std::string_view topic);
  void RemoveSubscription(std::string_view topic);
  // When not empty, every call sets it as the transport's topic prefix.
  void SetGlobalPrefix(std::string prefix);

 private:
  std::shared_ptr<MqttTransport> Transport();
  // The service's stop; one that is never requested in pool mode.
  std::stop_token StopToken() const;

  const std::shared_ptr<MqttConnectionPool> pool_;  // null unless in pool mode
  const base::StopSignal* const stop_ = nullptr;    // not owned; none in pool mode
  std::mutex mu_;
  std::shared_ptr<MqttTransport> transport_;  // guarded by mu_
  bool startedUsingConnect_ = false;          // guarded by mu_
  std::string globalPrefix_;                  // guarded by mu_
};

inline std::unique_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport,
                                                 const base::StopSignal& stop) {
  return std::make_unique<SyncClient>(std::move(transport), stop);
}

}  // namespace trelkit
