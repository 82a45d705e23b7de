// The container's price guard slot: the manager that plans water heating and charging into the
// cheap hours (the scheduler registers it as a provider of eligible devices).
#include <memory>
#include <utility>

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
                                  std::move(scheduler));
  });
}

}  // namespace loadwarden::cmd
