// The container's balance guard slots: the state of its last guardianship, the engine, the
// capability detector (which the max guard's charger snapshots read as well) and amperage
// watcher, the manager that runs its cycle and the reporter of its eligible devices.
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "cmd/graph.h"

namespace loadwarden::cmd {

// Each input is fetched into a named local because C++ leaves the evaluation order of call
// arguments open. Nested in the call, the getters could build objects, and meet the first failure,
// in a varying order.
std::shared_ptr<balanceguard::Manager> Graph::getBalanceGuardManager() {
  return Lazy(balanceGuardManager_, "balance guard manager", [&] {
    auto store = getDeviceStore();
    auto scheduler = getScheduler();
    auto logger = getOperationLogger();
    auto state = getBalanceGuardState();
    auto detector = getBalanceGuardDetector();
    auto repository = getLoadwardenRepository();
    auto engine = getBalanceGuardEngine();
    // The callback holds its own share of the transport, so it stays usable after the graph is
    // gone.
    return balanceguard::NewManager(config_, std::move(store), std::move(scheduler),
                                    std::move(logger), std::move(state), std::move(engine),
                                    std::move(detector), std::move(repository), env_,
                                    [mqtt = getMQTT()] { return mqtt->ConnectionRenewed(); });
  });
}

// Needs no other slot, so it can't lead back into a factory that is still running.
std::shared_ptr<balanceguard::Engine> Graph::getBalanceGuardEngine() {
  return Lazy(balanceGuardEngine_, "balance guard engine",
              [&] { return balanceguard::NewEngine(config_, env_); });
}

// The manager and the service list share this one object, so what is stored at the stop is the
// state the manager was given.
std::shared_ptr<balanceguard::State> Graph::getBalanceGuardState() {
  return Lazy(balanceGuardState_, "balance guard state", [&] {
    auto s = balanceguard::NewState(getDatabase(), env_);
    if (!s) base::log::Fatal("failed to load alert state", {{"error", s.error().Text()}});
    // Reached only with a value, since the fatal log line ends the process on an error.
    return *std::move(s);
  });
}

// The manager must never ask for this reporter in turn: Lazy would find the name still being built
// and end the process.
std::shared_ptr<balanceguard::Reporter> Graph::getBalanceGuardReporter() {
  return Lazy(balanceGuardReporter_, "balance guard reporter", [&] {
    auto mqtt = getMQTT();
    auto manager = getBalanceGuardManager();
    return balanceguard::NewReporter(std::move(mqtt), std::move(manager));
  });
}

// The manager and the watcher both ask here and so hold the same detector.
std::shared_ptr<charger::Detector> Graph::getBalanceGuardDetector() {
  return Lazy(balanceGuardDetector_, "balance guard detector",
              [&] { return balanceguard::NewDetector(getDeviceStore(), env_); });
}

std::shared_ptr<balanceguard::Watcher> Graph::getBalanceGuardWatcher() {
  return Lazy(balanceGuardWatcher_, "balance guard watcher", [&] {
    auto detector = getBalanceGuardDetector();
    auto store = getDeviceStore();
    // This is the device watcher, an input from another slot, not the object being built here.
    auto watcher = getDeviceWatcher();
    return balanceguard::NewWatcher(std::move(detector), std::move(store), std::move(watcher),
                                    env_);
  });
}

}  // namespace loadwarden::cmd
