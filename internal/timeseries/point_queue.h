#pragma once
// The guards' data points on their way to InfluxDB without a guard ever waiting for it: the
// queued repository takes each batch at once into a bounded queue, and one writer thread hands
// what has gathered to the repository beneath, one request at a time. A slow or frozen server
// thus holds up only the writer, never a guard cycle and its lock.
//
//   auto queued = NewQueuedLoadwardenRepository(env, NewLoadwardenRepository(client));
//   services: {client, queued, ...}   // the client's stop ends the writer's request in flight
//   queued->WriteDataPoints(points);  // returns at once
//
// When the server cannot keep up, the queue keeps the newest kQueuedPointsLimit points and
// kQueuedBytesLimit bytes of line protocol and drops the oldest, with one warning per stretch of
// drops. A write that fails loses its points, as a direct write would, and is logged once per
// stretch of failures; a write cut short by the stop is not logged. Points queued when the
// writer stops are not written. The writer is the environment's thread and waits for points
// through it, so it also ends at the service's stop.
//
// Ownership: the queued repository owns the writer and shares the repository beneath. Thread
// safety: WriteDataPoints may be called from any thread; Start and Stop from one at a time.
#include <cstddef>
#include <memory>

#include "base/environment.h"
#include "brackenfold/root/service/service.h"
#include "internal/timeseries/loadwarden_repository.h"

namespace loadwarden::timeseries {

// The queue's bound: hours of the guards' points, a few MiB.
inline constexpr std::size_t kQueuedPointsLimit = 10000;
inline constexpr std::size_t kQueuedBytesLimit = 4 * 1024 * 1024;

class QueuedLoadwardenRepository : public LoadwardenRepository, public brackenfold::root::Service {
 public:
  // Init is the repository's own, and blocks: start-up calls it. WriteDataPoints queues and
  // succeeds; the points go out once the writer runs (Start). Start and Stop never fail; Stop
  // waits for the write in flight.
};

// `env` outlives the queued repository.
std::shared_ptr<QueuedLoadwardenRepository> NewQueuedLoadwardenRepository(
    base::Environment& env, std::shared_ptr<LoadwardenRepository> target);

}  // namespace loadwarden::timeseries
