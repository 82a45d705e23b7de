#pragma once
// Blocking request/response over the shared transport: publishes a request and waits, up to a
// time-out in whole seconds, for the one received message that answers it.
//
//   SyncClient client(mqtt, env);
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
//
// The environment times the wait for the answer; once the service's stop (the environment's) is
// requested, a call waiting for its answer, or for its subscription's acknowledgement, ends at
// once with "request canceled", of kind kCanceled. The environment outlives the client.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "base/mutex.h"
#include "trelkit/connection_pool.h"
#include "trelkit/message.h"
#include "trelkit/transport.h"

namespace trelkit {

class SyncClient {
 public:
  using Response = base::Result<std::shared_ptr<const TrelMessage>>;

  // Over the shared transport; null leaves it to Connect.
  SyncClient(std::shared_ptr<MqttTransport> transport, base::Environment& env);
  // Pool mode: every call borrows a transport of its own from the pool (a failure to borrow is
  // the call's error) and returns it at the end, prefix cleared.
  SyncClient(std::shared_ptr<MqttConnectionPool> pool, base::Environment& env);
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
  // The service's stop, taken when a call begins.
  std::stop_token StopToken() const;

  const std::shared_ptr<MqttConnectionPool> pool_;  // null unless in pool mode
  base::Environment& env_;
  base::Mutex mu_;
  std::shared_ptr<MqttTransport> transport_ LW_GUARDED_BY(mu_);
  bool startedUsingConnect_ LW_GUARDED_BY(mu_) = false;
  std::string globalPrefix_ LW_GUARDED_BY(mu_);
};

inline std::unique_ptr<SyncClient> NewSyncClient(std::shared_ptr<MqttTransport> transport,
                                                 base::Environment& env) {
  return std::make_unique<SyncClient>(std::move(transport), env);
}

}  // namespace trelkit
