#pragma once
// The process's one MQTT connection: connects with a ladder of attempts, keeps subscriptions and
// renews them after every (re)connection, publishes envelopes ("j1" JSON or "j1c1" gzip'ed JSON,
// by the topic's payload type) and fans every received message, decoded once, out to the
// registered consumer queues.
//
//   auto mqtt = NewMqttTransport(env, uri, client_id, user, password, true, 1, 1);
//   mqtt->SetDefaultSource("loadwarden");
//   if (auto r = mqtt->Start(); !r) return r;
//   auto inbox = std::make_shared<MessageQueue>(env, 10);
//   mqtt->RegisterChannel("router", inbox);
//   mqtt->Subscribe("pt:j1/+/rt:app/rn:loadwarden/ad:1");
//   while (auto m = inbox->Pop()) if ((*m)->Payload) Handle(**m);
//   mqtt->PublishToTopic("pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1", *report, Delivery::kKept);
//
// Consumer queues (MessageCh): a shared BoundedQueue of shared, immutable Messages. The consumer
// makes the queue with the capacity it wants, registers it under an id, reads it, unregisters it
// and closes it if it likes; the transport never closes a queue and passes over a closed one.
// One received message is one Message object whose Address and envelope every consumer shares:
// consumers only read it, from any thread.
//
// Threads. libmosquitto's network thread only copies received messages into the transport's
// hand-off queue (bounded in messages and bytes; bodies above 4 MiB are dropped there) and
// signals connections, so pings and acknowledgements keep flowing while a consumer is slow. One
// thread at a time delivers messages, one at a time in arrival order: a consumer's thread lent
// through Lend, or the transport's dispatcher thread while none is lent. It holds the
// channel-registry mutex for the whole fan-out of a message; a consumer queue that stays full holds
// everything behind it (and the lent thread that dispatches) for up to the receive wait (10 s) per
// message, and Register/UnregisterChannel wait for the fan-out in progress. The transport's
// renewal thread subscribes the remembered topics after every established connection. Subscribe,
// Unsubscribe and the renewal run one at a time under the subscription mutex. Every public
// operation is thread-safe; the plain setters (receive wait, retry count, message handler,
// certificate directory, test hooks), ConfigureTls and SetOptions belong to the set-up before
// Start.
//
// The environment times the pause between start attempts and the waits for a full consumer
// queue; its stop ends them, and the transport's Stop ends the pause too. The dispatcher and the
// renewal thread are the environment's; they live as long as the transport, across runs of the
// service, and wait for the network outside it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/time.h"
#include "trelkit/address.h"
#include "trelkit/compressor.h"
#include "trelkit/message.h"
#include "trelkit/mosquitto_client.h"
#include "trelkit/publisher.h"

namespace trelkit {

using MessageQueue = base::BoundedQueue<std::shared_ptr<const Message>>;
using MessageCh = std::shared_ptr<MessageQueue>;

// Which messages a channel wants: an MQTT topic filter, and the envelope's service and message
// type ("*" matches anything). Without an envelope the topic alone decides.
struct TrelFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// Whether a channel wants a message: topic (without prefix), address, envelope or null.
using FilterFunc = std::function<bool(const std::string& topic, const Address& addr,
                                      const std::shared_ptr<const TrelMessage>& msg)>;
// Sees every decodable message before the fan-out, on the thread dispatching it.
using MessageHandler =
    std::function<void(const std::string& topic, const Address& addr,
                       const std::shared_ptr<const TrelMessage>& msg, std::string_view body)>;

// Received bodies above this size, raw or once inflated, are dropped before decoding.
inline constexpr std::size_t kMaxReceivedBody = 4u << 20;
// What the dispatcher may fall behind by, in bytes of bodies and topics.
inline constexpr std::size_t kMaxHandoffBytes = 64u << 20;

class MqttTransport : public Publisher {
 public:
  using ConnectionLostHandler = std::function<void(const base::Error&)>;

