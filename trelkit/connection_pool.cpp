/*
 * Lends MQTT transports by id and takes them back, holding each in a map with an idle flag that
 * borrowing clears and returning sets. A background thread removes aged idle entries while the map
 * is above its base size. In borrowing, returning and checking, the slow transport calls run after
 * the lock is released, on shared pointers that stay valid even if the map entry goes.
 */
#include "trelkit/connection_pool.h"

#include <fmt/format.h>

#include <vector>

#include "base/log.h"

namespace trelkit {
namespace {

namespace log = base::log;
using namespace std::chrono_literals;

constexpr auto kDisconnectQuiesce = 250ms;

// Kept byte for byte for the hub's peers that read it in the log, its odd stop included.
constexpr char kNewConnection[] = "New connection {} created . Pool size = {}";

}  // namespace

MqttConnectionPool::MqttConnectionPool(base::Environment& env, MqttConnectionConfigs configs,
                                       std::string client_id_prefix, int base_size, int max_size,
                                       base::Duration max_idle_age)
    : env_(env),
      configs_(std::move(configs)),
      prefix_(std::move(client_id_prefix)),
      baseSize_(base_size),
      maxSize_(max_size),
      maxIdleAge_(max_idle_age) {}

MqttConnectionPool::~MqttConnectionPool() {
  Stop();
  // Assigning an empty jthread joins the old one. This must come before the lock is taken, because
  // a running Check needs the same mutex and the join would never end.
  checker_ = {};
  base::MutexLock lock(mu_);
  for (auto& [id, c] : connections_) c.transport->Stop();
}

MqttConnectionPool::Lent MqttConnectionPool::BorrowConnection() {
  base::MutexLock lock(mu_);
  for (auto& [id, c] : connections_) {
    if (!c.idle) continue;
    // The first idle one decides: lent when connected, else a new one is made.
    if (c.transport->IsConnected()) {
      c.idle = false;
      return Lent{id, c.transport, {}};
    }
    break;
  }
  // Lent and idle entries both count: with a maximum of 2 and two entries, a new one is refused.
  if (static_cast<int>(connections_.size()) >= maxSize_) {
    log::Error("<mq-pool> Too many connections");
    return Lent{0, nullptr, base::Fail("too many connections")};
  }
  // Zero is the id of a refused loan, so drawing goes on until the id is nonzero and unused.
  std::int64_t id = 0;
  while (id == 0 || connections_.contains(id)) id = random_.Int63n(1'000'000'000) + 1;
  MqttConnectionConfigs configs = configs_;
  // An MQTT broker drops the older connection when a client id is used twice, so each needs its
  // own, such as "lw-pool_42".
  configs.ClientID = fmt::format("{}_{}", prefix_, id);
  auto transport = NewMqttTransportFromConfigs(env_, std::move(configs));
  auto now = env_.SteadyNow();
  connections_[id] = Connection{transport, false, now, now};
  log::Debug(fmt::format(kNewConnection, id, connections_.size()));
  // Already counted as lent; its start (a ladder of attempts) holds up nobody else.
  lock.unlock();
  // After a failed start the entry stays in the map as lent, so the borrower must still return it
  // to free its place.
  auto started = transport->Start();
  return Lent{id, std::move(transport), std::move(started)};
}

void MqttConnectionPool::ReturnConnection(std::int64_t id) {
  std::shared_ptr<MqttTransport> transport;
  {
    base::ReaderLock lock(mu_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    transport = it->second.transport;
  }
  // Outside the lock: the unsubscriptions wait for the broker.
  transport->UnsubscribeAll();
  // Looked up again because the map may have changed while unlocked. Only now does the entry
  // become idle, so nobody can borrow it with the former topics still subscribed.
  base::MutexLock lock(mu_);
  if (auto it = connections_.find(id); it != connections_.end()) {
    it->second.idle = true;
    it->second.idle_since = env_.SteadyNow();
  }
  log::Debug(fmt::format("Connection {} returned to pool.", id));
}

void MqttConnectionPool::Start() {
  {
    base::MutexLock lock(mu_);
    if (active_) return;
    active_ = true;
  }
  // Outside the lock: replacing a thread left from an earlier Stop joins it, and it may be waiting
  // for the mutex in Check.
  checker_ = env_.StartThread([this](std::stop_token st) { RunCheck(st); });
}

void MqttConnectionPool::Stop() {
  {
    base::MutexLock lock(mu_);
    active_ = false;
  }
  // Only asks the thread to end and does not wait; the cleared flag turns a Check that has yet to
  // take the lock into a no-op.
  checker_.request_stop();
}

int MqttConnectionPool::TotalConnections() const {
  base::ReaderLock lock(mu_);
  return static_cast<int>(connections_.size());
}

int MqttConnectionPool::IdleConnections() const {
  base::ReaderLock lock(mu_);
  int idle = 0;
  for (const auto& [id, c] : connections_) idle += c.idle ? 1 : 0;
  return idle;
}

void MqttConnectionPool::RunCheck(std::stop_token stop) {
  while (env_.SleepFor(checkInterval_, stop)) Check();
}

void MqttConnectionPool::Check() {
  std::vector<std::shared_ptr<MqttTransport>> old;
  {
    base::MutexLock lock(mu_);
    if (!active_) return;
    auto now = env_.SteadyNow();
    // The size is tested again after each removal, so with a base of 1 and three aged idle entries
    // two go and the last stays. The walk is in id order, not by age.
    for (auto it = connections_.begin();
         it != connections_.end() && static_cast<int>(connections_.size()) > baseSize_;) {
      if (it->second.idle && now - it->second.idle_since > maxIdleAge_) {
        log::Debug("<conn-pool> Destroying old connection");
        old.push_back(std::move(it->second.transport));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& transport : old) transport->Stop();
}

}  // namespace trelkit
