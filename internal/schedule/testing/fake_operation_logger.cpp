/*
 * Holds scaling and balancing logs in two lists that a test seeds and logging calls append to; the
 * recent lists, the range queries and the last successes are all read from them. Reads hand out
 * copies taken under mu_, so a caller can keep a result while other threads go on logging. One
 * scripted failure is shared by both kinds of log.
 */
#include "internal/schedule/testing/fake_operation_logger.h"

#include "base/clock.h"
#include "internal/schedule/records.h"

namespace loadwarden::schedule::testing {

namespace {

// Filters by StartedAt alone and keeps the list's own order, without sorting. The caller holds mu_
// while the list is read.
template <typename L>
L InRange(const L& logs, const base::Time& from, const base::Time& to) {
  L out;
  for (const auto& l : logs)
    if (inKeyRange(l.StartedAt, from, to)) out.push_back(l);
  return out;
}

}  // namespace

void FakeOperationLogger::SetScalingLogs(schedule::ScalingLogs logs) {
  std::lock_guard lock(mu_);
  scaling_ = std::move(logs);
}

void FakeOperationLogger::SetBalancingLogs(schedule::BalancingLogs logs) {
  std::lock_guard lock(mu_);
  balancing_ = std::move(logs);
}

void FakeOperationLogger::FailNextLog(base::Error e) {
  std::lock_guard lock(mu_);
  failure_ = std::move(e);
}

// Takes the scripted error, so the call after the failing one succeeds again. Runs with mu_
// already held by the logging method; locking here would deadlock, as std::mutex is not recursive.
base::Result<void> FakeOperationLogger::failure() {
  if (!failure_) return {};
  base::Error e = *failure_;
  failure_.reset();
  return base::Fail(std::move(e));
}

base::Result<schedule::BalancingLogs> FakeOperationLogger::BalancingLogs(
    const base::Time& from, const base::Time& to) const {
  std::lock_guard lock(mu_);
  return InRange(balancing_, from, to);
}

base::Result<schedule::ScalingLogs> FakeOperationLogger::ScalingLogs(const base::Time& from,
                                                                     const base::Time& to) const {
  std::lock_guard lock(mu_);
  return InRange(scaling_, from, to);
}

base::Result<void> FakeOperationLogger::LogBalancing(BalancingLog log,
                                                     const OperationResult& result) {
  std::lock_guard lock(mu_);
  log.FinishedAt = clock_.Now();
  log.Result = result;
  balancing_.push_back(std::move(log));
  // Comes after the append, so a scripted error does not lose the log.
  return failure();
}

base::Result<void> FakeOperationLogger::LogScaling(ScalingLog log, const OperationResult& result) {
  std::lock_guard lock(mu_);
  log.FinishedAt = clock_.Now();
  log.Result = result;
  scaling_.push_back(std::move(log));
  return failure();
}

schedule::BalancingLogs FakeOperationLogger::RecentBalancingLogs() const {
  std::lock_guard lock(mu_);
  return balancing_;
}

std::map<BalancingOperationType, base::Time> FakeOperationLogger::LastSuccessfulBalancings(
    std::int64_t deviceID, const std::string& source) const {
  std::lock_guard lock(mu_);
  std::map<BalancingOperationType, base::Time> out;
  for (const BalancingOperationType& type :
       {BalancingOperationTypeBalancingUp, BalancingOperationTypeBalancingDown,
        BalancingOperationTypeSwitchingPhases}) {
    base::Time at = balancing_.LastSuccessfulOperationAt(deviceID, source, {type});
    // A zero time means no success was found, so that type is left out of the map rather than
    // mapped to zero.
    if (!at.IsZero()) out.emplace(type, at);
  }
  return out;
}

schedule::ScalingLogs FakeOperationLogger::RecentScalingLogs() const {
  std::lock_guard lock(mu_);
  return scaling_;
}

}  // namespace loadwarden::schedule::testing
