#include "brackenfold/task/manager.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/log.h"
#include "base/recover.h"

namespace brackenfold::task {
namespace {

namespace log = base::log;

class Steady final : public Timer {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint deadline, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The last time point stands for a tick that never comes; waiting towards it through the
    // timed wait would overflow its arithmetic and return at once.
    if (deadline == TimePoint::max()) {
      cv.wait(lock, stop, [] { return false; });
    } else {
      cv.wait_until(lock, stop, deadline, [] { return false; });
    }
    return !stop.stop_requested();
  }
};

void LogCrash(const base::Crash& crash) {
  log::Error(fmt::format("task manager: panic occurred while running a task: {}", crash.what),
             {{"stack", crash.stack}});
}

void Run(const Task& task, std::stop_token stop) {
  base::Recover(
      [&] {
        for (const auto& vote : task.voters) {
          if (!vote()) return;
        }
        if (task.stoppable) {
          task.stoppable(stop);
        } else {
          task.handler();
        }
      },
      LogCrash);
}

// `origin` plus `ticks` intervals, or the last time point when that lies beyond the clock's range:
// the durations that settings accept reach the largest one, and a wrapped tick would fall in the
// past and run the task without pause.
Timer::TimePoint TickAt(Timer::TimePoint origin, std::int64_t ticks, base::Duration interval) {
  std::int64_t offset = 0, at = 0;
  if (__builtin_mul_overflow(ticks, interval.count(), &offset) ||
      __builtin_add_overflow(origin.time_since_epoch().count(), offset, &at)) {
    return Timer::TimePoint::max();
  }
  return Timer::TimePoint(Timer::TimePoint::duration(at));
}

// A ticker whose one pending tick waits for the busy thread: after each run, a tick that fell
// during it starts the next run at once and the later ones are dropped.
void RunPeriodically(const Task& task, const Timer& timer, std::stop_token stop) {
  static_assert(std::is_same_v<Timer::TimePoint::duration, base::Duration>);
  const auto interval = task.duration;
  const auto origin = timer.Now();
  std::int64_t tick = 1;
  for (;;) {
    Run(task, stop);
    const auto now = timer.Now();
    const auto next = TickAt(origin, tick, interval);
    if (next <= now) {
      tick = (now - origin) / interval + 1;
      if (stop.stop_requested()) return;
      continue;
    }
    if (!timer.SleepUntil(next, stop) || stop.stop_requested()) return;
    ++tick;
  }
}

class TaskManager final : public Manager {
 public:
  TaskManager(std::vector<Task> tasks, std::shared_ptr<const Timer> timer)
      : tasks_(std::move(tasks)), timer_(std::move(timer)) {}
  ~TaskManager() override { (void)Stop(); }

  base::Result<void> Start() override {
    std::lock_guard lock(mu_);
    if (running_) {
      return base::Fail(
          base::Error::Kind(base::ErrorKind::kWrongState,
                            "task manager: cannot be started as it is already running"));
    }
    running_ = true;
    threads_.reserve(tasks_.size());
    for (const auto& task : tasks_) {
      // A negative interval cannot drive a ticker; such a task runs once, like a zero one.
      if (task.duration <= base::Duration::zero()) {
        threads_.emplace_back([&task](std::stop_token stop) { Run(task, stop); });
      } else {
        threads_.emplace_back(
            // The timer runs outside the task's own guard: a throwing one ends this task's ticks,
            // never the process.
            [&task, this](std::stop_token stop) {
              base::Recover([&] { RunPeriodically(task, *timer_, stop); }, LogCrash);
            });
      }
    }
    return {};
  }

  base::Result<void> Stop() override {
    std::lock_guard lock(mu_);
    if (!running_) {
      return base::Fail(
          base::Error::Kind(base::ErrorKind::kWrongState,
                            "task manager: cannot be stopped as it is already not running"));
    }
    for (auto& t : threads_) t.request_stop();
    threads_.clear();  // joins; a run in progress finishes first
    running_ = false;
    return {};
  }

 private:
  const std::vector<Task> tasks_;
  const std::shared_ptr<const Timer> timer_;
  std::mutex mu_;
  bool running_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

std::shared_ptr<const Timer> SteadyTimer() {
  static const auto timer = std::make_shared<const Steady>();
  return timer;
}

std::unique_ptr<Manager> NewManager(std::vector<Task> tasks, std::shared_ptr<const Timer> timer) {
  return std::make_unique<TaskManager>(std::move(tasks), std::move(timer));
}

}  // namespace brackenfold::task
