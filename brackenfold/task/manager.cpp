#include "brackenfold/task/manager.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/recover.h"

namespace brackenfold::task {
namespace {

namespace log = base::log;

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

// A tick that fell during a run starts the next run at once and the later ones are dropped
// (base::Ticker).
void RunPeriodically(const Task& task, base::Environment& env, std::stop_token stop) {
  base::Ticker ticker(env, task.duration);
  do {
    Run(task, stop);
  } while (ticker.Next(stop) && !stop.stop_requested());
}

class TaskManager final : public Manager {
 public:
  TaskManager(std::vector<Task> tasks, base::Environment& env)
      : tasks_(std::move(tasks)), env_(env) {}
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
        threads_.push_back(env_.StartThread([&task](std::stop_token stop) { Run(task, stop); }));
      } else {
        threads_.push_back(env_.StartThread(
            // The clock runs outside the task's own guard: a throwing one ends this task's ticks,
            // never the process.
            [&task, this](std::stop_token stop) {
              base::Recover([&] { RunPeriodically(task, env_, stop); }, LogCrash);
            }));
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
  base::Environment& env_;
  std::mutex mu_;
  bool running_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(std::vector<Task> tasks, base::Environment& env) {
  return std::make_unique<TaskManager>(std::move(tasks), env);
}

}  // namespace brackenfold::task
