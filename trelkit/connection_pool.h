#pragma once
// A pool of MQTT transports that request/response clients borrow one at a time, each with a
// connection of its own.
//
//   MqttConnectionPool pool(env, configs, "lw-pool", /*base_size=*/1, /*max_size=*/4, 5min);
//   pool.Start();                                  // the 10 s clean-up check
//   auto lent = pool.BorrowConnection();
//   if (!lent.status) ...                          // connect failed or too many connections
//   lent.transport->PublishToTopic(...);
//   pool.ReturnConnection(lent.id);                // unsubscribes everything, idle again
//
// Connections are made from a template record whose client id becomes "<prefix>_<id>" and are
// started when made. While the pool holds more than its base size, the check disconnects and
// removes connections idle for longer than the maximum idle age. Thread-safe: every operation
// takes the pool's lock; a new connection starts, and a returned one unsubscribes, outside it.
// The environment makes the connections, times the check and the idle ages, and its stop ends
// the check's wait; it outlives the pool.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/environment.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/time.h"
#include "trelkit/transport.h"

namespace trelkit {

class MqttConnectionPool {
 public:
  struct Lent {
    std::int64_t id = 0;                       // to hand back; 0 when nothing was lent
    std::shared_ptr<MqttTransport> transport;  // null only with "too many connections"
    base::Result<void> status;                 // the new connection's start error
  };

  MqttConnectionPool(base::Environment& env, MqttConnectionConfigs configs,
                     std::string client_id_prefix, int base_size, int max_size,
                     base::Duration max_idle_age);
  // Stops the check and disconnects every connection.
  ~MqttConnectionPool();
  MqttConnectionPool(const MqttConnectionPool&) = delete;
  MqttConnectionPool& operator=(const MqttConnectionPool&) = delete;

  // Lends an idle connection whose client is connected, else makes and starts a new one, lent
  // with its start error; "too many connections" at the maximum size.
  Lent BorrowConnection();
  // Unsubscribes all its topics and marks it idle since now. Unknown ids are ignored.
  void ReturnConnection(std::int64_t id);

  // Makes the pool active and starts the check (every 10 s); a second Start does nothing.
  void Start();
  // Makes it inactive; the check ends.
  void Stop();

  int TotalConnections() const;
  int IdleConnections() const;

  // Test hook, before Start: the interval of the check.
  void SetCheckInterval(base::Duration interval) { checkInterval_ = interval; }

 private:
  struct Connection {
    std::shared_ptr<MqttTransport> transport;
    bool idle = false;
    base::SteadyTime started;
    base::SteadyTime idle_since;
  };

  void RunCheck(std::stop_token stop);
  void Check();

  base::Environment& env_;
  const MqttConnectionConfigs configs_;
  const std::string prefix_;
  const int baseSize_;
  const int maxSize_;
  const base::Duration maxIdleAge_;
  base::Duration checkInterval_ = std::chrono::seconds(10);
  base::Random random_;

  mutable base::SharedMutex mu_;
  std::map<std::int64_t, Connection> connections_ LW_GUARDED_BY(mu_);
  bool active_ LW_GUARDED_BY(mu_) = false;

  std::jthread checker_;  // last: stops first
};

}  // namespace trelkit
