#pragma once
// Writes jobs to the disk in the order they were queued, on a thread of the environment once
// started, so that whoever queues a job does not wait on a disk sync. The owner says how a job is
// placed in the queue (appended, or taking the place of a queued job of the same record) and how
// one is written.
//
//   orderedWriter<Save> writer({.write = [&](Save& s) { db->Set(...); }},
//                              "scheduler: balancing actions left unsaved at the stop");
//   writer.Start(env);
//   if (!writer.Enqueue([&](auto& queue, bool) { queue.push_back(save); })) writer.Flush();
//
// Jobs are written one at a time, and a stop is looked at between two of them: a stop of the
// thread or of the environment ends the thread's loop after the job in hand, and what is queued
// then is written for as long as kStopDrain after the stop allows. What the drain did not write
// stays queued, and a job queued later goes after it, so that nothing is dropped unsaid while the
// owner lives; what is still queued when the owner stops the writer is logged with `leftWarning`.
//
// Ownership: owned by the user of the jobs, which stops it before anything the hooks use goes.
// Threads: the writer's thread and any caller; the hooks run with no lock of the caller's held,
// `place` and `taken` under the queue's lock, `write` under the lock that keeps the writes in
// order, one job at a time.
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/environment.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace loadwarden::schedule {

template <typename Job>
class orderedWriter {
 public:
  struct Hooks {
    std::function<void(Job&)> write;
    // As the job leaves the queue to be written (none when empty).
    std::function<void(const Job&)> taken = {};
  };

  // A stop's writes end this long after it, so that the service's stop ends within its 2 s.
  static constexpr base::Duration kStopDrain = std::chrono::milliseconds(1500);

  orderedWriter(Hooks hooks, std::string_view leftWarning)
      : hooks_(std::move(hooks)), leftWarning_(leftWarning) {}
  ~orderedWriter() { Stop(); }
  orderedWriter(const orderedWriter&) = delete;
  orderedWriter& operator=(const orderedWriter&) = delete;

  // Writes on a thread of `env`, which outlives the writer, from here on.
  void Start(base::Environment& env) {
    cond_.emplace(env);
    base::MutexLock lock(queueMu_);
    env_ = &env;
    running_ = true;
    thread_ = env.StartThread([this, &env](std::stop_token st) { run(env, st); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    {
      base::MutexLock lock(queueMu_);
      stopped_ = true;
      startDrain();
    }
    thread_.request_stop();
    cond_->NotifyAll();
    thread_.join();
    base::MutexLock lock(queueMu_);
    if (!queue_.empty())
      base::log::Warning(leftWarning_, {{"count", std::to_string(queue_.size())}});
  }

  // Runs `place(queue, threadWrites)`. `threadWrites`, also returned, says whether the thread
  // will write what it placed; if not, the caller is to Flush: the thread has stopped, or was never
  // started, or `bound` jobs already wait.
  template <typename Place>
  bool Enqueue(Place&& place, std::size_t bound = std::numeric_limits<std::size_t>::max()) {
    base::MutexLock lock(queueMu_);
    const bool waits = !running_ || queue_.size() >= bound;
    std::forward<Place>(place)(queue_, !waits);
    if (!waits) cond_->NotifyAll();
    return !waits;
  }

  // Writes what is queued, then runs `then` under the same lock, so that nothing is written in
  // between. Once a stop's drain is over it writes nothing more and leaves `then` unrun; false
  // then.
  template <typename Then>
  bool Flush(Then&& then) {
    base::MutexLock write(writeMu_);
    while (!drainOver() && writeOne()) {
    }
    if (!drainOver() && empty()) {
      std::forward<Then>(then)();
      return true;
    }
    return false;
  }
  bool Flush() {
    return Flush([] {});
  }

 private:
  void run(base::Environment& env, std::stop_token st) {
    const auto stopping = [&] { return st.stop_requested() || env.Stop().Requested(); };
    {
      base::UniqueLock lock(queueMu_);
      while (!stopping() && cond_->Wait(lock, st, [&] {
        queueMu_.AssertHeld();
        return !queue_.empty();
      })) {
        lock.unlock();
        {
          base::MutexLock write(writeMu_);
          while (!stopping() && writeOne()) {
          }
        }
        lock.lock();
      }
      // Callers write their own jobs from here on, after what is queued.
      running_ = false;
      startDrain();
    }
    Flush();
  }

  // Writes the queue's first job, if there is one.
  bool writeOne() LW_REQUIRES(writeMu_) {
    std::optional<Job> job;
    {
      base::MutexLock lock(queueMu_);
      if (queue_.empty()) return false;
      job.emplace(std::move(queue_.front()));
      queue_.pop_front();
      if (hooks_.taken) hooks_.taken(*job);
    }
    hooks_.write(*job);
    return true;
  }

  bool empty() {
    base::MutexLock lock(queueMu_);
    return queue_.empty();
  }

  void startDrain() LW_REQUIRES(queueMu_) {
    if (env_ && !drainUntil_) drainUntil_ = base::DeadlineAfter(env_->SteadyNow(), kStopDrain);
  }

  // A stop of the environment that is renewed for a next run leaves inline writes unbounded again.
  bool drainOver() {
    base::MutexLock lock(queueMu_);
    if (!env_) return false;
    if (!stopped_ && !env_->Stop().Requested()) {
      drainUntil_.reset();
      return false;
    }
    startDrain();
    return env_->SteadyNow() >= *drainUntil_;
  }

  const Hooks hooks_;
  const std::string leftWarning_;
  std::optional<base::Condition> cond_;
  base::Mutex writeMu_;  // held across each write, so that the writes keep the queue's order
  base::Mutex queueMu_;  // taken inside writeMu_ when both are held
  std::deque<Job> queue_ LW_GUARDED_BY(queueMu_);
  base::Environment* env_ LW_GUARDED_BY(queueMu_) = nullptr;
  bool running_ LW_GUARDED_BY(queueMu_) = false;
  bool stopped_ LW_GUARDED_BY(queueMu_) = false;  // by the owner, for good
  // Set by the stop seen first; writes end there while the stop lasts.
  std::optional<base::SteadyTime> drainUntil_ LW_GUARDED_BY(queueMu_);
  std::jthread thread_;
};

}  // namespace loadwarden::schedule
