/*
 * Answers price manager calls from results held in memory. A setter replaces one result, which
 * then answers each later call until it is set again, as no call uses it up. The commands and the
 * aggregation also record the call, under the same mutex that guards the results.
 */
#include "internal/energyprice/testing/fake_manager.h"

#include <utility>

namespace loadwarden::energyprice::testing {

namespace price = ampwise::price;

// The aggregation starts as a success holding no schedule, which callers can tell apart from an
// error.
FakeManager::FakeManager()
    : scheduleReport_(base::Fail("price manager: missing or outdated schedule")),
      priceReport_(base::Fail("price manager: missing or outdated schedule")),
      aggregated_(std::optional<price::Schedule>{}) {}

base::Result<std::shared_ptr<const price::Schedule>> FakeManager::ActivePriceSchedule() {
  std::lock_guard l(mu_);
  // The error is wrapped anew because the two Result types differ.
  if (!scheduleReport_) return base::Fail(scheduleReport_.error());
  // The converted pointer shares ownership with the stored report, so it stays valid after
  // SetScheduleReport replaces that.
  return std::shared_ptr<const price::Schedule>(*scheduleReport_);
}

base::Result<std::optional<price::Schedule>> FakeManager::AggregatedPriceSchedule(
    const base::Time& from, const base::Time& to) {
  std::lock_guard l(mu_);
  // The range is only recorded; it does not filter the answer.
  calls_.aggregated.emplace_back(from, to);
  return aggregated_;
}

bool FakeManager::IsConfigured() {
  std::lock_guard l(mu_);
  return configured_;
}

base::Result<price::Report> FakeManager::PriceReport() {
  std::lock_guard l(mu_);
  return priceReport_;
}

base::Result<void> FakeManager::Refresh() {
  std::lock_guard l(mu_);
  // Counted before answering, so a scripted failure counts too: two failing calls leave refresh at
  // 2.
  ++calls_.refresh;
  return refresh_;
}

base::Result<std::shared_ptr<const price::ScheduleReport>> FakeManager::ScheduleReport() {
  std::lock_guard l(mu_);
  return scheduleReport_;
}

base::Result<void> FakeManager::SendReport() {
  std::lock_guard l(mu_);
  ++calls_.sendReport;
  return sendReport_;
}

base::Result<void> FakeManager::SendScheduleReport() {
  std::lock_guard l(mu_);
  ++calls_.sendScheduleReport;
  return sendScheduleReport_;
}

base::Result<void> FakeManager::UpdateScheduleReport(price::ScheduleReport report) {
  std::lock_guard l(mu_);
  // The report is only recorded: ScheduleReport keeps answering with what SetScheduleReport
  // stored.
  calls_.updates.push_back(std::move(report));
  return update_;
}

void FakeManager::SetConfigured(bool configured) {
  std::lock_guard l(mu_);
  configured_ = configured;
}

void FakeManager::SetScheduleReport(base::Result<std::shared_ptr<const price::ScheduleReport>> r) {
  std::lock_guard l(mu_);
  scheduleReport_ = std::move(r);
}

void FakeManager::SetPriceReport(base::Result<price::Report> r) {
  std::lock_guard l(mu_);
  // Independent of the schedule report: setting one leaves the other's answer as it was.
  priceReport_ = std::move(r);
}

void FakeManager::SetAggregated(base::Result<std::optional<price::Schedule>> r) {
  std::lock_guard l(mu_);
  aggregated_ = std::move(r);
}

void FakeManager::SetRefreshResult(base::Result<void> r) {
  std::lock_guard l(mu_);
  refresh_ = std::move(r);
}

void FakeManager::SetSendReportResult(base::Result<void> r) {
  std::lock_guard l(mu_);
  sendReport_ = std::move(r);
}

void FakeManager::SetSendScheduleReportResult(base::Result<void> r) {
  std::lock_guard l(mu_);
  sendScheduleReport_ = std::move(r);
}

void FakeManager::SetUpdateResult(base::Result<void> r) {
  std::lock_guard l(mu_);
  update_ = std::move(r);
}

// Returns a copy, so later calls do not change it. The struct keyword is needed because the method
// hides the type of the same name.
struct FakeManager::Calls FakeManager::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

}  // namespace loadwarden::energyprice::testing
