#pragma once
// An OperationLogger for tests of its callers: logs are stamped and kept in memory as the real
// logger does, the recent lists are whatever was logged or seeded (no window), range queries
// answer from the same lists by start second, and a logging call fails when told to.
//
//   auto logger = std::make_shared<FakeOperationLogger>(clock);   // stamps the logs' ends
//   logger->SetBalancingLogs({lastBalancing});          // what the guard reads as recent
//   executor.Execute(...);
//   EXPECT_EQ(logger->RecentScalingLogs().at(0).Result, OperationResultSuccess);
//   logger->FailNextLog(base::Error("operation logger: failed to save scaling log: full"));
//
// A failing logging call still keeps the log, as the real logger does, and returns the error.
// Thread-safe: every operation runs under one mutex.
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "internal/schedule/operation_log.h"

namespace loadwarden::schedule::testing {

class FakeOperationLogger final : public OperationLogger {
 public:
  // `clock` outlives the logger.
  explicit FakeOperationLogger(const base::Clock& clock) : clock_(clock) {}

  void SetScalingLogs(schedule::ScalingLogs logs);
  void SetBalancingLogs(schedule::BalancingLogs logs);
  // The next LogScaling or LogBalancing returns `e`.
  void FailNextLog(base::Error e);

  base::Result<schedule::BalancingLogs> BalancingLogs(const base::Time& from,
                                                      const base::Time& to) const override;
  base::Result<void> LogBalancing(BalancingLog log, const OperationResult& result) override;
  base::Result<void> LogScaling(ScalingLog log, const OperationResult& result) override;
  schedule::BalancingLogs RecentBalancingLogs() const override;
  schedule::ScalingLogs RecentScalingLogs() const override;
  std::map<BalancingOperationType, base::Time> LastSuccessfulBalancings(
      std::int64_t deviceID, const std::string& source) const override;
  base::Result<schedule::ScalingLogs> ScalingLogs(const base::Time& from,
                                                  const base::Time& to) const override;

 private:
  const base::Clock& clock_;
  base::Result<void> failure();

  mutable std::mutex mu_;
  schedule::ScalingLogs scaling_;
  schedule::BalancingLogs balancing_;
  std::optional<base::Error> failure_;
};

}  // namespace loadwarden::schedule::testing
