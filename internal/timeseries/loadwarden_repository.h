#pragma once
// The guards' own database "loadwarden": created with an eight-week retention, then filled
// with the data points the max guard and the balance guard hand it.
//
//   auto repo = NewLoadwardenRepository(client);
//   if (auto r = repo->Init(); !r) log::Error(...);   // the guards go on without it for now
//   repo->WriteDataPoints(points);                    // initialises first while it has not
//
// A server that is down at start-up is set up by the first write that reaches it; a write that
// cannot reach the server is an error. Any thread may call either operation.
#include <memory>
#include <vector>

#include "base/error.h"
#include "internal/timeseries/client.h"
#include "internal/timeseries/point.h"

namespace loadwarden::timeseries {

class LoadwardenRepository {
 public:
  virtual ~LoadwardenRepository() = default;
  // Creates the database and sets its retention policy "autogen" to eight weeks; once that has
  // succeeded, later calls do nothing.
  virtual base::Result<void> Init() = 0;
  // Writes the points in one request, with second precision, after Init when it has not yet
  // succeeded; its failure is this call's ("loadwarden repository: failed to initialize: ...").
  virtual base::Result<void> WriteDataPoints(const std::vector<Point>& points) = 0;
};

std::shared_ptr<LoadwardenRepository> NewLoadwardenRepository(std::shared_ptr<Client> client);

}  // namespace loadwarden::timeseries
