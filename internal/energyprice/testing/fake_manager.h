#pragma once
// A scripted energy price Manager for the tests of its users (routes, task, handler): each
// operation answers with what the test set and records its calls.
//
//   auto prices = std::make_shared<FakeManager>();
//   prices->SetPriceReport(price::Report{.Price = 120, .Classification = "low"});
//   ... route under test ...
//   EXPECT_EQ(prices->Calls().refresh, 1);
//
// Thread-safe: the code under test calls from its own threads while the test scripts and reads.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/energyprice/manager.h"

namespace loadwarden::energyprice::testing {

class FakeManager final : public Manager {
 public:
  struct Calls {
    int refresh = 0;
    int sendReport = 0;
    int sendScheduleReport = 0;
    // The arguments of every AggregatedPriceSchedule call, in order.
    std::vector<std::pair<base::Time, base::Time>> aggregated;
    // Every report passed to UpdateScheduleReport, in order.
    std::vector<ampwise::price::ScheduleReport> updates;
  };

  // Defaults: not configured; the readers fail with "price manager: missing or outdated
  // schedule"; the aggregation gives none; every other operation succeeds.
  FakeManager();

  base::Result<std::shared_ptr<const ampwise::price::Schedule>> ActivePriceSchedule() override;
  base::Result<std::optional<ampwise::price::Schedule>> AggregatedPriceSchedule(
      const base::Time& from, const base::Time& to) override;
  bool IsConfigured() override;
  base::Result<ampwise::price::Report> PriceReport() override;
  base::Result<void> Refresh() override;
  base::Result<std::shared_ptr<const ampwise::price::ScheduleReport>> ScheduleReport() override;
  base::Result<void> SendReport() override;
  base::Result<void> SendScheduleReport() override;
  base::Result<void> UpdateScheduleReport(ampwise::price::ScheduleReport report) override;

  void SetConfigured(bool configured);
  // The valid stored report: ScheduleReport and ActivePriceSchedule answer with it. An error
  // makes both fail with it.
  void SetScheduleReport(base::Result<std::shared_ptr<const ampwise::price::ScheduleReport>> r);
  void SetPriceReport(base::Result<ampwise::price::Report> r);
  void SetAggregated(base::Result<std::optional<ampwise::price::Schedule>> r);
  void SetRefreshResult(base::Result<void> r);
  void SetSendReportResult(base::Result<void> r);
  void SetSendScheduleReportResult(base::Result<void> r);
  void SetUpdateResult(base::Result<void> r);

  struct Calls Calls() const;

 private:
  mutable std::mutex mu_;
  bool configured_ = false;
  base::Result<std::shared_ptr<const ampwise::price::ScheduleReport>> scheduleReport_;
  base::Result<ampwise::price::Report> priceReport_;
  base::Result<std::optional<ampwise::price::Schedule>> aggregated_;
  base::Result<void> refresh_;
  base::Result<void> sendReport_;
  base::Result<void> sendScheduleReport_;
  base::Result<void> update_;
  struct Calls calls_;
};

}  // namespace loadwarden::energyprice::testing
