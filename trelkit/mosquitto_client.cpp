#include "trelkit/mosquitto_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/log.h"
#include "base/recover.h"

namespace trelkit {
namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Our own outcomes of a hand-over, beside the library's codes.
constexpr int kErrTooManyHeld = 1000;
constexpr int kErrHeldTooLong = 1001;
// The library's largest payload (MQTT's remaining length less the smallest header).
constexpr std::size_t kMaxPayload = 268435455;

// `err` is errno as it stood right after the failing call.
Error LibError(int rc, std::string_view what, int err = 0) {
  if (rc == kErrTooManyHeld) {
    return Error::Kind(ErrorKind::kUnavailable,
                       "mqtt: {}: too many publications waiting for the broker", what);
  }
  if (rc == kErrHeldTooLong) {
    return Error::Kind(ErrorKind::kTimeout,
                       "mqtt: {}: the publications kept for the broker were not sent again in time",
                       what);
  }
  if (rc == MOSQ_ERR_ERRNO && err != 0) {
    return Error::Kind(ErrorKind::kUnavailable, "mqtt: {}: {}", what,
                       std::generic_category().message(err));
  }
  ErrorKind kind = ErrorKind::kUnknown;
  switch (rc) {
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_CONN_REFUSED:
    case MOSQ_ERR_KEEPALIVE:
    case MOSQ_ERR_ERRNO:
      kind = ErrorKind::kUnavailable;
      break;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
      kind = ErrorKind::kInvalid;
      break;
    default:
      break;
  }
  return Error::Kind(kind, "mqtt: {}: {}", what, mosquitto_strerror(rc));
}

// What mosquitto_publish refuses at once, for a publication held back before it gets there.
int CheckPublication(const std::string& topic, std::string_view payload) {
  if (mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return MOSQ_ERR_MALFORMED_UTF8;
  }
  if (payload.size() > kMaxPayload) return MOSQ_ERR_PAYLOAD_SIZE;
  if (mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS) return MOSQ_ERR_INVAL;
  return MOSQ_ERR_SUCCESS;
}

Error NotConnected() { return Error::Kind(ErrorKind::kUnavailable, "mqtt: not connected"); }

// The library takes C strings: a NUL inside would silently cut the topic short.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<std::pair<std::string, int>> ParseServerUri(std::string_view uri, bool tls) {
  bool secure = false;
  if (auto sep = uri.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = uri.substr(0, sep);
    secure = scheme == "ssl" || scheme == "tls" || scheme == "mqtts";
    if (scheme != "tcp" && scheme != "mqtt" && !secure) {
      return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: unsupported server scheme {}", scheme));
    }
    uri.remove_prefix(sep + 3);
  }
  if (secure && !tls) {
    return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: a TLS server needs a TLS configuration"));
  }
  while (uri.ends_with('/')) uri.remove_suffix(1);
  int port = secure ? 8883 : 1883;
  if (auto colon = uri.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = uri.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) {
      return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: bad port in server address"));
    }
    uri = uri.substr(0, colon);
  }
  if (uri.empty())
    return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: server address has no host"));
  return std::pair{std::string(uri), port};
}

void Guarded(const std::function<void()>& f) {
  // The library is C: nothing may unwind into it.
  base::Recover(f, [](const base::Crash& c) {
    base::log::Error(fmt::format("mqtt: callback crashed: {}", c.what));
  });
}

}  // namespace

std::uint64_t MosquittoClient::Acks::BeginSend() {
  base::MutexLock lock(mu_);
  ++sending_;
  return epoch_;
}

void MosquittoClient::Acks::EndSend(std::optional<int> mid) {
  base::MutexLock lock(mu_);
  --sending_;
  if (mid) waiting_.insert(*mid);
  if (sending_ == 0) {
    std::erase_if(done_, [&](const auto& entry) { return !waiting_.contains(entry.first); });
  }
}

void MosquittoClient::Acks::Complete(int mid, std::vector<int> granted) {
  {
    base::MutexLock lock(mu_);
    if (sending_ == 0 && !waiting_.contains(mid)) return;
    done_.insert_or_assign(mid, std::move(granted));
  }
  cv_.notify_all();
}

