/*
 * Decides when water heaters and car chargers may run, by the price of energy, and hands that plan
 * to the scheduler as spans. ApplySchedule ranks the prices into periods once per category, adapts
 * a copy for a charger whose session has a departure, and sends the spans of all controlled
 * devices in one call. The other methods answer questions about the same devices and prices or end
 * the users' overrides. TaskGuard repeats ApplySchedule at an interval. Settings, devices and
 * prices are read afresh on each call, so a change takes effect at the next one.
 */
#include "internal/priceguard/manager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "internal/devicemanager/device.h"

namespace loadwarden::priceguard {
namespace {

using devicemanager::CarCharger;
using devicemanager::Controller;
using devicemanager::DeviceCategory;

// The session start of a charger that is charging or ready to, or none.
std::optional<base::Time> activeChargingSession(const Controller& controller) {
  // The cast gives null for a device that is no car charger, such as a water boiler, so callers
  // can pass in any controller.
  const auto* charger = dynamic_cast<const CarCharger*>(&controller);
  if (charger == nullptr) return std::nullopt;
  base::Time started = charger->SessionStartedAt();
  // A zero start means that no session has begun, and a finish time that is set means the last one
  // is over.
  if (started.IsZero() || !charger->SessionFinishedAt().IsZero()) return std::nullopt;
  const std::string state = charger->State().State;
  if (state == "disconnected" || state == "finished" || state == "error") return std::nullopt;
  return started;
}

// A session start as the price guard plans with it: taken into the zone of the prices, where the
// user's departure hour lies. Without prices nothing is planned.
std::optional<base::Time> planningStart(const base::Time& started,
                                        const ampwise::price::Schedule* prices) {
  if (prices == nullptr) return std::nullopt;
  // The instant stays the same and only its zone changes. With no zone in the prices, the start is
  // used as it came.
  return prices->Timezone ? started.In(*prices->Timezone) : started;
}

// Every "override" span that is running now.
schedule::Spans activeOverrides(const schedule::Scheduler& scheduler,
                                std::vector<schedule::SpanFilter> filters = {}) {
  // Added to the caller's own filters, so a filter passed in can only narrow the result and not
  // bring in spans of another tier or status.
  filters.push_back(schedule::FilterSpanByStatuses({schedule::SpanStatusActive}));
  filters.push_back(schedule::FilterSpanByTiers({schedule::TierOverride}));
  return scheduler.ActiveSchedule().Filter(filters);
}

class manager final : public Manager {
 public:
  manager(std::shared_ptr<ConfigService> cfg, std::shared_ptr<devicemanager::Store> deviceStore,
          std::shared_ptr<EnergyPriceManager> energyPriceManager,
          std::shared_ptr<schedule::Scheduler> scheduler, const base::Clock& clock)
      : cfgSrv_(std::move(cfg)),
        deviceStore_(std::move(deviceStore)),
        energyPriceManager_(std::move(energyPriceManager)),
        scheduler_(std::move(scheduler)),
        clock_(clock) {}

  base::Result<void> ApplySchedule() override {
    const devicemanager::Controllers controlled = getControlledDevices();
    if (!isConfigured(controlled))
      return scheduler_->EnsureScheduleSpans(schedule::TierOptimization, kServiceName, {}, false);

    // No delivery area or no valid schedule: every device falls back to running freely.
    const auto prices = activePriceSchedule();
    const std::int64_t percentile = cfgSrv_->GetPriceGuardDemarcationPercentile();
    const base::Time now = clock_.Now();
    // One entry per category, shared by all devices of that category, so the ranking is not
    // repeated for each device.
    OptimizationSchedules schedules;
    for (const auto& category : validCategories())
      schedules[category] = CalculateOptimizationSchedule(category, prices.get(), percentile, now);
    const auto chargingSchedules = cfgSrv_->GetPriceGuardChargingSchedules();

    schedule::Spans all;
    for (const auto& device : controlled) {
      auto it = schedules.find(device->Category());
      // Stands in for a category without periods and gives no spans. It is declared outside the
      // expression because `category` is a reference and needs it to live until the end of the
      // loop body.
      const OptimizationSchedule none;
      const OptimizationSchedule& category = it == schedules.end() ? none : it->second;
      auto own = individualOptimizationSchedule(*device, category, prices.get(), chargingSchedules);
      for (auto& s : spans(own, device->ControllerID())) all.push_back(std::move(s));
    }
    return scheduler_->EnsureScheduleSpans(schedule::TierOptimization, kServiceName, std::move(all),
                                           false);
  }

