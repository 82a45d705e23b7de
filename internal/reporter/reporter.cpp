#include "internal/reporter/reporter.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "trelkit/message.h"

namespace loadwarden::reporter {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

std::int32_t Count(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      n, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Guarding was switched off after it was last switched on (or never switched on again).
bool PreviouslyDisabled(const ActivationReport& r) {
  return r.LastDeactivatedAt &&
         (!r.LastReactivatedAt || r.LastDeactivatedAt->After(*r.LastReactivatedAt));
}

class activationReporter final : public ActivationReporter {
 public:
  activationReporter(std::shared_ptr<configService> cfg,
                     std::shared_ptr<brackenfold::database::Database> db,
                     std::shared_ptr<trelkit::SyncClient> syncClient,
                     std::shared_ptr<EligibleDeviceCounter> maxManager,
                     std::shared_ptr<EligibleDeviceCounter> priceManager,
                     std::shared_ptr<EligibleDeviceCounter> balanceManager,
                     const base::Clock& clock)
      : cfg_(std::move(cfg)),
        db_(std::move(db)),
        syncClient_(std::move(syncClient)),
        maxManager_(std::move(maxManager)),
        priceManager_(std::move(priceManager)),
        balanceManager_(std::move(balanceManager)),
        clock_(clock) {}

  Result<void> ReportActivation() override {
    auto stored = LastReport();
    if (!stored) return Fail(Error::Wrap(stored.error(), "failed to get last report"));
    const bool enabled = cfg_->GetLoadwardenEnabled();
    const bool first = !*stored || !(*stored)->FirstActivatedAt;
    const ActivationReport last = stored->value_or(ActivationReport{});
    const ActivationReport next = FillReport(last, first, enabled);
    if (!ShouldSend(last, next)) return {};
    if (auto r = Send(next); !r) {
      return Fail(Error::Wrap(r.error(), "failed to send activation report"));
    }
    if (auto r = db_->Set(kReportsBucket, kActivationKey, next); !r) {
      return Fail(Error::Wrap(r.error(), "failed to save report"));
    }
    return {};
  }

 private:
  // The last acknowledged report; none when nothing is stored. A stored value that does not
  // decode would otherwise fail every run for good, so it counts as absent and the next
  // acknowledged report replaces it.
  Result<std::optional<ActivationReport>> LastReport() {
    nlohmann::json raw;
    auto found = db_->Get(kReportsBucket, kActivationKey, raw);
    if (!found) return Fail(found.error());
    if (!*found) return std::nullopt;
    ActivationReport report;
    if (auto r = base::json::ReadInto(raw, report); !r) {
      base::log::Warning(
          "reporter: stored activation report does not decode, treating it as absent",
          {{"error", r.error().Text()}});
      return std::nullopt;
    }
    return report;
  }

  ActivationReport FillReport(const ActivationReport& last, bool first, bool enabled) {
    ActivationReport next = last;
    next.MaxEligibleDevices = Count(maxManager_->EligibleDevicesCount());
    next.PriceEligibleDevices = Count(priceManager_->EligibleDevicesCount());
    next.BalanceEligibleDevices = Count(balanceManager_->EligibleDevicesCount());
    next.MaxActiveDevices =
        Count(static_cast<std::int64_t>(cfg_->GetLoadwardenControlledDevices().size()));
    next.PriceActiveDevices =
        Count(static_cast<std::int64_t>(cfg_->GetPriceGuardControlledDevices().size()));
    next.BalanceActiveDevices =
        Count(static_cast<std::int64_t>(cfg_->GetBalanceGuardControlledDevices().size()));

    const base::Time now = clock_.Now();
    base::Time ts = cfg_->GetLoadwardenEnabledLastChange();
    if (ts.IsZero()) ts = now;
    if (first && enabled) {
      next.FirstActivatedAt = ts;
    } else if (first) {
      next.FirstActivatedAt.reset();
      next.LastDeactivatedAt.reset();
    } else if (enabled) {
      if (PreviouslyDisabled(last)) next.LastReactivatedAt = ts;
    } else {
      // Every run while guarding is off carries a new time, so each of them is sent.
      next.LastDeactivatedAt = now;
    }
    return next;
  }

  // Skipped only while the report is unchanged and the last send lies fewer than the force-send
  // days back. The threshold is worked out in whole seconds of 64 bits, where no stored day count
  // can overflow; a negative count puts it in the future, so every run sends.
  bool ShouldSend(const ActivationReport& last, const ActivationReport& next) const {
    if (!(next == last)) return true;
    std::int32_t days = cfg_->Get(settings::kForceSendDays);
    if (days == 0) days = settings::kForceSendDays.Fallback;
    const base::Time now = clock_.Now();
    const base::Time lastSend = cfg_->GetReporterLastSendAt();
    const std::int64_t threshold = now.Unix() - static_cast<std::int64_t>(days) * kSecondsPerDay;
    const bool recent = lastSend.Unix() > threshold ||
                        (lastSend.Unix() == threshold && lastSend.Nanosecond() > now.Nanosecond());
    return !recent;
  }

  Result<void> Send(const ActivationReport& report) {
    auto request = trelkit::NewObjectMessage(kRequestType, kServiceName, NewReport(report));
    // Whole seconds, the fraction dropped: below one second the exchange does not wait at all.
    const auto timeout =
        std::chrono::duration_cast<std::chrono::seconds>(cfg_->Get(settings::kTimeout)).count();
    auto reply =
        syncClient_->SendReqRespTrel(kRequestTopic, kResponseTopic, *request, timeout, true);
    if (!reply) return Fail(reply.error());
    return {};
  }

  const std::shared_ptr<configService> cfg_;
  const std::shared_ptr<brackenfold::database::Database> db_;
  const std::shared_ptr<trelkit::SyncClient> syncClient_;
  const std::shared_ptr<EligibleDeviceCounter> maxManager_;
  const std::shared_ptr<EligibleDeviceCounter> priceManager_;
  const std::shared_ptr<EligibleDeviceCounter> balanceManager_;
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<ActivationReporter> NewActivationReporter(
    std::shared_ptr<configService> cfg, std::shared_ptr<brackenfold::database::Database> db,
    std::shared_ptr<trelkit::SyncClient> syncClient,
    std::shared_ptr<EligibleDeviceCounter> maxManager,
    std::shared_ptr<EligibleDeviceCounter> priceManager,
    std::shared_ptr<EligibleDeviceCounter> balanceManager, const base::Clock& clock) {
  return std::make_shared<activationReporter>(std::move(cfg), std::move(db), std::move(syncClient),
                                              std::move(maxManager), std::move(priceManager),
                                              std::move(balanceManager), clock);
}

}  // namespace loadwarden::reporter
