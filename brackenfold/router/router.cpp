#include "brackenfold/router/router.h"

#include <fmt/format.h>

#include <condition_variable>
#include <list>
#include <map>

#include "base/log.h"
#include "base/peer_text.h"
#include "base/recover.h"

namespace brackenfold::router {
namespace {

namespace log = base::log;
using trelkit::Address;
using trelkit::Message;
using trelkit::TrelMessage;

std::string Json(const TrelMessage& m) {
  auto json = m.SerializeToJson();
  return json ? *json : std::string();
}

std::string AddressText(const Message& m) { return m.Addr ? m.Addr->Serialize() : std::string(); }

// Messages of one topic and type change the same thing (one setting, one device's state), so they
// run one after another in arrival order; messages of different keys run side by side.
std::string OrderKey(const Message& m) {
  const std::string_view type = m.Payload ? std::string_view(m.Payload->Type) : std::string_view();
  std::string key;
  key.reserve(m.Topic.size() + 1 + type.size());
  key.append(m.Topic).append(1, '\n').append(type);
  return key;
}

// One run of the workers: the consumer queue and the keys a worker is on. A message whose key is
// taken waits in that key's backlog for the worker on it, which runs it next. The backlogs hold at
// most `capacity` messages together; while they are full no worker takes from the queue, so a
// flood of one key slows the transport as a full queue does. The idle workers all wait for the
// queue (over the transport, lent to its dispatch) and claim a message's key under the queue's
// lock, so that messages are claimed in arrival order and each message wakes one worker.
struct Lanes {
  Lanes(base::Environment& env, std::size_t capacity)
      : queue(std::make_shared<trelkit::MessageQueue>(env, capacity)), capacity(capacity) {}

  const trelkit::MessageCh queue;
  const std::size_t capacity;
  base::Mutex mu;
  std::condition_variable_any room;  // the backlogs have room again
  // A list, as most keys are free again before their next message comes: an empty deque would
  // take its first block for every message.
  std::map<std::string, std::list<std::shared_ptr<const Message>>> busy LW_GUARDED_BY(mu);
  std::size_t backlog LW_GUARDED_BY(mu) = 0;
};

class router final : public Router {
 public:
  router(base::Environment& env, std::shared_ptr<Source> source,
         std::shared_ptr<trelkit::Publisher> publisher, std::string channel_id,
         std::vector<Routing> routings)
      : env_(env),
        channelId_(std::move(channel_id)),
        routing_(std::move(routings)),
        source_(std::move(source)),
        publisher_(std::move(publisher)) {}

  ~router() override {
    std::lock_guard lock(mu_);
    if (running_) StopLocked();
  }

  base::Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (running_) {
      return base::Fail(
          base::Error::Kind(base::ErrorKind::kWrongState,
                            "message router: cannot be started as it is already running"));
    }
    auto lanes = std::make_shared<Lanes>(env_, cfg_.buffer);
    source_->RegisterChannel(channelId_, lanes->queue);
    for (int i = 0; i < cfg_.concurrency; ++i) {
      workers_.push_back(
          env_.StartThread([this, lanes](std::stop_token stop) { Work(*lanes, stop); }));
    }
    running_ = true;
    return {};
  }

  base::Result<void> Stop() override {
    std::lock_guard lock(mu_);
    if (!running_) {
      return base::Fail(
          base::Error::Kind(base::ErrorKind::kWrongState,
                            "message router: cannot be stopped as it is already not running"));
    }
    StopLocked();
    return {};
  }

  Router& WithOptions(std::vector<Option> options) override {
    std::lock_guard lock(mu_);
    // The workers read cfg_ without the lock, so it may only change while none run.
    if (running_) {
      log::Warning("message router: options cannot be changed while it is running");
      return *this;
    }
    for (const auto& apply : options) apply(cfg_);
    return *this;
  }

 private:
  void StopLocked() {
    source_->UnregisterChannel(channelId_);
    for (auto& w : workers_) w.request_stop();
    workers_.clear();  // joins; each worker ends after the message in hand
    running_ = false;
  }

