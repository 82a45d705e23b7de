// The container's price guard slots: the manager that plans water heating and charging into the
// cheap hours (the scheduler registers it as a provider of eligible devices), the reporter of its
// eligible devices, the notifier of charging sessions and the charging-schedules validator.
#include <memory>
#include <utility>

#include "base/clock.h"
#include "cmd/graph.h"

namespace loadwarden::cmd {

namespace {

// The energy price manager as the price guard reads it.
class PriceView final : public priceguard::EnergyPriceManager {
 public:
  explicit PriceView(std::shared_ptr<energyprice::Manager> prices) : prices_(std::move(prices)) {}

  bool IsConfigured() const override { return prices_->IsConfigured(); }
  base::Result<std::shared_ptr<const ampwise::price::Schedule>> ActivePriceSchedule()
      const override {
    return prices_->ActivePriceSchedule();
  }

 private:
  const std::shared_ptr<energyprice::Manager> prices_;
};

}  // namespace

std::shared_ptr<priceguard::Manager> Graph::getPriceGuardManager() {
  return Lazy(priceGuardManager_, "price guard manager", [&] {
    auto store = getDeviceStore();
    auto prices = std::make_shared<PriceView>(getEnergyPriceManager());
    auto scheduler = getScheduler();
    return priceguard::NewManager(config_, std::move(store), std::move(prices),
                                  std::move(scheduler), env_);
  });
}

std::shared_ptr<priceguard::Reporter> Graph::getPriceGuardReporter() {
  return Lazy(priceGuardReporter_, "price guard reporter",
              [&] { return priceguard::NewReporter(getMQTT(), getPriceGuardManager()); });
}

std::shared_ptr<priceguard::Notifier> Graph::getPriceGuardNotifier() {
  return Lazy(priceGuardNotifier_, "price guard notifier", [&] {
    auto notification = getNotificationService();
    auto timeline = getTimelineManager();
    auto manager = getPriceGuardManager();
    auto prices = std::make_shared<PriceView>(getEnergyPriceManager());
    auto store = getDeviceStore();
    auto db = getDatabase();
    auto scheduler = getScheduler();
    return priceguard::NewNotifier(config_, std::move(notification), std::move(timeline),
                                   std::move(prices), std::move(manager), std::move(store),
                                   std::move(db), std::move(scheduler), env_);
  });
}

std::shared_ptr<priceguard::ChargingSchedulesValidator>
Graph::getPriceGuardChargingSchedulesValidator() {
  return Lazy(priceGuardChargingSchedulesValidator_, "charging-schedules validator", [&] {
    return priceguard::NewChargingSchedulesValidator(
        priceguard::NewDeviceProvider(getDeviceStore()));
  });
}

}  // namespace loadwarden::cmd
