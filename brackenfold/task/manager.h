#pragma once
// Runs every task on a thread of its own: once at start, then at every tick of its interval.
//
//   auto tasks = task::NewManager(task::Combine({inventoryTasks, guardTasks}), env);
//   if (auto r = tasks->Start(); !r) return r;
//   ...
//   tasks->Stop();   // waits for runs in progress
//
// Ticks fall at whole multiples of the interval after the thread started, on the environment's
// steady clock, which also starts the threads and ends their waits at its stop. A run that outlasts
// one or more ticks is followed by exactly one run at once, and the ticks that fell during it are
// lost, so a slow task never runs in a burst and never overlaps with itself. A run is skipped
// when a voter says no, asked in order up to the first refusal. An exception thrown by a voter or
// a handler is logged with the thread's stack and the thread carries on.
//
// Start and Stop may be called from any thread; the manager serialises them. Handlers run on the
// task threads and must be safe against every other thread of the process.
#include <memory>
#include <stop_token>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "brackenfold/task/task.h"

namespace brackenfold::task {

class Manager {
 public:
  virtual ~Manager() = default;
  // Starts one thread per task, in list order. Fails, changing nothing, when already running.
  virtual base::Result<void> Start() = 0;
  // Requests every thread to stop (a stoppable handler sees the request) and waits for runs in
  // progress. Fails, changing nothing, when not running.
  virtual base::Result<void> Stop() = 0;
};

// `env` outlives the manager.
std::unique_ptr<Manager> NewManager(std::vector<Task> tasks, base::Environment& env);

}  // namespace brackenfold::task