void MosquittoClient::Acks::ConnectionLost() {
  {
    base::MutexLock lock(mu_);
    ++epoch_;
  }
  cv_.notify_all();
}

Result<std::vector<int>> MosquittoClient::Acks::Wait(int mid, std::uint64_t epoch,
                                                     base::Duration timeout, std::string_view what,
                                                     std::stop_token stop) {
  base::UniqueLock lock(mu_);
  // check-time: the broker answers on the library's network thread, which no environment counts
  cv_.wait_for(lock, stop, timeout, [&] { return done_.contains(mid) || epoch_ != epoch; });
  waiting_.erase(mid);
  if (auto node = done_.extract(mid)) return std::move(node.mapped());
  if (stop.stop_requested()) {
    return Fail(
        Error::Kind(ErrorKind::kCanceled, "mqtt: stopped before the {} was acknowledged", what));
  }
  if (epoch_ != epoch) {
    return Fail(Error::Kind(ErrorKind::kUnavailable,
                            "mqtt: connection lost before the {} was acknowledged", what));
  }
  return Fail(Error::Kind(ErrorKind::kTimeout, "mqtt: {} not acknowledged in time", what));
}

MosquittoClient::MosquittoClient(MqttOptions options, Callbacks callbacks)
    : options_(std::move(options)), callbacks_(std::move(callbacks)) {
  InitLibrary();
  if (auto hp = ParseServerUri(options_.server_uri, options_.tls.has_value())) {
    std::tie(host_, port_) = *hp;
  } else {
    initError_ = hp.error();
  }
  mosq_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                        options_.clean_session, this);
  if (mosq_ == nullptr) {
    // Only a lack of memory or a kept session without client id get here.
    initError_ = Error::Kind(ErrorKind::kInvalid, "mqtt: cannot make a client: {}",
                             std::generic_category().message(errno));
    return;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Requests and their answers are small packets: Nagle's delay would dominate a round trip.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!options_.username.empty() || !options_.password.empty()) {
    mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                              options_.password.empty() ? nullptr : options_.password.c_str());
  }
  if (options_.tls && !initError_) {
    const MqttTls& tls = *options_.tls;
    auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
    int rc = mosquitto_tls_set(mosq_, path(tls.ca_file), nullptr, path(tls.cert_file),
                               path(tls.key_file), nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !tls.alpn.empty()) {
      rc = mosquitto_string_option(mosq_, MOSQ_OPT_TLS_ALPN, tls.alpn.c_str());
    }
    if (rc != MOSQ_ERR_SUCCESS) initError_ = LibError(rc, "tls");
  }
  // The pause grows by a second per failed attempt: grown by its square, it found a broker back
  // from a restart only after 5 to 30 s, and every device command waits for the connection.
  mosquitto_reconnect_delay_set(
      mosq_, 1, static_cast<unsigned>(options_.max_reconnect_interval.count()), false);
  mosquitto_connect_callback_set(mosq_, &OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &OnDisconnect);
  mosquitto_message_callback_set(mosq_, &OnMessage);
  mosquitto_publish_callback_set(mosq_, &OnPublish);
  mosquitto_subscribe_callback_set(mosq_, &OnSubscribe);
  mosquitto_unsubscribe_callback_set(mosq_, &OnUnsubscribe);
}

MosquittoClient::~MosquittoClient() {
  Disconnect();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

Result<void> MosquittoClient::Connect() {
  base::MutexLock op(opMu_);
  if (initError_) return Fail(*initError_);
  if (IsConnected()) return {};
  // A loop still trying to restore a lost connection would race this attempt.
  StopLoop();
  {
    base::MutexLock lock(mu_);
    attemptPending_ = true;
    attemptOutcome_.reset();
  }
  auto finish = [&](Result<void> outcome) {
    opMu_.AssertHeld();  // a lambda of Connect's, run under its lock
    {
      base::MutexLock lock(mu_);
      attemptPending_ = false;
    }
    if (!outcome) StopLoop();
    return outcome;
  };
  int rc = mosquitto_connect_async(mosq_, host_.c_str(), port_,
                                   static_cast<int>(options_.keep_alive.count()));
  int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) return finish(Fail(LibError(rc, "connect", err)));
  if (rc = mosquitto_loop_start(mosq_); rc != MOSQ_ERR_SUCCESS) {
    return finish(Fail(LibError(rc, "start network loop")));
  }
  loopRunning_ = true;
  base::UniqueLock lock(mu_);
  // check-time: the broker answers on the library's network thread, which no environment counts
  if (!cv_.wait_for(lock.native(), options_.connect_timeout, [&] {
        mu_.AssertHeld();
        return attemptOutcome_.has_value();
      })) {
    lock.unlock();
    return finish(Fail(Error::Kind(ErrorKind::kTimeout, "mqtt: connect timed out")));
  }
  Result<void> outcome = *attemptOutcome_;
  lock.unlock();
  if (outcome) keeping_ = true;
  return finish(std::move(outcome));
}

