/*
 * Puts a bounded queue and one writer thread between callers and a slower repository. Callers
 * append points under mu_ and wake the writer, which takes the whole queue in one go and writes it
 * to target_ with no lock held, so a hanging write delays no caller. Start and Stop control the
 * thread under a second mutex, lifeMu_. Points may be queued before Start, and what is left at
 * Stop stays queued for a later Start.
 */
#include "internal/timeseries/point_queue.h"

#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace loadwarden::timeseries {
namespace {

using base::Result;

class queuedRepository final : public QueuedLoadwardenRepository {
 public:
  queuedRepository(base::Environment& env, std::shared_ptr<LoadwardenRepository> target)
      : env_(env), target_(std::move(target)), ready_(env) {}
  ~queuedRepository() override { (void)Stop(); }

  Result<void> Init() override { return target_->Init(); }

  Result<void> WriteDataPoints(const std::vector<Point>& points) override {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& p : points) {
        // One byte more for the newline that separates the lines of a batch.
        std::size_t size = p.Line("s").size() + 1;
        queue_.push_back({p, size});
        bytes_ += size;
      }
      // bytes_ stays the sum of the queued sizes, so it is 0 once the queue is empty and front()
      // is not called on nothing. A single point above kQueuedBytesLimit drops everything, itself
      // included.
      while (queue_.size() > kQueuedPointsLimit || bytes_ > kQueuedBytesLimit) {
        bytes_ -= queue_.front().bytes;
        queue_.pop_front();
        ++dropped;
      }
      if (dropped > 0 && dropping_) dropped = 0;  // warned already in this stretch
      if (dropped > 0) dropping_ = true;
    }
    ready_.NotifyAll();
    if (dropped > 0)
      base::log::Warning(
          "loadwarden repository: InfluxDB cannot keep up, dropping the oldest data points",
          {{"queued_points_limit", std::to_string(kQueuedPointsLimit)},
           {"queued_bytes_limit", std::to_string(kQueuedBytesLimit)}});
    return {};
  }

  Result<void> Start() override {
    std::lock_guard lock(lifeMu_);
    if (!writer_.joinable())
      writer_ = env_.StartThread([this](std::stop_token stop) { write(stop); });
    return {};
  }

  Result<void> Stop() override {
    // Held through the join, which cannot deadlock as the writer never takes lifeMu_. After it
    // writer_ is not joinable, so a second Stop does nothing and Start can make a new thread.
    std::lock_guard lock(lifeMu_);
    if (writer_.joinable()) {
      writer_.request_stop();
      writer_.join();
    }
    return {};
  }

 private:
  struct queued {
    Point point;
    std::size_t bytes;
  };

  void write(std::stop_token stop) {
    bool failing = false;
    for (;;) {
      std::vector<Point> batch;
      {
        std::unique_lock lock(mu_);
        // Also the service's stop ends it: Stop follows, and a next Start makes a new writer.
        if (!ready_.Wait(lock, stop, [&] { return !queue_.empty(); })) return;
        // Points may be waiting when the stop comes; they stay queued, as another write would keep
        // Stop waiting in its join.
        if (stop.stop_requested()) return;
        batch.reserve(queue_.size());
        for (auto& q : queue_) batch.push_back(std::move(q.point));
        queue_.clear();
        bytes_ = 0;
      }
      auto r = target_->WriteDataPoints(batch);
      if (r) {
        failing = false;
        std::lock_guard lock(mu_);
        dropping_ = false;  // the server keeps up again: a later drop starts a new stretch
      } else if (!r.error().Is(base::ErrorKind::kCanceled) && !failing) {
        // A canceled write leaves failing as it was: it neither logs nor ends a stretch of
        // failures.
        failing = true;
        base::log::Error("loadwarden repository: failed to write queued data points",
                         {{"error", r.error().Text()}, {"points", std::to_string(batch.size())}});
      }
    }
  }

  base::Environment& env_;
  const std::shared_ptr<LoadwardenRepository> target_;
  std::mutex mu_;  // guards the queue
  base::Condition ready_;
  std::deque<queued> queue_;
  std::size_t bytes_ = 0;
  bool dropping_ = false;  // a drop was warned of since the last successful write

  std::mutex lifeMu_;    // serialises Start and Stop
  std::jthread writer_;  // last: stopped before the queue goes
};

}  // namespace

std::shared_ptr<QueuedLoadwardenRepository> NewQueuedLoadwardenRepository(
    base::Environment& env, std::shared_ptr<LoadwardenRepository> target) {
  return std::make_shared<queuedRepository>(env, std::move(target));
}

}  // namespace loadwarden::timeseries
