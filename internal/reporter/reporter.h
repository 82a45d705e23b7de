#pragma once
// The activation reporter: each run builds a fresh activation report, compares it with the one
// last acknowledged by the cloud, and sends it to the observability service ("pollwick") unless
// it is unchanged and the last send is recent enough.
//
//   auto sync = std::make_shared<trelkit::SyncClient>(mqtt, env);
//   auto activation = reporter::NewActivationReporter(cfg, db, sync, maxCounter, priceCounter,
//                                                     balanceCounter, env);
//   if (auto r = activation->ReportActivation(); !r) log::Error(..., {{"error", ...}});
//
// The last acknowledged report lives in the plain (domain-less) database under bucket "reports",
// key "activation"; a reset of the database makes the next run a first report again. The request
// goes out on kRequestTopic and its answer is awaited on kResponseTopic, subscribed for the
// exchange only and recognised by its "corid"; the answer's content is not examined.
//
// The reporter keeps only shared references handed in at construction. ReportActivation is meant
// for one thread (the activation task's) and blocks it for up to the configured time-out; the
// configuration, the database and the counters guard themselves.
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "brackenfold/database/database.h"
#include "internal/reporter/config_service.h"
#include "internal/reporter/report.h"
#include "trelkit/sync_client.h"

namespace loadwarden::reporter {

inline constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:cloud/rn:pollwick/ad:1";
inline constexpr const char* kResponseTopic = "pt:j1/mt:evt/rt:cloud/rn:pollwick/ad:1";
inline constexpr const char* kRequestType = "cmd.observability.save_report";
inline constexpr const char* kReportsBucket = "reports";
inline constexpr const char* kActivationKey = "activation";

// How many devices one guard may control. Served by the max, price and balance guard managers.
class EligibleDeviceCounter {
 public:
  virtual ~EligibleDeviceCounter() = default;
  virtual std::int64_t EligibleDevicesCount() const = 0;
};

// A counter over a function: EligibleDeviceCounterFn([m] { return m->EligibleDevicesCount(); }).
class EligibleDeviceCounterFn final : public EligibleDeviceCounter {
 public:
  explicit EligibleDeviceCounterFn(std::function<std::int64_t()> fn) : fn_(std::move(fn)) {}
  std::int64_t EligibleDevicesCount() const override { return fn_(); }

 private:
  std::function<std::int64_t()> fn_;
};

class ActivationReporter {
 public:
  virtual ~ActivationReporter() = default;
  // One run. Fails with "failed to get last report: ...", "failed to send activation report:
  // ..." (nothing stored) or "failed to save report: ..." (sent, the old report kept).
  virtual base::Result<void> ReportActivation() = 0;
};

// A reporter over a function, for tests and adapters.
class ActivationReporterFn final : public ActivationReporter {
 public:
  explicit ActivationReporterFn(std::function<base::Result<void>()> fn) : fn_(std::move(fn)) {}
  base::Result<void> ReportActivation() override { return fn_(); }

 private:
  std::function<base::Result<void>()> fn_;
};

// `db` is the plain database, not a domain view. `syncClient` is the reporter's own client on the
// shared transport. `clock` (the environment's wall clock in the service) dates the reports and
// the force-send threshold; it outlives the reporter.
std::shared_ptr<ActivationReporter> NewActivationReporter(
    std::shared_ptr<configService> cfg, std::shared_ptr<brackenfold::database::Database> db,
    std::shared_ptr<trelkit::SyncClient> syncClient,
    std::shared_ptr<EligibleDeviceCounter> maxManager,
    std::shared_ptr<EligibleDeviceCounter> priceManager,
    std::shared_ptr<EligibleDeviceCounter> balanceManager, const base::Clock& clock);

}  // namespace loadwarden::reporter