void MosquittoClient::Disconnect(base::Duration quiesce) {
  base::MutexLock op(opMu_);
  keeping_ = false;
  if (!loopRunning_) return;
  {
    base::UniqueLock lock(mu_);
    // check-time: the flush before a disconnect runs after the service's stop
    cv_.wait_for(lock.native(), quiesce, [&] {
      mu_.AssertHeld();
      return (completed_ >= published_ && unwritten_.empty()) || !connected_;
    });
  }
  StopLoop();
}

void MosquittoClient::StopLoop() {
  if (!loopRunning_) return;
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  loopRunning_ = false;
  base::MutexLock lock(mu_);
  connected_ = false;
  unwritten_.clear();
  // Nothing is kept past a requested disconnect; what the library still holds was handed over
  // before and stays in unacked_.
  published_ -= held_.size();
  held_.clear();
  settling_ = false;
  cv_.notify_all();
}

Result<void> MosquittoClient::Ready() const {
  if (initError_) return Fail(*initError_);
  return {};
}

bool MosquittoClient::IsConnected() const {
  base::MutexLock lock(mu_);
  return connected_;
}

template <typename Send>
Result<std::vector<int>> MosquittoClient::SendAndWait(Send send, base::Duration timeout,
                                                      std::string_view what, std::stop_token stop) {
  if (!IsConnected()) return Fail(NotConnected());
  // check-time: the broker answers on the library's network thread, which no environment counts
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t epoch = acks_.BeginSend();
  int mid = 0;
  int rc = send(&mid, deadline);
  int err = errno;
  acks_.EndSend(rc == MOSQ_ERR_SUCCESS ? std::optional(mid) : std::nullopt);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(LibError(rc, what, err));
  // check-time: the broker answers on the library's network thread, which no environment counts
  base::Duration left = deadline - std::chrono::steady_clock::now();
  return acks_.Wait(mid, epoch, std::max(left, base::Duration::zero()), what, std::move(stop));
}

int MosquittoClient::HandOver(int* mid, const std::string& topic, std::string_view payload, int qos,
                              bool retain, std::chrono::steady_clock::time_point deadline) {
  // The check of settling_ and the count of hand-overs under way are under mu_, so that the
  // network thread's OnConnect sees every hand-over on one side of its own: one that began after
  // the return is held back until the library has sent what it kept. The library call itself is
  // made without mu_: a burst of publications holding it would starve the network thread's
  // callbacks, and with them the acknowledgements that make room for more.
  base::UniqueLock lock(mu_);
  if (qos > 0 && settling_) {
    if (mid == nullptr) {
      if (published_ - completed_ >= options_.max_queued_publications) return kErrTooManyHeld;
      if (int rc = CheckPublication(topic, payload); rc != MOSQ_ERR_SUCCESS) return rc;
      held_.push_back(Held{topic, std::string(payload), qos, retain});
      ++published_;
      return MOSQ_ERR_SUCCESS;
    }
    // The caller waits for this publication's id: it waits for its turn instead.
    // check-time: the broker answers on the library's network thread, which no environment counts
    if (!cv_.wait_until(lock.native(), deadline, [&] {
          mu_.AssertHeld();
          return !settling_;
        }))
      return kErrHeldTooLong;
  }
  if (qos > 0 && published_ - completed_ >= options_.max_queued_publications) {
    return kErrTooManyHeld;
  }
  ++published_;
  ++handing_;
  lock.unlock();
  int id = 0;
  int rc = mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain);
  int err = errno;
  lock.lock();
  --handing_;
  // Without a connection the library queues a QoS 1 or 2 publication before it finds it cannot
  // send it now, and sends it after the reconnection.
  if (rc == MOSQ_ERR_NO_CONN && qos > 0 && keeping_) rc = MOSQ_ERR_SUCCESS;
  if (rc != MOSQ_ERR_SUCCESS) {
    --published_;
    errno = err;
    return rc;
  }
  // The acknowledgement may have come before this thread had the lock again. What the set holds
  // of other publications (a QoS 0 one has no place in unacked_) concerns no hand-over once none
  // is under way.
  if (ackedEarly_.erase(id) == 0 && qos > 0) unacked_.insert(id);
  if (handing_ == 0) ackedEarly_.clear();
  if (mid != nullptr) *mid = id;
  return rc;
}

