#pragma once
// The thin layer over libmosquitto that the transport speaks MQTT through: one MQTT 3.1.1
// connection with clean session, keep-alive, automatic reconnection with growing pauses, and
// completion waits for subscribe, unsubscribe and publish acknowledgements matched by message id.
//
//   MosquittoClient client(options, {.on_message = [&](MqttReceived m) { handoff.TryPush(m); }});
//   if (auto r = client.Connect(); !r) return r;       // one attempt
//   std::vector<std::string> filters{"pt:j1/mt:cmd/#"};
//   client.Subscribe(filters, 1, 20s);                  // waits for the broker's SUBACK
//   client.Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", body, 1, false);  // hands over, no wait
//
// Bytes only: topics and payloads are plain strings, nothing here knows TREL.
//
// Threads: the callbacks run on the client's one network thread, one at a time and, for
// received messages, in arrival order. They must not block and must not call Connect or
// Disconnect; everything else may be called from any thread, also from a callback. Connect and
// Disconnect serialise with each other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

struct mosquitto;
struct mosquitto_message;

namespace trelkit {

// TLS for the broker connection. The key file is a secret: only its path is kept, and it is read
// by the library alone.
struct MqttTls {
  std::string ca_file{};    // PEM bundle of the trusted roots
  std::string cert_file{};  // the client's certificate; empty for none
  std::string key_file{};   // its private key; empty for none
  std::string alpn{};       // application protocol offered; empty for none
};

// What the client is made from. The password is a secret: it is handed to the library and never
// logged or shown.
struct MqttOptions {
  // "tcp://host:port", "mqtt://host:port", "host:port" or "host" (port 1883); "ssl://", "tls://"
  // or "mqtts://" default to port 8883 and need `tls`.
  std::string server_uri{};
  std::string client_id{};
  std::string username{};
  std::string password{};
  bool clean_session = true;
  std::chrono::seconds keep_alive{30};  // at least 5 s: the library refuses shorter ones
  // Longest wait for the outcome of one connection attempt (TCP connect and CONNACK).
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds max_reconnect_interval{600};
  // QoS 1 and 2 publications the library may hold at once, in flight or waiting for a
  // connection that is being restored; beyond it a publication is refused.
  std::size_t max_queued_publications = 1000;
  // When set, the connection is made over TLS, verifying the broker's certificate and name.
  std::optional<MqttTls> tls{};
};

struct MqttReceived {
  std::string topic{};
  std::string payload{};
  int qos = 0;
  bool retain = false;
};

class MosquittoClient {
 public:
  struct Callbacks {
    std::function<void(MqttReceived)> on_message{};
    // Every established connection: the first one and every automatic reconnection.
    std::function<void()> on_connected{};
    // An established connection that ended without Disconnect.
    std::function<void(const base::Error&)> on_connection_lost{};
  };

  MosquittoClient(MqttOptions options, Callbacks callbacks);
  ~MosquittoClient();  // disconnects
  MosquittoClient(const MosquittoClient&) = delete;
  MosquittoClient& operator=(const MosquittoClient&) = delete;

  // One connection attempt, waiting at most connect_timeout for the broker's answer. On success
  // the network thread runs and reconnects by itself after a loss; on failure nothing is left
  // running. Success at once when already connected.
  base::Result<void> Connect();
  // Gives the publications handed over before up to `quiesce` to be completed (acknowledged, or
  // written for QoS 0), then sends DISCONNECT and stops the network thread. Nothing happens when
  // not running.
  void Disconnect(base::Duration quiesce = base::Duration::zero());
  bool IsConnected() const;
  // Why the client cannot connect (a bad server address, TLS files the library refused), the
  // same error Connect would return; success otherwise.
  base::Result<void> Ready() const;

  // Hands the publication to the network thread; errors are immediate ones only (not connected,
  // too many publications held, a topic the library refuses). Never waits for the broker. After
  // the first established connection and until Disconnect, a QoS 1 or 2 publication made while
  // the connection is being restored is kept by the library and sent once it is back; QoS 0 and
  // a client that never connected get "mqtt: not connected".
  //
  // QoS 1 and 2 publications reach the broker in the order they were handed over, also across a
  // reconnection: what was kept (made during the outage, or sent before it and not
  // acknowledged) goes out before anything made after the return.
  base::Result<void> Publish(std::string_view topic, std::string_view payload, int qos,
                             bool retain);
  // A publication for the established connection alone, at QoS 0: it goes out on that
  // connection or not at all. The library sends a QoS 1 or 2 publication again on every
  // reconnection until the broker acknowledges it, and has no call to withdraw one, so one
  // handed over just before a loss that is not noticed yet would reach its peer on the next
  // connection, however late. While the connection is being restored the publication is refused
  // with "mqtt: not connected".
  base::Result<void> PublishNow(std::string_view topic, std::string_view payload, bool retain);
  // Publish, then waits at most `timeout` for the broker's acknowledgement (for QoS 0: until
  // the packet is written). A time-out is an error of kind kTimeout; a connection lost during
  // the wait ends it with an error of kind kUnavailable, as it does for the two below. Right
  // after a reconnection a QoS 1 or 2 publication first waits, within the same `timeout`, until
  // the kept ones are sent again.
  base::Result<void> PublishAndWait(std::string_view topic, std::string_view payload, int qos,
                                    bool retain, base::Duration timeout);
  // Subscribes every filter with `qos` in one request and waits at most `timeout` for the
  // SUBACK. A filter that the broker refuses fails the whole call, naming the filter. This wait
  // and the unsubscription's below end once `stop` is requested: the request has then gone out,
  // and the call fails with kind kCanceled.
  base::Result<void> Subscribe(std::span<const std::string> filters, int qos,
                               base::Duration timeout, std::stop_token stop = {});
  base::Result<void> Unsubscribe(const std::string& filter, base::Duration timeout,
                                 std::stop_token stop = {});

