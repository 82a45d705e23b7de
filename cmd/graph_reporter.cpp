// The container's activation reporter slot: the report to the cloud of whether guarding is on and
// how many devices each guard may control and controls.
#include <memory>
#include <utility>

#include "cmd/graph.h"

namespace loadwarden::cmd {

namespace {

// A guard's count of eligible devices, as the reporter reads it.
template <typename M>
std::shared_ptr<reporter::EligibleDeviceCounter> Counter(std::shared_ptr<M> manager) {
  return std::make_shared<reporter::EligibleDeviceCounterFn>(
      [m = std::move(manager)] { return static_cast<std::int64_t>(m->EligibleDevicesCount()); });
}

}  // namespace

std::shared_ptr<reporter::ActivationReporter> Graph::getActivationReporter() {
  return Lazy(activationReporter_, "activation reporter", [&] {
    auto db = getDatabase();
    auto sync = getSyncClient();
    auto maxGuard = Counter(getMaxGuardManager());
    auto priceGuard = Counter(getPriceGuardManager());
    auto balanceGuard = Counter(getBalanceGuardManager());
    return reporter::NewActivationReporter(config_, std::move(db), std::move(sync),
                                           std::move(maxGuard), std::move(priceGuard),
                                           std::move(balanceGuard), env_);
  });
}

}  // namespace loadwarden::cmd