void MosquittoClient::ReleaseHeld() {
  settling_ = false;
  for (Held& h : held_) {
    int id = 0;
    int rc = mosquitto_publish(mosq_, &id, h.topic.c_str(), static_cast<int>(h.payload.size()),
                               h.payload.data(), h.qos, h.retain);
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
      unacked_.insert(id);
    } else {
      // Checked when it was held back; only a lack of memory gets here.
      ++completed_;
      base::log::Error(
          fmt::format("mqtt: a held publication was lost: {}", mosquitto_strerror(rc)));
    }
  }
  held_.clear();
  cv_.notify_all();
}

Result<void> MosquittoClient::Publish(std::string_view topic, std::string_view payload, int qos,
                                      bool retain) {
  if (HasNul(topic)) return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: topic holds a NUL"));
  if (!IsConnected() && !(qos > 0 && keeping_)) return Fail(NotConnected());
  std::string t(topic);
  int rc = HandOver(nullptr, t, payload, qos, retain);
  int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) return Fail(LibError(rc, "publish", err));
  return {};
}

Result<void> MosquittoClient::PublishNow(std::string_view topic, std::string_view payload,
                                         bool retain) {
  if (HasNul(topic)) return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: topic holds a NUL"));
  std::string t(topic);
  // Handed over under mu_, the publication precedes the noticing of a loss (OnDisconnect), and
  // so the clean-up of the library's outgoing packets before its next connection: it can never
  // go out on a later connection. The network thread waits at most for the copy into the
  // library's queue, and no lock mosquitto_publish takes is held by that thread in a callback,
  // from which the library lets us publish.
  base::MutexLock lock(mu_);
  if (!connected_) return Fail(NotConnected());
  int mid = 0;
  int rc = mosquitto_publish(mosq_, &mid, t.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, retain);
  int err = errno;
  if (rc == MOSQ_ERR_NO_CONN) return Fail(NotConnected());
  if (rc != MOSQ_ERR_SUCCESS) return Fail(LibError(rc, "publish", err));
  unwritten_.insert(mid);
  return {};
}

Result<void> MosquittoClient::PublishAndWait(std::string_view topic, std::string_view payload,
                                             int qos, bool retain, base::Duration timeout) {
  if (HasNul(topic)) return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: topic holds a NUL"));
  std::string t(topic);
  auto acked = SendAndWait(
      [&](int* mid, auto deadline) { return HandOver(mid, t, payload, qos, retain, deadline); },
      timeout, "publish");
  if (!acked) return Fail(acked.error());
  return {};
}

Result<void> MosquittoClient::Subscribe(std::span<const std::string> filters, int qos,
                                        base::Duration timeout, std::stop_token stop) {
  if (filters.empty()) return {};
  std::vector<char*> c_filters;
  for (const auto& f : filters) {
    if (HasNul(f)) return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: topic filter holds a NUL"));
    c_filters.push_back(const_cast<char*>(f.c_str()));
  }
  auto granted = SendAndWait(
      [&](int* mid, auto) {
        return mosquitto_subscribe_multiple(mosq_, mid, static_cast<int>(c_filters.size()),
                                            c_filters.data(), qos, 0, nullptr);
      },
      timeout, "subscribe", std::move(stop));
  if (!granted) return Fail(granted.error());
  std::string refused;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i >= granted->size() || (*granted)[i] < 0 || (*granted)[i] > 2) {
      refused += refused.empty() ? filters[i] : ", " + filters[i];
    }
  }
  if (!refused.empty()) return Fail("mqtt: broker refused the subscription to {}", refused);
  return {};
}

