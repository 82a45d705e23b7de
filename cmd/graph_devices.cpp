// The container's device slots: the extractor, the store, the watcher and session detection.
#include <utility>

#include "base/clock.h"
#include "cmd/graph.h"
#include "internal/devicemanager/components.h"

namespace loadwarden::cmd {

// Builds the device objects on first request and hands out the same instances afterwards. The
// store is the centre: it takes the extractor as an input, and the watcher and the session
// detector are built over it in turn. Asking for one of them first builds whichever inputs are
// still missing.
std::shared_ptr<devicemanager::Extractor> Graph::getDeviceExtractor() {
  return Lazy(deviceExtractor_, "device extractor", [&] {
    return devicemanager::NewExtractor(config::ExtractorConfigOf(config_->Model().DeviceManager),
                                       devicemanager::AllDeviceTypes());
  });
}

std::shared_ptr<devicemanager::Store> Graph::getDeviceStore() {
  return Lazy(deviceStore_, "device store", [&] {
    // Separate statements fix the build order, which C++ leaves open among the arguments of a
    // single call; the graph test compares that order.
    auto extractor = getDeviceExtractor();
    auto observer = getPrimeObserver();
    auto client = getPrimeClient();
    auto history = getSeriesRepository();
    auto events = getEventManager();
    return devicemanager::NewStore(std::move(extractor), std::move(observer), std::move(client),
                                   std::move(history), std::move(events), *config_, env_);
  });
}

std::shared_ptr<devicemanager::Watcher> Graph::getDeviceWatcher() {
  return Lazy(deviceWatcher_, "device watcher", [&] {
    auto mqtt = getMQTT();
    auto events = getEventManager();
    auto store = getDeviceStore();
    return devicemanager::NewWatcher(std::move(mqtt), std::move(events), std::move(store), env_);
  });
}

std::shared_ptr<devicemanager::SessionDetector> Graph::getDeviceManagerSessionDetector() {
  return Lazy(sessionDetector_, "session detector", [&] {
    // The store brings in the event manager, so on an empty graph only the database is still to be
    // built after it.
    auto store = getDeviceStore();
    auto events = getEventManager();
    auto db = getDatabase();
    return devicemanager::NewSessionDetector(std::move(store), std::move(events), std::move(db));
  });
}

}  // namespace loadwarden::cmd