  void Work(Lanes& lanes, const std::stop_token& stop) {
    bool lend = true;  // until the source says it takes no thread
    for (;;) {
      {
        base::UniqueLock lock(lanes.mu);
        if (!lanes.room.wait(lock.native(), stop, [&] {
              lanes.mu.AssertHeld();
              return lanes.backlog < lanes.capacity;
            }))
          return;
      }
      std::shared_ptr<const Message> m;
      std::string key;
      bool offered = false;
      const auto take = [&](std::shared_ptr<const Message>& popped) {
        offered = true;
        std::string popKey = OrderKey(*popped);
        base::MutexLock lock(lanes.mu);
        // Another worker may have filled the backlogs since the wait for room.
        if (lanes.backlog >= lanes.capacity) return false;
        auto [it, fresh] = lanes.busy.try_emplace(std::move(popKey));
        if (!fresh) {
          it->second.push_back(std::move(popped));
          ++lanes.backlog;
          return true;
        }
        key = it->first;
        m = std::move(popped);
        return true;
      };
      bool taken = lanes.queue->TryPopWith(take);
      if (!taken && !offered) {
        if (stop.stop_requested()) return;
        // Nothing queued: this worker dispatches the transport's next message itself and then,
        // most often, takes it from the queue, where a wait on the queue would take a wake-up of
        // the transport's dispatcher and then one of a worker.
        if (lend && source_->Lend(stop, lanes.queue)) continue;
        lend = false;
        taken = lanes.queue->PopWith(stop, take);
      }
      if (!taken) {
        if (stop.stop_requested() || (lanes.queue->Closed() && lanes.queue->Size() == 0)) return;
        continue;
      }
      if (m) RunKey(lanes, key, std::move(m), stop);
    }
  }

  // Runs `m` and then its key's backlog, until the backlog is empty or the router stops.
  void RunKey(Lanes& lanes, const std::string& key, std::shared_ptr<const Message> m,
              const std::stop_token& stop) {
    for (;;) {
      Process(*m);
      base::MutexLock lock(lanes.mu);
      auto it = lanes.busy.find(key);
      const bool done = it->second.empty() || stop.stop_requested();
      const bool wasFull = lanes.backlog >= lanes.capacity;
      lanes.backlog -= done ? it->second.size() : 1;
      if (done) {
        lanes.busy.erase(it);
      } else {
        m = std::move(it->second.front());
        it->second.pop_front();
      }
      // Only a worker that found the backlogs full waits for room.
      if (wasFull && lanes.backlog < lanes.capacity) lanes.room.notify_all();
      if (done) return;
    }
  }

  void Process(const Message& m) {
    for (const auto& r : routing_) {
      base::Recover([&] { Step(r, m); }, [&](const base::Crash& crash) { OnCrash(m, crash); });
    }
  }

  void Step(const Routing& r, const Message& m) {
    if (!r.Accepts(m)) return;
    const auto start = env_.SteadyNow();
    std::optional<Message> out = r.handler->Handle(m);
    const auto took = env_.SteadyNow() - start;
    Reply(m, out);
    if (cfg_.statsCallback) cfg_.statsCallback(Stats{m, out, took});
  }

  void Reply(const Message& request, const std::optional<Message>& out) {
    if (!out || !out->Payload) return;
    auto addr = ReplyAddressOf(request, *out);
    if (!addr) return;
    std::shared_ptr<const TrelMessage> reply = out->Payload;
    if (reply->CorrelationID.empty() && request.Payload) {
      auto copy = std::make_shared<TrelMessage>(*reply);
      copy->CorrelationID = request.Payload->UID;
      reply = std::move(copy);
    }
    if (auto r = publisher_->Publish(*addr, *reply); !r) {
      log::Error("failed to publish response", {{"error", r.error().Text()},
                                                {"topic", base::QuotePeerText(addr->Serialize())},
                                                {"message", base::QuotePeerText(Json(*reply))}});
    }
  }

