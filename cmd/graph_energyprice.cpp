// The container's energy price slot: the manager that keeps the price schedule, with its state
// loaded from the database.
#include <utility>

#include "base/log.h"
#include "cmd/graph.h"

namespace loadwarden::cmd {

namespace {

// Where the price reports go: the service's own event topic.
constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

}  // namespace

std::shared_ptr<energyprice::Manager> Graph::getEnergyPriceManager() {
  return Lazy(energyPriceManager_, "energy price manager", [&] {
    auto mqtt = getMQTT();
    auto events = getEventManager();
    auto db = getDatabase();
    auto m = energyprice::NewManager(std::move(mqtt), config_, std::move(db), std::move(events),
                                     kReportTopic, env_);
    if (!m) base::log::Fatal("failed to load price manager state", {{"error", m.error().Text()}});
    return *std::move(m);
  });
}

}  // namespace loadwarden::cmd
