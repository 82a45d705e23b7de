/*
 * Carries messages between an MQTT broker and the queues of the program's consumers. On the way
 * in, the client's network thread only appends to a bounded hand-off queue; the transport's
 * dispatcher thread, or a consumer's thread lent through Lend, takes one message at a time,
 * decodes it and offers it to each interested channel. On the way out, the publishing methods
 * encode the envelope and all pass through Send, which checks the topic. Subscriptions are counted
 * per filter, and a renewal thread subscribes them again after each connection. TLS has to be
 * configured before Start, because that replaces the client.
 */
#include "trelkit/transport.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/recover.h"
#include "trelkit/utils/topic.h"

namespace trelkit {
namespace {

namespace log = base::log;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

// Only Stop grants the connection this time to finish; SetOptions and the destructor disconnect
// without naming one.
constexpr auto kStopQuiesce = 250ms;
// A body at least this large marks the memory for release a second later.
constexpr std::size_t kTrimAfter = 256u << 10;

// The transport's texts that the hub's peers read in its log are kept byte for byte, their odd
// spaces and stops included; each is followed directly by its detail.
constexpr char kConnectionLost[] = "<MqttAd> Connection lost with MQTT broker . Error : ";
constexpr char kConfigsConnectionLost[] = "connection lost with MQTT broker . Error : ";
constexpr char kCertificateLoadingError[] = "Certificate loading error :";
constexpr char kConnecting[] = "<MqttAd> Connecting to MQTT broker ";
constexpr char kConnectionFailedRetrying[] =
    "<MqttAd> Connection failed , retrying after {} sec.... ";
constexpr char kSubscribing[] = "<MqttAd> Subscribing to topic:";
constexpr char kCantSubscribe[] = "<MqttAd> Can't subscribe. Error :";
constexpr char kUnsubscribing[] = "<MqttAd> Unsubscribing from topic:";
constexpr char kConnectionEstablished[] = "<MqttAd> Connection established with MQTT broker .";
constexpr char kRenewalCantSubscribe[] = "Can't subscribe. Error :";
constexpr char kFilterCrashed[] = "<MqttAd> Filter CRASHED with error :";
constexpr char kOnMessageCrashed[] = "<MqttAd> onMessage CRASHED with error :";
constexpr char kNewMessage[] = "<MqttAd> New msg from TOPIC: ";
constexpr char kErrorProcessingAddress[] = "<MqttAd> Error processing address :";
constexpr char kUnknownPayload[] = "<MqttAd> Unknown binary payload :";
constexpr char kErrorProcessingPayload[] = "<MqttAd> Error processing payload :";
constexpr char kNotWhole[] =
    "<MqttAd> Message is not one whole JSON object, dropped. Topic:{} Body:{}";
constexpr char kChannelNotRead[] = "<MqttAd> Channel is not read for {}";
constexpr char kPublishing[] = "<MqttAd> Publishing msg to topic:";
constexpr char kPublishUnknownPayload[] = "<MqttAd> Publish - unknown binary payload :";

// An empty string is blank too. The characters are taken as unsigned because isspace is undefined
// for negative values.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The texts are joined only when tracing is on, so a trace line on the message path costs little
// otherwise.
void Trace(std::string_view text, std::string_view detail) {
  if (log::Enabled(log::Level::kTrace)) log::Trace(std::string(text) + std::string(detail));
}

// Topics of publications come from outside too (a request's "resp_to"); a PUBLISH to an empty
// topic, a wildcard or a topic cut short by a NUL would make the broker drop the connection or
// reach the wrong topic.
Result<void> CheckPublishTopic(std::string_view topic) {
  // The length is given because a view made from the bare literal would end at the NUL and leave
  // it out of the search.
  if (topic.empty() || topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: invalid topic for publishing: {}",
                            QuotePeerText(topic)));
  }
  return {};
}

}  // namespace

MqttTransport::MqttTransport(base::Environment& env, MqttOptions options, std::uint8_t sub_qos,
                             std::uint8_t pub_qos, ConnectionLostHandler on_lost)
    : env_(env),
      subQos_(sub_qos),
      pubQos_(pub_qos),
      startRetryPause_([this](std::chrono::seconds d) {
        // The default pause between attempts waits on a condition instead of sleeping, so Stop or
        // the environment's stop ends it early. A handler set by SetStartRetryPause replaces it.
        base::UniqueLock lock(stoppingMu_);
        stoppingChanged_.WaitFor(lock, d, env_.Stop().Token(), [&] {
          stoppingMu_.AssertHeld();
          return stopping_;
        });
      }),
      stoppingChanged_(env),
      compressor_(NewMsgCompressor()),
      options_(std::move(options)),
      onLost_(std::move(on_lost)),
      ownTimed_(env) {
  if (!onLost_) {
    onLost_ = [](const Error& e) { log::Error(kConnectionLost + e.Text()); };
  }
  // The client exists before the threads start, since the renewal thread calls it without
  // checking.
  client_ = std::make_unique<MosquittoClient>(options_, MakeCallbacks());
  dispatcher_ = env_.StartThread([this](std::stop_token st) { RunDispatcher(st); });
  renewer_ = env_.StartThread([this](std::stop_token st) { RunRenewal(st); });
}