  std::optional<Address> ReplyAddressOf(const Message& request, const Message& out) const {
    std::optional<Address> addr;
    if (request.Payload && !request.Payload->ResponseToTopic.empty()) {
      auto parsed = trelkit::NewAddressFromString(request.Payload->ResponseToTopic);
      if (!parsed) {
        log::Error("failed to parse respond to topic address",
                   {{"error", parsed.error().Text()},
                    {"topic", base::QuotePeerText(AddressText(request))},
                    {"message", base::QuotePeerText(Json(*request.Payload))}});
        return std::nullopt;
      }
      addr = std::move(*parsed);
    } else if (out.Addr) {
      addr = *out.Addr;
    } else {
      return std::nullopt;
    }
    if (cfg_.preserveGlobalPrefix && request.Addr) addr->GlobalPrefix = request.Addr->GlobalPrefix;
    return addr;
  }

  void OnCrash(const Message& m, const base::Crash& crash) {
    log::Error(
        fmt::format("message router: panic occurred while processing message: {}", crash.what),
        {{"topic", base::QuotePeerText(AddressText(m))},
         {"service", base::QuotePeerText(m.Payload ? m.Payload->Service : std::string())},
         {"type", base::QuotePeerText(m.Payload ? m.Payload->Type : std::string())},
         {"stack", crash.stack}});
    if (cfg_.panicCallback) cfg_.panicCallback(m, crash.what);
  }

  config cfg_;
  base::Environment& env_;
  const std::string channelId_;
  const std::vector<Routing> routing_;
  const std::shared_ptr<Source> source_;
  const std::shared_ptr<trelkit::Publisher> publisher_;
  std::mutex mu_;  // serialises Start, Stop and WithOptions
  bool running_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace

Option WithBuffer(std::size_t buffer) {
  return [buffer](config& c) { c.buffer = buffer; };
}
Option WithConcurrency(int workers) {
  return [workers](config& c) { c.concurrency = workers; };
}
Option WithPreserveGlobalPrefix() {
  return [](config& c) { c.preserveGlobalPrefix = true; };
}
Option WithPanicCallback(std::function<void(const trelkit::Message&, const std::string&)> cb) {
  return [cb = std::move(cb)](config& c) { c.panicCallback = cb; };
}
Option WithStatsCallback(std::function<void(const Stats&)> cb) {
  return [cb = std::move(cb)](config& c) { c.statsCallback = cb; };
}

namespace {

class TransportSource final : public Source {
 public:
  explicit TransportSource(std::shared_ptr<trelkit::MqttTransport> mqtt) : mqtt_(std::move(mqtt)) {}
  void RegisterChannel(std::string id, trelkit::MessageCh ch) override {
    mqtt_->RegisterChannel(std::move(id), std::move(ch));
  }
  void UnregisterChannel(const std::string& id) override { mqtt_->UnregisterChannel(id); }
  bool Lend(const std::stop_token& stop, const trelkit::MessageCh& ch) override {
    mqtt_->Lend(stop, ch);
    return true;
  }

 private:
  const std::shared_ptr<trelkit::MqttTransport> mqtt_;
};

}  // namespace

std::unique_ptr<Router> NewRouter(base::Environment& env,
                                  std::shared_ptr<trelkit::MqttTransport> mqtt,
                                  std::string channel_id, std::vector<Routing> routings) {
  auto source = std::make_shared<TransportSource>(mqtt);
  return NewRouter(env, std::move(source), std::move(mqtt), std::move(channel_id),
                   std::move(routings));
}

std::unique_ptr<Router> NewRouter(base::Environment& env, std::shared_ptr<Source> source,
                                  std::shared_ptr<trelkit::Publisher> publisher,
                                  std::string channel_id, std::vector<Routing> routings) {
  return std::make_unique<router>(env, std::move(source), std::move(publisher),
                                  std::move(channel_id), std::move(routings));
}

}  // namespace brackenfold::router