Result<void> MosquittoClient::Unsubscribe(const std::string& filter, base::Duration timeout,
                                          std::stop_token stop) {
  if (HasNul(filter))
    return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: topic filter holds a NUL"));
  auto acked =
      SendAndWait([&](int* mid, auto) { return mosquitto_unsubscribe(mosq_, mid, filter.c_str()); },
                  timeout, "unsubscribe", std::move(stop));
  if (!acked) return Fail(acked.error());
  return {};
}

void MosquittoClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MosquittoClient*>(self);
  {
    base::MutexLock lock(c->mu_);
    if (rc == 0) {
      c->connected_ = true;
      // The library sends what it kept once this callback has returned.
      c->settling_ = !c->unacked_.empty() || c->handing_ > 0;
    }
    if (c->attemptPending_ && !c->attemptOutcome_) {
      c->attemptOutcome_ = rc == 0 ? Result<void>()
                                   : Fail(Error::Kind(ErrorKind::kUnavailable, "mqtt: connect: {}",
                                                      mosquitto_connack_string(rc)));
    }
  }
  c->cv_.notify_all();
  if (rc == 0 && c->callbacks_.on_connected) Guarded(c->callbacks_.on_connected);
}

void MosquittoClient::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MosquittoClient*>(self);
  int err = errno;
  bool was_connected;
  {
    base::MutexLock lock(c->mu_);
    was_connected = c->connected_;
    c->connected_ = false;
    // Gone with the connection: the library drops its unwritten packets before connecting again.
    c->unwritten_.clear();
    // Behind what it kept, the library now keeps the held-back ones too, in their order.
    if (c->settling_) c->ReleaseHeld();
    if (c->attemptPending_ && !c->attemptOutcome_) {
      c->attemptOutcome_ = Fail(LibError(rc, "connect", err));
    }
  }
  c->cv_.notify_all();
  c->acks_.ConnectionLost();
  if (was_connected && rc != 0 && c->callbacks_.on_connection_lost) {
    Guarded([&] { c->callbacks_.on_connection_lost(LibError(rc, "connection lost", err)); });
  }
}

void MosquittoClient::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MosquittoClient*>(self);
  if (!c->callbacks_.on_message) return;
  Guarded([&] {
    MqttReceived r;
    r.topic = m->topic;
    r.qos = m->qos;
    r.retain = m->retain;
    if (m->payloadlen > 0) {
      r.payload.assign(static_cast<const char*>(m->payload),
                       static_cast<std::size_t>(m->payloadlen));
    }
    c->callbacks_.on_message(std::move(r));
  });
}

void MosquittoClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MosquittoClient*>(self);
  {
    base::MutexLock lock(c->mu_);
    if (c->unwritten_.erase(mid) == 0) {
      ++c->completed_;
      if (c->unacked_.erase(mid) == 0 && c->handing_ > 0) c->ackedEarly_.insert(mid);
    }
    // Any callback after the connection's comes after the library's send of what it kept.
    if (c->settling_) c->ReleaseHeld();
  }
  c->cv_.notify_all();
  c->acks_.Complete(mid);
}

void MosquittoClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* c = static_cast<MosquittoClient*>(self);
  c->EndSettling();
  c->acks_.Complete(mid, std::vector<int>(granted, granted + count));
}

void MosquittoClient::OnUnsubscribe(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MosquittoClient*>(self);
  c->EndSettling();
  c->acks_.Complete(mid);
}

void MosquittoClient::EndSettling() {
  // The renewal's subscription after a reconnection ends the hold even if no acknowledgement
  // of a kept publication comes.
  base::MutexLock lock(mu_);
  if (settling_) ReleaseHeld();
}

}  // namespace trelkit