  std::int64_t EligibleDevicesCount() const override {
    return static_cast<std::int64_t>(GetEligibleDevices().size());
  }

  base::Result<void> ExpireOrphanedOverrides() override {
    // The controlled devices are a part of the eligible ones, so a device outside the controlled
    // ones covers both cases.
    const auto controlled = getControlledDevices().ControllerIDs();
    // A set, because a device can have several orphaned overrides. ExpireOverrides looks up all
    // overrides of each id, so an id given twice would have its spans expired twice.
    std::set<std::int64_t> orphaned;
    for (const auto& s :
         activeOverrides(*scheduler_, {schedule::FilterSpanOutByDeviceIDs(controlled)}))
      orphaned.insert(s.DeviceID);
    return ExpireOverrides({orphaned.begin(), orphaned.end()});
  }

  // All spans are collected before the first is expired. The first failure ends the loop and is
  // returned: with three spans and a failure on the second, the first is expired and the third is
  // not tried. With no ids, or no active overrides, it succeeds without a call that changes
  // anything.
  base::Result<void> ExpireOverrides(const std::vector<std::int64_t>& deviceIDs) override {
    schedule::Spans expiring;
    for (std::int64_t id : deviceIDs)
      for (auto& s : activeOverrides(*scheduler_, {schedule::FilterSpanByDeviceIDs({id})}))
        expiring.push_back(std::move(s));
    for (const auto& s : expiring)
      if (auto r = scheduler_->ExpireScheduleSpan(s.SpanID, false, true); !r) return r;
    return {};
  }

  // A zero time stands for "no departure". It is the answer when loadwarden is off, the device is
  // not controlled or not found, no session is going on, the device has no charging schedule,
  // there are no prices, or the schedule gives no departure for this session.
  base::Time GetActiveDepartureTime(std::int64_t deviceID) const override {
    if (!cfgSrv_->GetLoadwardenEnabled()) return {};
    const auto ids = cfgSrv_->GetPriceGuardControlledDevices();
    if (std::ranges::find(ids, deviceID) == ids.end()) return {};
    const auto controller = deviceStore_->GetControllerByID(deviceID);
    if (!controller) return {};
    const auto started = activeChargingSession(*controller);
    if (!started) return {};
    const auto schedules = cfgSrv_->GetPriceGuardChargingSchedules();
    if (!schedules) return {};
    const ChargingSchedule* charging = find(*schedules, controller->ControllerID());
    if (charging == nullptr) return {};
    // The departure the guard plans for, so the user is told the one the charging heads for.
    const auto start = planningStart(*started, activePriceSchedule().get());
    if (!start) return {};
    const auto departure = charging->departureSchedule(*start);
    return departure ? departure->DepartureTime : base::Time{};
  }

  // The controlled devices are drawn from this list. When charger pausing is disabled, a charger
  // therefore drops out of the controlled devices too, even if its id is configured, and
  // ExpireOrphanedOverrides then ends its overrides.
  devicemanager::Controllers GetEligibleDevices() const override {
    auto controllers = deviceStore_->GetControllers(validCategories());
    if (cfgSrv_->GetLoadwardenDisableChargerPausing())
      std::erase_if(controllers,
                    [](const auto& c) { return c->Type() == devicemanager::DeviceTypeCarCharger; });
    return controllers;
  }

