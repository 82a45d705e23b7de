#include "internal/timeseries/point_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/log.h"
#include "base/testing/environment.h"

namespace loadwarden::timeseries {
namespace {

using namespace std::chrono_literals;

// The repository beneath: records every write's points by their "n" field and, while held, keeps
// each write waiting as a frozen server would.
class HeldRepository final : public LoadwardenRepository {
 public:
  base::Result<void> Init() override { return {}; }
  base::Result<void> WriteDataPoints(const std::vector<Point>& points) override {
    std::unique_lock lock(mu_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    for (const auto& p : points) written_.push_back(std::get<std::int64_t>(p.fields().at("n")));
    changed_.notify_all();
    if (failure_) return base::Fail(*failure_);
    return {};
  }

  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    changed_.notify_all();
  }
  void FailWith(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  bool WaitForArrivals(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }
  // The points written so far, once at least `n` have been.
  std::vector<std::int64_t> WaitForWritten(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 30s, [&] { return written_.size() >= n; });
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int arrived_ = 0;
  std::vector<std::int64_t> written_;
  std::optional<base::Error> failure_;
};

std::vector<Point> Points(std::int64_t from, std::int64_t count, std::size_t textBytes = 0) {
  std::vector<Point> out;
  for (std::int64_t n = from; n < from + count; ++n) {
    Fields fields{{"n", n}};
    if (textBytes > 0) fields["text"] = std::string(textBytes, 'x');
    out.push_back(*NewPoint("balancing_decisions", {{"source", "balance_guard"}}, fields));
  }
  return out;
}

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t n = from; n < to; ++n) out.push_back(n);
  return out;
}

TEST(QueuedRepository, AWriteReturnsAtOnceWhileTheServerHangsAndThePointsFollowInOrder) {
  auto target = std::make_shared<HeldRepository>();
  auto queued = NewQueuedLoadwardenRepository(base::testing::SystemEnvironment(), target);
  ASSERT_TRUE(queued->Start());
  target->Hold(true);
  ASSERT_TRUE(queued->WriteDataPoints(Points(0, 2)));
  ASSERT_TRUE(target->WaitForArrivals(1));  // the writer waits on the server
  // The guard's next writes only queue.
  ASSERT_TRUE(queued->WriteDataPoints(Points(2, 2)));
  ASSERT_TRUE(queued->WriteDataPoints(Points(4, 1)));
  target->Hold(false);
  EXPECT_EQ(target->WaitForWritten(5), Range(0, 5));
  ASSERT_TRUE(queued->Stop());
}

// The writer is a thread of the environment: a simulated one moves on only once what was queued
// has gone to the repository beneath.
TEST(QueuedRepository, ASimulatedEnvironmentMovesOnOnlyOnceThePointsAreWritten) {
  base::SimulatedEnvironment env(base::Time::Unix(0),
                                 base::SimulatedEnvironment::Advancing::kByHand);
  auto target = std::make_shared<HeldRepository>();
  auto queued = NewQueuedLoadwardenRepository(env, target);
  ASSERT_TRUE(queued->Start());
  ASSERT_TRUE(queued->WriteDataPoints(Points(0, 3)));
  env.Advance(0s);
  EXPECT_EQ(target->WaitForWritten(0), Range(0, 3));
  ASSERT_TRUE(queued->Stop());
}

TEST(QueuedRepository, AFullQueueDropsTheOldestWithOneWarningPerStretch) {
  struct Case {
    const char* name;
    std::int64_t points;
    std::size_t textBytes;
    std::int64_t kept;
  };
  // A point of 64 KiB of text and some 70 bytes besides: 63 fit in 4 MiB.
  const Case cases[] = {
      {"by points", kQueuedPointsLimit + 5, 0, kQueuedPointsLimit},
      {"by bytes", 80, 64 * 1024, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::CapturingSink logs;
    auto target = std::make_shared<HeldRepository>();
    auto queued = NewQueuedLoadwardenRepository(base::testing::SystemEnvironment(), target);
    // Not started yet: nothing drains the queue.
    for (std::int64_t n = 0; n < c.points; ++n)
      ASSERT_TRUE(queued->WriteDataPoints(Points(n, 1, c.textBytes)));
    EXPECT_EQ(logs.Count("loadwarden repository: InfluxDB cannot keep up"), 1);
    ASSERT_TRUE(queued->Start());
    EXPECT_EQ(target->WaitForWritten(c.kept), Range(c.points - c.kept, c.points));

    // The server kept up again: the next stretch of drops is told of again.
    ASSERT_TRUE(queued->Stop());
    for (std::int64_t n = 0; n <= c.kept; ++n)
      ASSERT_TRUE(queued->WriteDataPoints(Points(n, 1, c.textBytes)));
    EXPECT_EQ(logs.Count("loadwarden repository: InfluxDB cannot keep up"), 2);
  }
}

TEST(QueuedRepository, FailedWritesAreLoggedOncePerStretchAndACanceledOneNotAtAll) {
  base::log::CapturingSink logs;
  auto target = std::make_shared<HeldRepository>();
  auto queued = NewQueuedLoadwardenRepository(base::testing::SystemEnvironment(), target);
  ASSERT_TRUE(queued->Start());
  auto writeAndWait = [&](std::int64_t n) {
    ASSERT_TRUE(queued->WriteDataPoints(Points(n, 1)));
    target->WaitForWritten(n + 1);
  };
  target->FailWith(base::Error("loadwarden repository: failed to write data points: refused"));
  writeAndWait(0);
  writeAndWait(1);
  target->FailWith(std::nullopt);
  writeAndWait(2);
  target->FailWith(base::Error::Kind(base::ErrorKind::kCanceled, "request canceled"));
  writeAndWait(3);
  ASSERT_TRUE(queued->Stop());
  EXPECT_EQ(logs.Count("loadwarden repository: failed to write queued data points"), 1);
}

}  // namespace
}  // namespace loadwarden::timeseries