MqttTransport::~MqttTransport() {
  client_->Disconnect();
  renewer_.request_stop();
  dispatcher_.request_stop();
  // The roots file made by ConfigureTls belongs to this object; the name is empty when none was
  // made.
  if (!caBundle_.empty()) ::unlink(caBundle_.c_str());
}

MosquittoClient::Callbacks MqttTransport::MakeCallbacks() {
  MosquittoClient::Callbacks callbacks;
  // The callbacks hold a bare pointer to the transport, so the client must not outlive it.
  callbacks.on_message = [this](MqttReceived m) { Receive(std::move(m)); };
  callbacks.on_connected = [this] { OnConnected(); };
  callbacks.on_connection_lost = [this](const Error& e) { onLost_(e); };
  return callbacks;
}

// Call it before Start and while no other thread uses the transport: client_ is replaced without a
// lock, and the new client is not connected. Remembered subscriptions stay in subs_ and are sent
// after the next connection.
void MqttTransport::SetOptions(MqttOptions options) {
  client_->Disconnect();
  options_ = std::move(options);
  client_ = std::make_unique<MosquittoClient>(options_, MakeCallbacks());
}

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Fail(
        Error::Kind(ErrorKind::kIO, "open {}: {}", path, std::generic_category().message(errno)));
  }
  std::ostringstream text;
  // For an empty file this marks only `text` as failed, not `in`, so the result is an empty string
  // and not an error.
  text << in.rdbuf();
  if (in.bad()) return Fail(Error::Kind(ErrorKind::kIO, "read {}", path));
  return text.str();
}

