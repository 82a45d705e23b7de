#pragma once
// Runs every task on a thread of its own: once at start, then at every tick of its interval.
//
//   auto tasks = task::NewManager(task::Combine({inventoryTasks, guardTasks}));
//   if (auto r = tasks->Start(); !r) return r;
//   ...
//   tasks->Stop();   // waits for runs in progress
//
// Ticks fall at whole multiples of the interval after the thread started. A run that outlasts one
// or more ticks is followed by exactly one run at once, and the ticks that fell during it are
// lost, so a slow task never runs in a burst and never overlaps with itself. A run is skipped
// when a voter says no, asked in order up to the first refusal. An exception thrown by a voter or
// a handler is logged with the thread's stack and the thread carries on.
//
// Start and Stop may be called from any thread; the manager serialises them. Handlers run on the
// task threads and must be safe against every other thread of the process.
#include <chrono>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "brackenfold/task/task.h"

namespace brackenfold::task {

// The time source of the task threads: a monotonic now and a wait that a stop cuts short.
// Tests replace it to move time by hand.
class Timer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Timer() = default;
  virtual TimePoint Now() const = 0;
  // Waits until `deadline`; false when `stop` was requested first.
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) const = 0;
};

// The operating system's monotonic clock.
std::shared_ptr<const Timer> SteadyTimer();

class Manager {
 public:
  virtual ~Manager() = default;
  // Starts one thread per task, in list order. Fails, changing nothing, when already running.
  virtual base::Result<void> Start() = 0;
  // Requests every thread to stop (a stoppable handler sees the request) and waits for runs in
  // progress. Fails, changing nothing, when not running.
  virtual base::Result<void> Stop() = 0;
};

std::unique_ptr<Manager> NewManager(std::vector<Task> tasks,
                                    std::shared_ptr<const Timer> timer = SteadyTimer());

}  // namespace brackenfold::task