  const MqttOptions& Options() const { return options_; }

 private:
  // Matches acknowledgements to their waiters. The broker's answer can arrive before the sender
  // has learnt the message id from the library, so answers are kept while any waited-for send is
  // under way; answers nobody waits for are dropped. An answer is the list of granted QoS codes
  // of a SUBACK, empty for every other acknowledgement. A lost connection ends every wait begun
  // before it: those answers can no longer come.
  class Acks {
   public:
    // Returns the connection epoch to hand to Wait.
    std::uint64_t BeginSend();
    void EndSend(std::optional<int> mid);  // the id to wait for, none when the send failed
    void Complete(int mid, std::vector<int> granted = {});
    void ConnectionLost();
    base::Result<std::vector<int>> Wait(int mid, std::uint64_t epoch, base::Duration timeout,
                                        std::string_view what, std::stop_token stop);

   private:
    base::Mutex mu_;
    std::condition_variable_any cv_;  // any: a wait also ends at its caller's stop
    int sending_ = 0;
    std::uint64_t epoch_ = 0;
    std::unordered_set<int> waiting_;
    std::unordered_map<int, std::vector<int>> done_;
  };

  // Runs `send` (which returns the message id) and waits for its acknowledgement.
  template <typename Send>
  base::Result<std::vector<int>> SendAndWait(Send send, base::Duration timeout,
                                             std::string_view what, std::stop_token stop = {});

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* self, int mid);

  // mosquitto_publish, counted for Disconnect's quiesce. A QoS 1 or 2 publication made while the
  // connection is being restored counts as handed over. While settling_, a QoS 1 or 2 one is
  // held back (mid null) or waits until `deadline` for its turn (mid given, since the caller
  // waits for that id).
  int HandOver(int* mid, const std::string& topic, std::string_view payload, int qos, bool retain,
               std::chrono::steady_clock::time_point deadline = {});
  // Hands the held-back publications to the library in their order and ends settling_.
  // EndSettling takes mu_, from a callback.
  void ReleaseHeld() LW_REQUIRES(mu_);
  void EndSettling();
  void StopLoop() LW_REQUIRES(opMu_);

  const MqttOptions options_;
  const Callbacks callbacks_;
  std::string host_;
  int port_ = 0;
  std::optional<base::Error> initError_;  // a client that cannot connect, returned by Connect
  mosquitto* mosq_ = nullptr;             // owned; null only with initError_

  base::Mutex opMu_;  // Connect and Disconnect
  bool loopRunning_ LW_GUARDED_BY(opMu_) = false;
  // From the first established connection until Disconnect: QoS 1 and 2 publications are kept
  // by the library across a reconnection.
  std::atomic<bool> keeping_ = false;

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  bool connected_ LW_GUARDED_BY(mu_) = false;
  bool attemptPending_ LW_GUARDED_BY(mu_) = false;  // during Connect
  std::optional<base::Result<void>> attemptOutcome_ LW_GUARDED_BY(mu_);
  // Publications handed over and completed; a difference is outstanding work for Disconnect.
  // Counted instead of matched by id, because the completion can come before the id is known.
  std::uint64_t published_ LW_GUARDED_BY(mu_) = 0;
  std::uint64_t completed_ LW_GUARDED_BY(mu_) = 0;
  // PublishNow's publications not written yet, by message id; kept apart from the counts above,
  // since those that the connection's loss overtakes are never completed.
  std::unordered_set<int> unwritten_ LW_GUARDED_BY(mu_);
  // QoS 1 and 2 publications the library holds until the broker acknowledges them, by message
  // id. The library sends them again after a reconnection, but only once the connection
  // callback has returned: a publication handed over from another thread in between would go
  // out first, and a peer reading reports in arrival order would take the older for the newer.
  std::unordered_set<int> unacked_ LW_GUARDED_BY(mu_);
  // From a reconnection that found unacknowledged publications until the library has sent them
  // again (its next callback, which comes after that): QoS 1 and 2 publications are held back.
  bool settling_ LW_GUARDED_BY(mu_) = false;
  // Hand-overs inside the library's call, made without mu_, and the ids the broker acknowledged
  // before their hand-over had recorded them.
  int handing_ LW_GUARDED_BY(mu_) = 0;
  std::unordered_set<int> ackedEarly_ LW_GUARDED_BY(mu_);
  struct Held {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
  };
  std::deque<Held> held_ LW_GUARDED_BY(mu_);  // only while settling_

  Acks acks_;
};

}  // namespace trelkit