// With the directory "/etc/hub", "client.pem" becomes "/etc/hub/client.pem", while
// "/keys/client.pem" stays as it is. An empty name stays empty and so never turns into the
// directory itself.
std::string InDir(const std::string& dir, const std::string& name) {
  if (name.empty() || dir.empty() || name.front() == '/') return name;
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// Reads and checks every file before it replaces the options, so a missing or unreadable file
// leaves the current client and its options in place.
Result<void> MqttTransport::ConfigureTls(const std::string& key_file, const std::string& cert_file,
                                         const std::string& cert_dir, bool is_aws) {
  MqttTls tls;
  // AWS IoT recognises MQTT with client certificates by this ALPN name.
  if (is_aws) tls.alpn = "x-amzn-mqtt-ca";
  std::string roots;
  for (std::string_view name : {"root-ca-1.pem", "root-ca-2.pem", "root-ca-3.pem"}) {
    auto pem = ReadWholeFile(InDir(cert_dir, std::string(name)));
    if (!pem) {
      if (name == "root-ca-1.pem") return Fail(pem.error());  // the others are optional
      continue;
    }
    roots += *pem;
    // Without the line break, the END line of one certificate and the BEGIN line of the next would
    // run together and the joined file would not parse.
    if (!roots.ends_with('\n')) roots += '\n';
  }
  log::Info("CA certificates are loaded.");
  if (!cert_file.empty()) {
    tls.cert_file = InDir(cert_dir, cert_file);
    if (auto pem = ReadWholeFile(tls.cert_file); !pem) return Fail(pem.error());
    log::Info("Certificate is loaded.");
    // An empty key name fails the check below, so a certificate without a key is refused as well.
    tls.key_file = InDir(cert_dir, key_file);
    // The key is a secret: the library reads it, we only make sure it can.
    if (::access(tls.key_file.c_str(), R_OK) != 0) {
      return Fail(Error::Kind(ErrorKind::kIO, "open {}: {}", tls.key_file,
                              std::generic_category().message(errno)));
    }
  } else if (!key_file.empty()) {
    return Fail("key specified but cert is not specified");
  }
  // The library takes the roots as one file.
  if (caBundle_.empty()) {
    // The file is made once per transport and rewritten by later calls, so the destructor has one
    // name to remove. mkstemp puts the real name in place of the X's, which is why the name is
    // stored only afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "lw-mqtt-roots-XXXXXX").string();
    int fd = ::mkstemp(templ.data());
    if (fd < 0) {
      return Fail(Error::Kind(ErrorKind::kIO, "make the roots file: {}",
                              std::generic_category().message(errno)));
    }
    ::close(fd);
    caBundle_ = templ;
  }
  {
    // The stream's own scope closes the file before the client gets its name. The flush brings out
    // write errors, such as a full disk, while they can still be returned.
    std::ofstream out(caBundle_, std::ios::binary | std::ios::trunc);
    out << roots;
    if (!out.flush()) return Fail(Error::Kind(ErrorKind::kIO, "write {}", caBundle_));
  }
  tls.ca_file = caBundle_;
  // A copy, so that the server, the client id and the credentials carry over and only the TLS part
  // changes.
  MqttOptions options = options_;
  options.tls = std::move(tls);
  SetOptions(std::move(options));
  return client_->Ready();
}

std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(
    base::Environment& env, MqttConnectionConfigs configs,
    const std::vector<MqttConnectionOption>& options) {
  // The options edit the record before any field is read, so they win over what the caller put
  // there.
  for (const auto& option : options) option(configs);
  MqttOptions client;
  client.server_uri = configs.ServerURI;
  client.client_id = configs.ClientID;
  client.username = configs.Username;
  client.password = configs.Password;
  client.clean_session = configs.CleanSession;
  auto on_lost = configs.ConnectionLostHandler;
  if (!on_lost) {
    on_lost = [](const Error& e) { log::Error(kConfigsConnectionLost + e.Text()); };
  }
  auto mqtt = std::make_shared<MqttTransport>(env, std::move(client), configs.SubQos,
                                              configs.PubQos, std::move(on_lost));
  mqtt->SetGlobalTopicPrefix(configs.GlobalTopicPrefix);
  mqtt->SetCertDir(configs.CertDir);
  // Zero stands for the default of 10, which Start turns into at most nine attempts.
  mqtt->SetStartAutoRetryCount(configs.StartFailRetryCount == 0 ? 10 : configs.StartFailRetryCount);
  mqtt->SetReceiveChTimeout(
      std::chrono::seconds(configs.ReceiveChTimeout == 0 ? 10 : configs.ReceiveChTimeout));
  // Both names are needed for TLS to be configured here; with only one of them ConfigureTls is not
  // called and nothing is logged.
  if (!configs.PrivateKeyFileName.empty() && !configs.CertFileName.empty()) {
    if (auto r = mqtt->ConfigureTls(configs.PrivateKeyFileName, configs.CertFileName,
                                    configs.CertDir, configs.IsAws);
        !r) {
      log::Error(kCertificateLoadingError + r.error().Text());
    }
  }
  return mqtt;
}

std::shared_ptr<MqttTransport> NewMqttTransport(base::Environment& env, std::string server_uri,
                                                std::string client_id, std::string username,
                                                std::string password, bool clean_session,
                                                std::uint8_t sub_qos, std::uint8_t pub_qos) {
  MqttOptions options;
  options.server_uri = std::move(server_uri);
  options.client_id = std::move(client_id);
  options.username = std::move(username);
  options.password = std::move(password);
  options.clean_session = clean_session;
  return std::make_shared<MqttTransport>(env, std::move(options), sub_qos, pub_qos);
}

bool MqttTransport::Stopping() {
  base::MutexLock lock(stoppingMu_);
  return stopping_ || env_.Stop().Requested();
}

// Makes at most startFailRetryCount_ - 1 attempts and pauses i * i seconds after each failed one.
// A count of 4 gives three attempts with pauses of 1, 4 and 9 seconds, the last of them before the
// error is returned. Clearing stopping_ first lets a stopped transport start again.
Result<void> MqttTransport::Start() {
  {
    base::MutexLock lock(stoppingMu_);
    stopping_ = false;
  }
  log::Info(kConnecting);
  std::optional<Error> last;
  for (int i = 1; i < startFailRetryCount_; ++i) {
    auto connected = client_->Connect();
    if (connected) return {};
    last = connected.error();
    // The reason (a refusal such as "not authorised", a time-out) on its own line; the retry
    // line keeps its text.
    log::Error("<MqttAd> Connection attempt failed. Error : " + last->Text());
    log::Info(fmt::format(kConnectionFailedRetrying, i * i));
    startRetryPause_(std::chrono::seconds(i * i));
    // A stop ends the pause early but not the loop, so it is checked before the next attempt.
    if (Stopping()) break;
  }
  // Reached when the count is below 2, as the loop then never runs.
  if (!last) return Fail(Error::Kind(ErrorKind::kInvalid, "mqtt: no connection attempt allowed"));
  return Fail(*last);
}

void MqttTransport::Stop() {
  {
    base::MutexLock lock(stoppingMu_);
    // Set under the mutex, so a pause that has just found it false is already waiting when the
    // notification comes.
    stopping_ = true;
  }
  stoppingChanged_.NotifyAll();
  client_->Disconnect(kStopQuiesce);
}

std::string MqttTransport::Prefix() const {
  base::ReaderLock lock(prefixMu_);
  return globalTopicPrefix_;
}

// The result for a subscription is also its key in subs_, so Subscribe and Unsubscribe have to
// build it in the same way.
std::string MqttTransport::Prefixed(std::string_view topic, bool publishing) const {
  std::string prefix = Prefix();
  // Publications keep their topic under a blank prefix, also one that starts with "/".
  if (publishing && IsBlank(prefix)) return std::string(topic);
  return AddGlobalPrefixToTopic(prefix, topic);
}

// Filters already in subs_ keep the prefix they were subscribed with. Unsubscribing after a change
// looks for a different key, so set the prefix before subscribing.
void MqttTransport::SetGlobalTopicPrefix(std::string prefix) {
  base::MutexLock lock(prefixMu_);
  globalTopicPrefix_ = std::move(prefix);
}

void MqttTransport::SetDefaultSource(std::string source) {
  base::MutexLock lock(sourceMu_);
  defaultSource_ = std::move(source);
}

Result<void> MqttTransport::Subscribe(std::string_view topic, std::stop_token stop) {
  if (IsBlank(topic)) return {};
  // Held through the wait for the broker: a second caller for the same filter waits and then finds
  // the entry, and the renewal cannot run in between.
  base::MutexLock lock(subMu_);
  std::string filter = Prefixed(topic, false);
  log::Debug(kSubscribing + filter);
  // Each filter is subscribed at the broker once, however many callers want it. Two Subscribe
  // calls make `holders` 2; the first Unsubscribe lowers it to 1, and the second one goes to the
  // broker.
  if (auto held = subs_.find(filter); held != subs_.end()) {
    ++held->second.holders;
    return {};
  }
  auto r =
      client_->Subscribe(std::span(&filter, 1), subQos_, subscribeTimeout_.load(), std::move(stop));
  if (!r) {
    if (base::IsTimeout(r.error())) {
      log::Error("<MqttAd> Subscribe operation timed out");
      return Fail(Error::Kind(ErrorKind::kTimeout, "subscribe timed out"));
    }
    log::Error(kCantSubscribe + r.error().Text());
    return r;
  }
  // Remembered only after success, so a refused or timed-out filter is not subscribed again on the
  // next connection.
  subs_[filter] = Subscription{subQos_, 1};
  return {};
}

Result<void> MqttTransport::Unsubscribe(std::string_view topic, std::stop_token stop) {
  if (topic.empty()) return {};
  base::MutexLock lock(subMu_);
  std::string filter = Prefixed(topic, false);
  log::Debug(kUnsubscribing + filter);
  // The last holder goes on to the broker, and so does a filter that is not remembered at all. If
  // the broker call fails, the entry stays, so the caller can try again and a reconnection still
  // renews it.
  if (auto held = subs_.find(filter); held != subs_.end() && held->second.holders > 1) {
    --held->second.holders;
    return {};
  }
  auto r = client_->Unsubscribe(filter, subscribeTimeout_.load(), std::move(stop));
  if (!r) {
    if (base::IsTimeout(r.error())) {
      log::Error("<MqttAd> Unsubscribe operation timed out");
      return Fail(Error::Kind(ErrorKind::kTimeout, "unsubscribe timed out"));
    }
    return r;
  }
  subs_.erase(filter);
  return {};
}

void MqttTransport::UnsubscribeAll() {
  std::vector<std::string> filters;
  {
    base::MutexLock lock(subMu_);
    // The names are copied because the loop below erases entries. It drops each filter whatever
    // its holder count, and takes the lock for one filter at a time so that other callers get
    // their turn.
    for (const auto& [filter, sub] : subs_) filters.push_back(filter);
  }
  for (const auto& filter : filters) {
    // Remembered filters carry the prefix already.
    base::MutexLock lock(subMu_);
    if (auto r = client_->Unsubscribe(filter, subscribeTimeout_.load()); !r) {
      log::Error("unsubscribing from topic: " + r.error().Text());
      continue;
    }
    subs_.erase(filter);
  }
}

void MqttTransport::OnConnected() {
  // Network thread: the renewal waits for acknowledgements, which this thread has to read.
  {
    base::MutexLock lock(renewMu_);
    // A counter and not a flag: a connection made during a renewal leaves it different from
    // `renewed`, so another round follows. Several connections in quick succession may share one
    // round.
    ++connections_;
  }
  renewCv_.notify_all();
}

void MqttTransport::RunRenewal(std::stop_token stop) {
  std::uint64_t renewed = 0;
  while (true) {
    {
      base::UniqueLock lock(renewMu_);
      // False means that a stop was requested with no new connection pending.
      if (!renewCv_.wait(lock, stop, [&] {
            renewMu_.AssertHeld();
            return connections_ != renewed;
          }))
        return;
      renewed = connections_;
    }
    base::Recover(
        [&] {
          // With a clean session the broker has forgotten every subscription by now.
          base::MutexLock lock(subMu_);
          log::Info(kConnectionEstablished);
          // One call to the client carries a single QoS, so the filters are grouped by it. On a
          // first connection with nothing subscribed yet the map is empty and nothing is sent.
          std::map<int, std::vector<std::string>> by_qos;
          for (const auto& [filter, sub] : subs_) by_qos[sub.qos].push_back(filter);
          for (const auto& [qos, filters] : by_qos) {
            if (auto r = client_->Subscribe(filters, qos, subscribeTimeout_.load()); !r) {
              log::Error(kRenewalCantSubscribe + r.error().Text());
            }
          }
        },
        [](const base::Crash& c) { log::Error("<MqttAd> Renewal CRASHED with error :" + c.what); });
    // Before the first connection nothing could be sent.
    if (renewed == 1) continue;
    std::stop_source done;
    {
      base::MutexLock lock(renewedMu_);
      // Each source signals once. Tokens handed out so far belong to the old source, and later
      // ones wait for the next renewal.
      done = std::exchange(renewed_, std::stop_source());
    }
    // Outside the lock, because callbacks on the token run on this thread and may ask for
    // ConnectionRenewed again.
    done.request_stop();
  }
}

// The token is stopped after the next reconnection, once its renewal has been tried, even if some
// filters failed. Take it before the work it should guard, or a reconnection in between goes
// unnoticed.
std::stop_token MqttTransport::ConnectionRenewed() const {
  base::MutexLock lock(renewedMu_);
  return renewed_.get_token();
}

// An id that is already registered gets the new queue and filter in place of the old. A channel
// with neither kind of filter receives every message.
void MqttTransport::RegisterChannel(std::string id, MessageCh ch) {
  base::MutexLock lock(channelRegMu_);
  channels_[std::move(id)] = Channel{std::move(ch), std::nullopt, nullptr};
}

void MqttTransport::RegisterChannelWithFilter(std::string id, MessageCh ch, TrelFilter filter) {
  base::MutexLock lock(channelRegMu_);
  channels_[std::move(id)] = Channel{std::move(ch), std::move(filter), nullptr};
}

void MqttTransport::RegisterChannelWithFilterFunc(std::string id, MessageCh ch, FilterFunc filter) {
  base::MutexLock lock(channelRegMu_);
  channels_[std::move(id)] = Channel{std::move(ch), std::nullopt, std::move(filter)};
}

// Deliver holds the same lock while it pushes, so this may wait for a slow consumer; once it
// returns, nothing more is pushed through this registration.
void MqttTransport::UnregisterChannel(const std::string& id) {
  base::MutexLock lock(channelRegMu_);
  channels_.erase(id);
}

// Runs on the network thread, which also has to read acknowledgements, so it never waits for a
// consumer: when the hand-off is full by bytes or by count, the message is dropped and counted.
void MqttTransport::Receive(MqttReceived m) {
  if (m.payload.size() > kMaxReceivedBody) {
    log::Warning(fmt::format("<MqttAd> Message too large, dropped. Topic:{} Size:{}",
                             QuotePeerText(m.topic), m.payload.size()));
    return;
  }
  // Measured before the move below empties the message.
  std::size_t size = m.topic.size() + m.payload.size();
  Taker taker = Taker::kNone;
  {
    base::MutexLock lock(handoffMu_);
    if (closed_ || handoffBytes_ + size > kMaxHandoffBytes ||
        received_.size() >= kHandoffMessages) {
      taker = Taker::kDropped;
    } else {
      received_.push_back(std::move(m));
      handoffBytes_ += size;
      // While a message is being dispatched nobody is woken; DispatchTaken wakes the next taker
      // when it is done.
      if (!dispatching_) taker = NextTakerLocked();
    }
  }
  if (taker == Taker::kDropped) {
    NoteDropped(true);
    return;
  }
  Wake(taker);
}

// Lenders come first. The transport's own thread sleeps on one of two conditions, depending on
// whether a memory release is due, and ownTimedWait_ tells which.
MqttTransport::Taker MqttTransport::NextTakerLocked() const {
  if (lendersIdle_ > 0) return Taker::kLender;
  return ownTimedWait_ ? Taker::kOwnTimed : Taker::kOwn;
}

// Called after handoffMu_ is released, so the woken thread does not run straight into the lock.
// kNone and kDropped wake nobody.
void MqttTransport::Wake(Taker taker) {
  switch (taker) {
    case Taker::kLender:
      lenderCv_.notify_one();
      break;
    case Taker::kOwn:
      ownCv_.notify_one();
      break;
    case Taker::kOwnTimed:
      ownTimed_.NotifyAll();
      break;
    default:
      break;
  }
}

// dispatching_ lets one thread at a time carry a message, which keeps arrival order across the
// dispatcher and the lenders. Whoever gets true here must go on to DispatchTaken, which clears the
// flag.
bool MqttTransport::TakeLocked(std::optional<MqttReceived>& out) {
  if (received_.empty() || dispatching_) return false;
  out.emplace(std::move(received_.front()));
  received_.pop_front();
  handoffBytes_ -= out->topic.size() + out->payload.size();
  dispatching_ = true;
  return true;
}

// Logs at most one line a second. If one drop is logged and 40 more follow within half a second,
// those are only counted, and the first call after the second is over reports 40. Calls with
// `one_more` false report such a remainder once the flood has ended.
void MqttTransport::NoteDropped(bool one_more) {
  std::uint64_t count = 0;
  {
    base::MutexLock lock(handoffMu_);
    if (one_more) ++dropped_;
    auto now = env_.SteadyNow();
    if (dropped_ == 0 || now - droppedLogged_ < 1s) return;
    count = std::exchange(dropped_, 0);
    droppedLogged_ = now;
  }
  log::Error(fmt::format("<MqttAd> Dispatcher is behind, {} messages dropped", count));
}

void MqttTransport::RunDispatcher(std::stop_token stop) {
  // closed_ is set under the lock, so a thread that has just tested it cannot miss the
  // notification. Lenders are woken too, and their Lend returns false.
  std::stop_callback closing(stop, [this] {
    {
      base::MutexLock lock(handoffMu_);
      closed_ = true;
    }
    ownCv_.notify_all();
    ownTimed_.NotifyAll();
    lenderCv_.notify_all();
  });
  for (;;) {
    std::optional<MqttReceived> m;
    bool trim = false;
    {
      base::UniqueLock lock(handoffMu_);
      // A lender waiting takes every message; this thread only when none is.
      for (;;) {
        if (closed_) return;
        if (lendersIdle_ == 0 && TakeLocked(m)) break;
        // Kept to tell apart a deadline that passed from one that another thread moved during the
        // wait.
        const base::SteadyTime deadline = trimAt_;
        const auto ready = [&] {
          handoffMu_.AssertHeld();
          return closed_ || trimAt_ != deadline ||
                 (lendersIdle_ == 0 && !received_.empty() && !dispatching_);
        };
        if (deadline == kNoTrim) {
          ownCv_.wait(lock.native(), ready);
          continue;
        }
        // Wake has to notify ownTimed_ instead of ownCv_ during this wait, or a new message would
        // lie there until the deadline.
        ownTimedWait_ = true;
        const bool woken = ownTimed_.WaitUntil(lock, deadline, {}, ready);
        ownTimedWait_ = false;
        // The deadline passed, or the service stops (the environment's waits then end at once).
        if (!woken && trimAt_ == deadline) {
          trimAt_ = kNoTrim;
          trim = true;
          break;
        }
      }
    }
    // Done without the lock, so that the network thread can go on queueing while the allocator
    // gives memory back.
    if (trim) {
      ::malloc_trim(0);
      NoteDropped(false);
      continue;
    }
    // This thread has no queue of its own, so every push counts as one for others.
    DispatchTaken(*m, nullptr);
  }
}

// Lends the calling thread for at most one message. True means that it dispatched one, perhaps
// into its own queue; false means that its queue already holds something, a stop came, or another
// thread took the message first. Callers look at their queue and call again.
bool MqttTransport::Lend(const std::stop_token& stop, const MessageCh& mine) {
  // The empty locked block makes the notification reliable: a lender either sees the stop in its
  // condition or is already asleep when notify_all comes.
  const std::stop_callback wake(stop, [this] {
    { base::MutexLock lock(handoffMu_); }
    lenderCv_.notify_all();
  });
  std::optional<MqttReceived> m;
  Taker next = Taker::kNone;
  {
    base::UniqueLock lock(handoffMu_);
    // As long as this count is above zero, the dispatcher thread leaves messages to the lenders.
    ++lendersIdle_;
    lenderCv_.wait(lock.native(), [&] {
      handoffMu_.AssertHeld();
      return closed_ || stop.stop_requested() || (!received_.empty() && !dispatching_) ||
             mine->Size() > 0;
    });
    --lendersIdle_;
    // A lender whose own queue holds messages takes none: its push of one could wait for room
    // only it would make.
    if (closed_ || stop.stop_requested() || mine->Size() > 0 || !TakeLocked(m)) {
      // A wake-up meant for a taker may have landed here; pass it on.
      if (!received_.empty() && !dispatching_) next = NextTakerLocked();
    }
  }
  if (!m) {
    Wake(next);
    return false;
  }
  DispatchTaken(*m, mine.get());
  return true;
}

void MqttTransport::DispatchTaken(const MqttReceived& m, const MessageQueue* mine) {
  const std::size_t size = m.topic.size() + m.payload.size();
  // Runs without handoffMu_, since a push may wait for a slow consumer while Receive has to keep
  // queueing. Dispatch catches crashes, so the flag below is cleared after them too; otherwise no
  // further message would be taken.
  const bool others = Dispatch(m, mine);
  Taker next = Taker::kNone;
  bool lenders = false;
  bool dropped = false;
  bool trim = false;
  bool trimSet = false;
  {
    base::MutexLock lock(handoffMu_);
    dispatching_ = false;
    if (!received_.empty()) next = NextTakerLocked();
    lenders = lendersIdle_ > 0;
    dropped = dropped_ != 0;
    // Every large message moves the release to a second after itself, so a burst causes one
    // release. With large messages at 0 s and 0.4 s it falls due at 1.4 s.
    if (size >= kTrimAfter) {
      trimSet = trimAt_ == kNoTrim;
      trimAt_ = base::DeadlineAfter(env_.SteadyNow(), 1s);
    } else if (trimAt_ != kNoTrim && env_.SteadyNow() >= trimAt_) {
      trimAt_ = kNoTrim;
      trim = true;
    }
  }
  // A lender takes from its own queue what it put there once it returns; a lender waiting here
  // is woken for what went into any other queue, which may be its own.
  if (others && lenders) {
    lenderCv_.notify_all();
  } else {
    Wake(next);
  }
  // The transport's thread waits for the deadline of the memory's release.
  if (trimSet && mine) {
    ownCv_.notify_one();
    ownTimed_.NotifyAll();
  }
  if (trim) ::malloc_trim(0);
  if (dropped) NoteDropped(false);
}

bool MqttTransport::Interested(const Channel& c, const std::string& topic, const Address& addr,
                               const std::shared_ptr<const TrelMessage>& msg) const {
  // A filter function decides alone, ahead of any topic filter.
  if (c.filter_func) {
    bool interested = false;  // also after a crash
    base::Recover([&] { interested = c.filter_func(topic, addr, msg); },
                  [](const base::Crash& crash) { log::Error(kFilterCrashed + crash.what); });
    return interested;
  }
  if (c.filter) {
    if (!utils::RouteIncludesTopic(c.filter->Topic, topic)) return false;
    // Without a decoded envelope there is no service or type to compare, so the topic alone
    // decides.
    if (!msg) return true;
    return (c.filter->Service == "*" || c.filter->Service == msg->Service) &&
           (c.filter->Interface == "*" || c.filter->Interface == msg->Type);
  }
  return true;
}

// Returns whether a queue other than `mine` received the message, which tells DispatchTaken
// whether waiting lenders need a wake-up.
bool MqttTransport::Dispatch(const MqttReceived& in, const MessageQueue* mine) {
  bool others = false;
  base::Recover([&] { others = Deliver(in, mine); },
                [&](const base::Crash& c) {
                  log::Error(kOnMessageCrashed + c.what);
                  // What went into a queue before the crash is not known: the lenders look.
                  others = true;
                });
  return others;
}

bool MqttTransport::Deliver(const MqttReceived& in, const MessageQueue* mine) {
  Trace(kNewMessage, in.topic);
  std::string prefix = Prefix();
  // Consumers, filters and the address parser see the topic without the global prefix; log lines
  // about a dropped body quote it as received.
  std::string topic = IsBlank(prefix) ? in.topic : DetachGlobalPrefixFromTopic(in.topic).second;
  auto addr = NewAddressFromString(topic);
  if (!addr) {
    log::Error(kErrorProcessingAddress + addr.error().Text());
    return false;
  }
  auto message = std::make_shared<Message>();
  message->Topic = std::move(topic);
  message->Addr = std::make_shared<const Address>(std::move(*addr));
  const std::string& payload_type = message->Addr->PayloadType;
  std::optional<Error> decode_error;
  // A body cut short still yields the members before the cut; acted on, a request missing its
  // last bytes would change a setting, so no consumer sees it.
  auto decode = [&](std::string_view json) {
    auto m = NewMessageFromBytes(json);
    // Returning false from `decode` drops the message for everyone. A body that does not decode at
    // all returns true and is delivered with a null Payload, so consumers have to check it.
    if (m && !(*m)->Whole) {
      log::Warning(fmt::format(kNotWhole, QuotePeerText(in.topic), QuotePeerText(json)));
      return false;
    }
    if (m) {
      // An envelope can arrive together with an error about part of it; both are kept.
      if ((*m)->DecodeError) decode_error = (*m)->DecodeError;
      message->Payload = std::move(*m);
    } else {
      decode_error = m.error();
    }
    return true;
  };
  if (payload_type == kPayloadJson) {
    if (!decode(in.payload)) return false;
  } else if (payload_type == kPayloadCompressedJson) {
    if (auto json = DecompressBinMsg(in.payload)) {
      // The decompressed text passes the same check for being whole as a plain JSON body.
      if (!decode(*json)) return false;
    } else if (IsContentTooLarge(json.error())) {
      log::Warning(fmt::format("<MqttAd> Message too large, dropped. Topic:{} Size:more than {}",
                               QuotePeerText(in.topic), kMaxReceivedBody));
      return false;
    } else {
      decode_error = json.error();
    }
  } else {
    Trace(kUnknownPayload, payload_type);
    message->RawPayload = in.payload;
  }
  // A body without its envelope answers no one, so it is said here, once.
  if (decode_error && (!message->Payload || msgHandler_)) {
    Trace("", QuotePeerText(in.payload));
    log::Error(kErrorProcessingPayload + decode_error->Text());
  }
  if (msgHandler_) {
    // With a handler set, a message that did not decode cleanly goes to nobody, the channels
    // included. Otherwise the handler runs first and the channels follow.
    if (decode_error) return false;
    msgHandler_(message->Topic, *message->Addr, message->Payload, in.payload);
  }
  // All queues share this one object, so it is const from here on.
  std::shared_ptr<const Message> shared = std::move(message);
  const auto wait = receiveChTimeout_.load();
  // Offer to each consumer in turn with its own wait: a slow consumer delays the others, but
  // messages keep their order for every consumer.
  bool others = false;
  // Held for the whole round, so registering waits for it. With a time-out of 10 seconds, two full
  // queues can hold it for about 20.
  base::MutexLock lock(channelRegMu_);
  for (const auto& [id, c] : channels_) {
    if (!Interested(c, shared->Topic, *shared->Addr, shared->Payload)) continue;
    if (c.ch->PushFor(shared, wait)) {
      others |= c.ch.get() != mine;
    } else if (!c.ch->Closed()) {
      log::Info(fmt::format(kChannelNotRead, wait.count()));
    }
  }
  return others;
}

// A source set by the caller wins; the default fills in only an empty one, and if that is empty
// too the envelope goes out as it is.
Result<std::string> MqttTransport::Encode(const TrelMessage& msg) const {
  if (!msg.Source.empty()) return msg.SerializeToJson();
  std::string source;
  {
    base::ReaderLock lock(sourceMu_);
    source = defaultSource_;
  }
  if (source.empty()) return msg.SerializeToJson();
  // The caller's envelope may be shared with other threads: fill the source on a copy.
  TrelMessage copy = msg;
  copy.Source = std::move(source);
  return copy.SerializeToJson();
}

// Every publication ends here, raw ones included, so the topic check covers them all. A given
// `wait` takes precedence over `now`, and PublishNow is the one path that does not use pubQos_.
Result<void> MqttTransport::Send(const std::string& topic, std::string_view body,
                                 std::optional<base::Duration> wait, bool now) {
  if (auto ok = CheckPublishTopic(topic); !ok) return ok;
  Trace(kPublishing, topic);
  if (wait) return client_->PublishAndWait(topic, body, pubQos_, false, *wait);
  if (now) return client_->PublishNow(topic, body, false);
  return client_->Publish(topic, body, pubQos_, false);
}

Result<void> MqttTransport::PublishAddress(const Address& address, const TrelMessage& msg,
                                           std::optional<base::Duration> wait) {
  Address addr = address;
  // Filled in before the address is serialised, so the topic tells the receiver how to decode the
  // body.
  if (addr.PayloadType.empty()) addr.PayloadType = kPayloadJson;
  std::string body;
  if (addr.PayloadType == kPayloadJson || addr.PayloadType == kPayloadCompressedJson) {
    auto json = Encode(msg);
    if (!json) return Fail(json.error());
    body = std::move(*json);
    if (addr.PayloadType == kPayloadCompressedJson) {
      auto compressed = compressor_->CompressBinMsg(body);
      if (!compressed) return Fail(compressed.error());
      body = std::move(*compressed);
    }
  } else {
    Trace(kPublishUnknownPayload, addr.PayloadType);
  }
  return Send(Prefixed(addr.Serialize(), true), body, wait);
}

Result<void> MqttTransport::Publish(const Address& addr, const TrelMessage& msg) {
  return PublishAddress(addr, msg, std::nullopt);
}

Result<void> MqttTransport::PublishSync(const Address& addr, const TrelMessage& msg) {
  return PublishAddress(addr, msg, syncPublishTimeout_);
}

Result<void> MqttTransport::PublishToTopic(std::string_view topic, const TrelMessage& msg,
                                           Delivery delivery) {
  auto body = Encode(msg);
  if (!body) return Fail(body.error());
  // A topic that does not parse as an address is no error here: its body goes out as plain JSON.
  // Only an address that names the compressed type has the body compressed.
  if (auto addr = NewAddressFromString(topic);
      addr && addr->PayloadType == kPayloadCompressedJson) {
    auto compressed = compressor_->CompressBinMsg(*body);
    if (!compressed) return Fail(compressed.error());
    body = std::move(*compressed);
  }
  return Send(Prefixed(topic, true), *body, std::nullopt, delivery == Delivery::kNow);
}

// The topic and the bytes go out as given, without prefix, default source or compression; a caller
// that uses a global prefix adds it itself.
Result<void> MqttTransport::PublishRaw(std::string_view topic, std::string_view bytes) {
  return Send(std::string(topic), bytes, std::nullopt);
}

Result<void> MqttTransport::PublishRawSync(std::string_view topic, std::string_view bytes) {
  return Send(std::string(topic), bytes, syncPublishTimeout_);
}

Result<void> MqttTransport::RespondToRequest(const TrelMessage& request,
                                             const TrelMessage& response) {
  if (request.ResponseToTopic.empty()) return Fail("empty response topic");
  // The topic was chosen by the requester. It gets the global prefix like any other, and Send
  // refuses it if it is a wildcard.
  return PublishToTopic(request.ResponseToTopic, response, Delivery::kKept);
}

}  // namespace trelkit