  // The plan of the category as a whole; adjustments for a single charger's departure are not in
  // it.
  OptimizationSchedule GetOptimizationSchedule(const DeviceCategory& category) const override {
    return CalculateOptimizationSchedule(category, activePriceSchedule().get(),
                                         cfgSrv_->GetPriceGuardDemarcationPercentile(),
                                         clock_.Now());
  }

  bool IsConfigured() const override { return isConfigured(getControlledDevices()); }

 private:
  // Takes the devices as an argument so that ApplySchedule can test the same list that it goes on
  // to plan with, without fetching it twice.
  bool isConfigured(const devicemanager::Controllers& controlled) const {
    return energyPriceManager_->IsConfigured() && !controlled.empty();
  }

  devicemanager::Controllers getControlledDevices() const {
    const auto ids = cfgSrv_->GetPriceGuardControlledDevices();
    if (ids.empty()) return {};
    // Configured ids that are not among the eligible devices drop out here, so a stale id does no
    // more than shorten the list.
    return GetEligibleDevices().FilterByIDs(ids);
  }

  // Null when there is no valid schedule; that is no failure of the price guard.
  std::shared_ptr<const ampwise::price::Schedule> activePriceSchedule() const {
    // The error is dropped here, and callers see null and use the fallback. The shared pointer
    // keeps the schedule alive while a caller works with it.
    auto s = energyPriceManager_->ActivePriceSchedule();
    return s ? *s : nullptr;
  }

  // The category's periods, or for a charger in session with a departure a copy adjusted for it.
  OptimizationSchedule individualOptimizationSchedule(
      const Controller& device, const OptimizationSchedule& category,
      const ampwise::price::Schedule* prices,
      const std::optional<ChargingSchedules>& chargingSchedules) const {
    // The check for prices has to come first: planningStart gives nothing without prices, and its
    // result is dereferenced below without a further check.
    if (prices == nullptr || !chargingSchedules) return category;
    const ChargingSchedule* charging = find(*chargingSchedules, device.ControllerID());
    if (charging == nullptr) return category;
    auto started = activeChargingSession(device);
    if (!started) return category;
    const base::Time start = *planningStart(*started, prices);
    const auto departure = charging->departureSchedule(start);
    if (!departure) return category;
    // A copy, because the category's periods are shared with the other devices and apply changes
    // what it is given.
    OptimizationSchedule own = category;
    departure->apply(start, own);
    return own;
  }

  std::shared_ptr<ConfigService> cfgSrv_;
  std::shared_ptr<devicemanager::Store> deviceStore_;
  std::shared_ptr<EnergyPriceManager> energyPriceManager_;
  std::shared_ptr<schedule::Scheduler> scheduler_;
  // Held by reference and not owned, so the clock has to outlive the manager.
  const base::Clock& clock_;
};

}  // namespace

const devicemanager::DeviceCategories& validCategories() {
  // Created on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const devicemanager::DeviceCategories categories{devicemanager::DeviceCategoryWaterHeating,
                                                          devicemanager::DeviceCategoryCarCharging};
  return categories;
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<ConfigService> cfg,
                                    std::shared_ptr<devicemanager::Store> deviceStore,
                                    std::shared_ptr<EnergyPriceManager> energyPriceManager,
                                    std::shared_ptr<schedule::Scheduler> scheduler,
                                    const base::Clock& clock) {
  return std::make_shared<manager>(std::move(cfg), std::move(deviceStore),
                                   std::move(energyPriceManager), std::move(scheduler), clock);
}