  // Not connected; see NewMqttTransport. Without `on_lost` a lost connection is logged as
  // "<MqttAd> Connection lost with MQTT broker . Error : {}". `env` outlives the transport.
  MqttTransport(base::Environment& env, MqttOptions options, std::uint8_t sub_qos,
                std::uint8_t pub_qos, ConnectionLostHandler on_lost = nullptr);
  // Disconnects and ends the transport's threads.
  ~MqttTransport() override;
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects, trying while the attempt number is below the retry count (nine attempts with the
  // count of 10) and pausing attempt² seconds after each failure; returns the last attempt's
  // error, at once when a Stop comes meanwhile. Once connected, the client reconnects by itself.
  base::Result<void> Start();
  // Ends a Start's attempts, and disconnects, giving outstanding publications 250 ms.
  void Stop();

  // Subscribes with the subscription QoS, waiting up to 20 s for the broker, and no longer once
  // `stop` is requested (the call then fails with kind kCanceled), and remembers the filter for
  // renewal only on success. A blank filter is success without anything sent. Subscriptions are
  // counted per filter: a filter already in force only gains a holder, so parallel
  // request/response calls and a standing subscription of one filter share it.
  base::Result<void> Subscribe(std::string_view topic, std::stop_token stop = {});
  // Lets go of one hold on the filter; the last holder unsubscribes it at the broker (up to
  // 20 s, and no longer once `stop` is requested: then the request has gone out and the call
  // fails with kind kCanceled) and forgets it on success. A filter not held is unsubscribed at
  // the broker all the same. The empty filter does nothing.
  base::Result<void> Unsubscribe(std::string_view topic, std::stop_token stop = {});
  // Unsubscribes every remembered filter as remembered, whatever its holders; failures are
  // logged.
  void UnsubscribeAll();

  // Adds or replaces the queue under `id`, optionally with a filter.
  void RegisterChannel(std::string id, MessageCh ch);
  void RegisterChannelWithFilter(std::string id, MessageCh ch, TrelFilter filter);
  void RegisterChannelWithFilterFunc(std::string id, MessageCh ch, FilterFunc filter);
  void UnregisterChannel(const std::string& id);
  // Lends the calling thread to the dispatch: waits until a received message can be taken, and
  // dispatches it on this thread as the transport's own would (decoded once, offered to every
  // consumer in turn, in arrival order), until `mine` (the caller's registered queue) holds a
  // message, or until `stop`. True when it dispatched one; none is taken while `mine` holds
  // any, so that the lender never waits for room in its own queue. While a lender waits, the
  // messages are left to it; the transport's own thread dispatches only while none does, so that a
  // consumer whose threads read their queue and lend themselves between messages is handed each
  // message by one wake-up of one of them, not by one of the transport's thread and then one of
  // theirs.
  bool Lend(const std::stop_token& stop, const MessageCh& mine);

  // Publishes `msg` to the address's topic with the publication QoS, not retained, without
  // waiting for the broker. "src" is filled with the default source on a copy when empty; an
  // address without payload type is sent as "j1". Returns encoding errors and the client's
  // immediate error. A topic that is empty or holds a wildcard or a NUL is refused, since such a
  // PUBLISH makes the broker drop the whole connection.
  base::Result<void> Publish(const Address& addr, const TrelMessage& msg) override;
  // The same to a topic text; gzip'ed when the topic reads with payload type "j1c1", plain JSON
  // when it does not read. Delivery::kNow goes on the established connection alone, at QoS 0
  // whatever the publication QoS (MosquittoClient::PublishNow): refused with "mqtt: not
  // connected" while the connection is being restored, and lost with a connection that breaks
  // before it is written.
  base::Result<void> PublishToTopic(std::string_view topic, const TrelMessage& msg,
                                    Delivery delivery) override;
  // Requested after every renewal of the subscriptions that follows a reconnection.
  std::stop_token ConnectionRenewed() const override;
  // Publish, then waits up to 5 s for the broker's acknowledgement.
  base::Result<void> PublishSync(const Address& addr, const TrelMessage& msg);
  // Bytes as they are, to the topic as it is (no prefix).
  base::Result<void> PublishRaw(std::string_view topic, std::string_view bytes);
  base::Result<void> PublishRawSync(std::string_view topic, std::string_view bytes);
  // PublishToTopic to the request's "resp_to"; "empty response topic" when it has none.
  base::Result<void> RespondToRequest(const TrelMessage& request,
                                      const TrelMessage& response) override;

  // True while the broker connection is up; a stop skips what needs the broker when it is not.
  bool IsConnected() const { return client_->IsConnected(); }

  void SetDefaultSource(std::string source);
  void SetGlobalTopicPrefix(std::string prefix);

  // TLS from the files of `cert_dir`: the trusted roots "root-ca-1.pem" (required),
  // "root-ca-2.pem" and "root-ca-3.pem" (when present); with `cert_file` the client's
  // certificate and `key_file` its key (relative names are taken in `cert_dir`); with `is_aws`
  // the application protocol "x-amzn-mqtt-ca" is offered. Remakes the client from the options
  // (set-up before Start). Fails with the read error of a file, "key specified but cert is not
  // specified", or the client's refusal of the files.
  base::Result<void> ConfigureTls(const std::string& key_file, const std::string& cert_file,
                                  const std::string& cert_dir, bool is_aws);
  // Makes a new client from `options` (set-up before Start; the old client is disconnected).
  void SetOptions(MqttOptions options);

  // Set-up before Start.
  void SetReceiveChTimeout(std::chrono::seconds timeout) { receiveChTimeout_ = timeout; }
  void SetStartAutoRetryCount(int count) { startFailRetryCount_ = count; }
  void SetMessageHandler(MessageHandler handler) { msgHandler_ = std::move(handler); }
  void SetCertDir(std::string dir) { certDir_ = std::move(dir); }
  const std::string& CertDir() const { return certDir_; }
  // Test hooks: the pause between start attempts (default: waiting it out through the
  // environment, or until Stop or the service's stop) and the acknowledgement
  // wait of subscribe, unsubscribe and renewal (default 20 s).
  void SetStartRetryPause(std::function<void(std::chrono::seconds)> pause) {
    startRetryPause_ = std::move(pause);
  }
  void SetSubscribeTimeout(base::Duration timeout) { subscribeTimeout_ = timeout; }

 private:
  struct Channel {
    MessageCh ch;
    std::optional<TrelFilter> filter;
    FilterFunc filter_func;
  };

  MosquittoClient::Callbacks MakeCallbacks();
  void OnConnected();
  // Network thread: hands a received message to the dispatcher, or drops it.
  void Receive(MqttReceived m);
  // Counts one more dropped message, or (with none) writes the count out when it is due.
  void NoteDropped(bool one_more);
  // Stop or the service's stop came since the last Start.
  bool Stopping();
  void RunDispatcher(std::stop_token stop);
  void RunRenewal(std::stop_token stop);
  // Who is woken for a received message: a lender, the transport's thread (in its plain or its
  // timed wait), nobody (one is dispatching and passes it on), or nobody as it was dropped.
  enum class Taker { kNone, kLender, kOwn, kOwnTimed, kDropped };
  Taker NextTakerLocked() const LW_REQUIRES(handoffMu_);
  void Wake(Taker taker);
  // Takes the first received message when no other is being dispatched.
  bool TakeLocked(std::optional<MqttReceived>& out) LW_REQUIRES(handoffMu_);
  // Dispatches a taken message on the calling thread, then lets the next one be taken. `mine`:
  // the lender's queue, or null on the transport's thread.
  void DispatchTaken(const MqttReceived& m, const MessageQueue* mine);
  // Deliver under the crash guard. True when the message went into a queue other than `mine`.
  bool Dispatch(const MqttReceived& in, const MessageQueue* mine);
  bool Deliver(const MqttReceived& in, const MessageQueue* mine);
  bool Interested(const Channel& c, const std::string& topic, const Address& addr,
                  const std::shared_ptr<const TrelMessage>& msg) const;
  std::string Prefix() const;
  std::string Prefixed(std::string_view topic, bool publishing) const;
  // `msg` with "src" filled, serialised.
  base::Result<std::string> Encode(const TrelMessage& msg) const;
  // Publishes to the final topic, waiting for the broker up to `wait` when given; with `now`
  // refused unless connected.
  base::Result<void> Send(const std::string& topic, std::string_view body,
                          std::optional<base::Duration> wait, bool now = false);
  base::Result<void> PublishAddress(const Address& addr, const TrelMessage& msg,
                                    std::optional<base::Duration> wait);

  base::Environment& env_;
  const int subQos_;
  const int pubQos_;

  struct Subscription {
    int qos = 0;
    int holders = 0;
  };
  base::Mutex subMu_;
  std::map<std::string, Subscription> subs_ LW_GUARDED_BY(subMu_);  // by filter as sent

  base::Mutex channelRegMu_;
  std::map<std::string, Channel, std::less<>> channels_ LW_GUARDED_BY(channelRegMu_);

  mutable base::SharedMutex prefixMu_;
  std::string globalTopicPrefix_ LW_GUARDED_BY(prefixMu_);
  mutable base::SharedMutex sourceMu_;
  std::string defaultSource_ LW_GUARDED_BY(sourceMu_);

  std::atomic<int> startFailRetryCount_{10};
  std::atomic<std::chrono::seconds> receiveChTimeout_{std::chrono::seconds(10)};
  std::atomic<base::Duration> subscribeTimeout_{std::chrono::seconds(20)};
  const base::Duration syncPublishTimeout_ = std::chrono::seconds(5);
  MessageHandler msgHandler_;
  std::function<void(std::chrono::seconds)> startRetryPause_;
  base::Mutex stoppingMu_;
  base::Condition stoppingChanged_;
  bool stopping_ LW_GUARDED_BY(stoppingMu_) = false;  // set by Stop, cleared by Start

  std::unique_ptr<MsgCompressor> compressor_;

  MqttOptions options_;  // what client_ was made from
  ConnectionLostHandler onLost_;
  std::string certDir_;
  std::string caBundle_;  // the trusted roots as one file made by ConfigureTls; removed at the end

  // Received messages between the network thread and the threads that dispatch them. When they
  // are this far behind (in messages or bytes), the network thread drops rather than stalls the
  // connection; drops are logged at most once a second, with their number.
  static constexpr std::size_t kHandoffMessages = 4096;
  static constexpr base::SteadyTime kNoTrim = base::SteadyTime::max();
  base::Mutex handoffMu_;
  std::deque<MqttReceived> received_ LW_GUARDED_BY(handoffMu_);
  bool dispatching_ LW_GUARDED_BY(handoffMu_) = false;   // one message at a time, in order
  int lendersIdle_ LW_GUARDED_BY(handoffMu_) = 0;        // threads waiting in Lend
  bool ownTimedWait_ LW_GUARDED_BY(handoffMu_) = false;  // the transport's thread on ownTimed_
  bool closed_ LW_GUARDED_BY(handoffMu_) = false;        // the transport's thread has ended
  // A second after the last large message the freed memory goes back to the system.
  base::SteadyTime trimAt_ LW_GUARDED_BY(handoffMu_) = kNoTrim;
  std::size_t handoffBytes_ LW_GUARDED_BY(handoffMu_) = 0;
  std::uint64_t dropped_ LW_GUARDED_BY(handoffMu_) = 0;  // since the last drop line
  base::SteadyTime droppedLogged_ LW_GUARDED_BY(handoffMu_){};
  std::condition_variable lenderCv_;  // the lenders
  std::condition_variable ownCv_;     // the transport's thread, without a deadline
  base::Condition ownTimed_;          // the same until the memory's release

  base::Mutex renewMu_;
  std::condition_variable_any renewCv_;
  std::uint64_t connections_ LW_GUARDED_BY(renewMu_) = 0;  // established connections so far
  // Requested and replaced after each renewal.
  mutable base::Mutex renewedMu_;
  std::stop_source renewed_ LW_GUARDED_BY(renewedMu_);

  // Declared after everything its callbacks touch, so it stops before they go.
  std::unique_ptr<MosquittoClient> client_;
  // Declared last: joined first.
  std::jthread dispatcher_;
  std::jthread renewer_;
};

// What NewMqttTransportFromConfigs builds a transport from. The password is a secret.
struct MqttConnectionConfigs {
  std::string ServerURI;
  std::string ClientID;
  std::string Username;
  std::string Password;
  bool CleanSession = false;
  std::uint8_t SubQos = 0;
  std::uint8_t PubQos = 0;
  std::string GlobalTopicPrefix;
  int StartFailRetryCount = 0;  // 0: 10
  std::string CertDir;
  std::string PrivateKeyFileName;
  std::string CertFileName;
  int ReceiveChTimeout = 0;  // seconds; 0: 10
  bool IsAws = false;
  // Without one a lost connection is logged as "connection lost with MQTT broker . Error : {}".
  MqttTransport::ConnectionLostHandler ConnectionLostHandler;
};
// Changes the record before the transport is built from it.
using MqttConnectionOption = std::function<void(MqttConnectionConfigs&)>;

// A transport that is not yet connected, set up like NewMqttTransport, with the record's prefix,
// certificate directory, retry count and channel wait. When both a key file and a certificate
// file are named, TLS is configured (ConfigureTls); a failure is logged as
// "Certificate loading error :" followed by the error, and the transport then cannot connect.
std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(
    base::Environment& env, MqttConnectionConfigs configs,
    const std::vector<MqttConnectionOption>& options = {});

// A transport that is not yet connected; it cannot fail. The client: the URI as its only server,
// the client id, user name and password as given, clean session as given, automatic
// reconnection with pauses growing to 10 min, keep-alive 30 s, connect time-out 30 s, MQTT 3.1.1.
std::shared_ptr<MqttTransport> NewMqttTransport(base::Environment& env, std::string server_uri,
                                                std::string client_id, std::string username,
                                                std::string password, bool clean_session,
                                                std::uint8_t sub_qos, std::uint8_t pub_qos);

}  // namespace trelkit
