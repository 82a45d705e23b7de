#pragma once
// The guards' own database "loadwarden": created with an eight-week retention at start-up, then
// filled with the data points the max guard and the balance guard hand it.
//
//   auto repo = NewLoadwardenRepository(client);
//   if (auto r = repo->Init(); !r) log::Error(...);   // the guards go on without it
//   repo->WriteDataPoints(points);                    // a no-op while not initialised
//
// Init runs once on the main thread at start-up, before any guard writes; WriteDataPoints may
// then be called from any thread.
#include <memory>
#include <vector>

#include "base/error.h"
#include "internal/timeseries/client.h"
#include "internal/timeseries/point.h"

namespace loadwarden::timeseries {

class LoadwardenRepository {
 public:
  virtual ~LoadwardenRepository() = default;
  // Creates the database and sets its retention policy "autogen" to eight weeks. Not retried:
  // after a failure the repository stays uninitialised until the process restarts.
  virtual base::Result<void> Init() = 0;
  // Writes the points in one request, with second precision; writes nothing and succeeds while
  // the repository is not initialised.
  virtual base::Result<void> WriteDataPoints(const std::vector<Point>& points) = 0;
};

std::shared_ptr<LoadwardenRepository> NewLoadwardenRepository(std::shared_ptr<Client> client);

}  // namespace loadwarden::timeseries