// Gives one period per price, switched on when its rank within its day is at or below the
// demarcation percentile. Without prices the result is a single period that is on for the whole of
// the current day.
OptimizationSchedule CalculateOptimizationSchedule(const DeviceCategory& category,
                                                   const ampwise::price::Schedule* prices,
                                                   std::int64_t demarcationPercentile,
                                                   const base::Time& now) {
  if (prices == nullptr)
    return makeFallbackSchedule(category, OptimizationModeUnoptimized,
                                OptimizationReasonMissingPriceData, now);
  // Each period ranked within its local day, the whole schedule in one pass.
  const std::vector<ampwise::price::DayRank> ranks = ampwise::price::RankWithinDays(*prices);
  OptimizationSchedule periods;
  periods.reserve(prices->Prices.size());
  // ranks[i] belongs to Prices[i], so the two are joined by index here, before any sorting could
  // change the order.
  for (std::size_t i = 0; i < prices->Prices.size(); ++i) {
    const ampwise::price::Price& p = prices->Prices[i];
    periods.push_back({.From = p.From,
                       .To = p.To,
                       .Category = category,
                       .Percentile = ranks[i].Percentile,
                       .Price = p.Value,
                       .Mode = OptimizationModeOptimized});
  }
  // Prices come in time order: a sort would only copy them about.
  if (!std::ranges::is_sorted(periods, {}, &OptimizedPeriod::From))
    std::ranges::stable_sort(periods, {}, &OptimizedPeriod::From);
  for (auto& p : periods) {
    // The limit itself counts as low: with a demarcation of 60, a period at percentile 60 is
    // active and one at 61 is not.
    p.Active = p.Mode == OptimizationModeOptimized && p.Percentile <= demarcationPercentile;
    p.Reason = p.Active ? OptimizationReasonLowPrice : OptimizationReasonHighPrice;
  }
  return periods;
}

OptimizationSchedule makeFallbackSchedule(const DeviceCategory& category,
                                          const OptimizationMode& mode,
                                          const OptimizationReason& reason, const base::Time& now) {
  // The day is that of `now` in its own zone. Percentile and price are not set, as there is
  // nothing to rank.
  const base::Time midnight = now.StartOfDay();
  return {{.From = midnight,
           .To = midnight.AddDate(0, 0, 1),
           .Category = category,
           .Mode = mode,
           .Active = true,
           .Reason = reason}};
}

// Every period gives a span, inactive ones too: an inactive period asks for the device to be kept
// scaled down, which is different from giving no span.
schedule::Spans spans(const OptimizationSchedule& periods, std::int64_t deviceID) {
  schedule::Spans out;
  out.reserve(periods.size());
  for (const auto& p : periods) {
    auto s = schedule::NewSpan(
        deviceID, p.From, p.To, schedule::TierOptimization, SpanContext(p.Reason),
        p.Active ? schedule::SpanTypeKeepScaledUp : schedule::SpanTypeKeepScaledDown, kServiceName,
        true);
    // Set only for periods that a departure has marked; for the others it is the zero time.
    s.ContextTime = p.ContextTime;
    out.push_back(std::move(s));
  }
  return out;
}

brackenfold::task::Task TaskGuard(std::shared_ptr<ConfigService> cfg,
                                  std::shared_ptr<Manager> manager,
                                  brackenfold::task::Voter enabled,
                                  std::shared_ptr<devicemanager::Store> deviceStore) {
  // A failed run is logged and not passed on, and a later run plans again from scratch. The task
  // has two voters, the enabled switch and the readiness of the device store. The interval is
  // fixed when the task is made.
  return brackenfold::task::New(
      [manager = std::move(manager)] {
        if (auto r = manager->ApplySchedule(); !r)
          base::log::Error(fmt::format("{}: failed to apply price guard schedule", kServiceName),
                           {{"error", r.error().Text()}});
      },
      brackenfold::task::IntervalSetting(kServiceName, "guard_interval",
                                         cfg->GetPriceGuardGuardInterval(),
                                         settings::kGuardInterval.Fallback),
      std::move(enabled), devicemanager::StoreIsReady(std::move(deviceStore)));
}

}  // namespace loadwarden::priceguard
