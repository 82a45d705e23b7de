// The container's framework slots: the transport, the event bus, the key-value database and the
// hub inventory.
#include <chrono>
#include <string>
#include <utility>

#include "base/log.h"
#include "cmd/graph.h"
#include "internal/energyprice/routes.h"
#include "trelkit/sync_client.h"

namespace loadwarden::cmd {

namespace {

namespace log = base::log;
namespace event = brackenfold::event;
namespace observer = brackenfold::prime::observer;
namespace prime = brackenfold::prime;
using namespace std::chrono_literals;

}  // namespace

// Builds the shared plumbing under the guards and, on top of it, the listener that ties events to
// them. The transport is the root: the sync client, the prime client, the notification service and
// the timeline are all built over it. The prime observer joins the prime client to the event
// manager, which the listener uses too. Slots keep the object from their first request, and a
// request for an object whose own factory is still running ends the process.
std::shared_ptr<trelkit::MqttTransport> Graph::getMQTT() {
  return Lazy(mqtt_, "mqtt transport", [&] {
    const config::Config& c = config_->Model();
    auto mqtt = trelkit::NewMqttTransport(env_, c.MQTTServerURI, c.MQTTClientIDPrefix,
                                          c.MQTTUsername, c.MQTTPassword, true, 1, 1);
    // Set before the transport reaches its slot, so no holder gets it without the default source.
    mqtt->SetDefaultSource(std::string(kServiceName));
    return mqtt;
  });
}

std::shared_ptr<event::Manager> Graph::getEventManager() {
  return Lazy(eventManager_, "event manager", [&] { return event::NewManager(env_, 10); });
}

std::shared_ptr<event::Listener> Graph::getEventListener() {
  return Lazy(eventListener_, "event listener", [&] {
    auto events = getEventManager();
    auto deviceChange = devicemanager::NewDeviceChangeEventHandler(getDeviceStore());
    auto sessionDetection =
        devicemanager::NewSessionDetectionHandler(getDeviceManagerSessionDetector());
    // This request must stay ahead of the ones for the guards. It reaches the scheduler through
    // the schedule executor, and the scheduler, once in its slot, builds and registers the price,
    // max and balance guard managers. On an empty graph, asking for the max guard manager first
    // would make the scheduler ask for that same unfinished manager and end the process.
    auto scheduleUpdate = loadwarden::NewScheduleUpdateEventHandler(getLoadwardenManager());
    auto loadwardenEnabledChange = loadwarden::NewEnabledChangeEventHandler(getLoadwardenManager());
    auto scheduleProcessed = schedule::NewScheduleProcessedEventHandler(getScheduleReporter());
    auto loadwardenDeviceRefresh =
        loadwarden::NewDeviceRefreshEventHandler(getLoadwardenReporter());
    auto maxGuardDeviceRefresh = maxguard::NewDeviceRefreshEventHandler(getMaxGuardReporter());
    auto maxGuardConfigurationChange =
        maxguard::NewConfigurationChangeHandler(getMaxGuardManager(), getLoadwardenManager());
    auto priceGuardDeviceRefresh =
        priceguard::NewDeviceRefreshEventHandler(getPriceGuardReporter());
    auto priceGuardScalingOperation =
        priceguard::NewScalingOperationEventHandler(getPriceGuardNotifier());
    auto priceGuardSessionLifecycle =
        priceguard::NewSessionLifecycleEventHandler(getPriceGuardManager());
    // The lambda holds the manager itself, so the switch is read at each call instead of being
    // fixed at its value during construction.
    auto priceGuardConfigurationChange = priceguard::NewConfigurationChangeHandler(
        getPriceGuardManager(), [lw = getLoadwardenManager()] { return lw->IsEnabled(); });
    auto priceGuardNotification = priceguard::NewNotificationEventHandler(getPriceGuardNotifier());
    auto balanceGuardMainMeter = balanceguard::NewMainMeterCurrentUpdateEventHandler(
        getBalanceGuardManager(), getLoadwardenManager());
    auto balanceGuardDeviceCurrent =
        balanceguard::NewDeviceCurrentUpdateEventHandler(getBalanceGuardDetector());
    auto balanceGuardChargerState =
        balanceguard::NewChargerStateUpdateEventHandler(getBalanceGuardManager());
    auto balanceGuardDeviceRefresh =
        balanceguard::NewDeviceRefreshEventHandler(getBalanceGuardReporter());
    auto priceSettings = energyprice::NewConfigurationEventHandler(getEnergyPriceManager());
    auto loadwardenSessionFinished =
        loadwarden::NewSessionFinishedEventHandler(getLoadwardenManager());
    // The position in this list, not the order of construction above, decides the subscription
    // order: the enabled-change handler is built fourth but subscribes eighteenth of nineteen. A
    // new handler has to be added here as well, and to the list of ids in the graph test.
    return event::NewListener(
        env_, std::move(events),
        {std::move(deviceChange), std::move(sessionDetection), std::move(scheduleUpdate),
         std::move(scheduleProcessed), std::move(loadwardenDeviceRefresh),
         std::move(maxGuardDeviceRefresh), std::move(maxGuardConfigurationChange),
         std::move(priceGuardDeviceRefresh), std::move(priceGuardScalingOperation),
         std::move(priceGuardSessionLifecycle), std::move(priceGuardConfigurationChange),
         std::move(priceGuardNotification), std::move(balanceGuardMainMeter),
         std::move(balanceGuardDeviceCurrent), std::move(balanceGuardChargerState),
         std::move(balanceGuardDeviceRefresh), std::move(priceSettings),
         std::move(loadwardenEnabledChange), std::move(loadwardenSessionFinished)});
  });
}

std::shared_ptr<brackenfold::database::Database> Graph::getDatabase() {
  return Lazy(database_, "database", [&] {
    auto db = brackenfold::database::NewDatabase(config_->Model().WorkDir, env_);
    // The dereference below relies on Fatal not returning, since a failed result holds no
    // database.
    if (!db) log::Fatal("failed to initialize database", {{"error", db.error().Text()}});
    return *std::move(db);
  });
}

std::shared_ptr<trelkit::SyncClient> Graph::getSyncClient() {
  // There is no slot here: each call makes another client over the one shared transport, so it
  // does not show up in Built(). The prime client and the activation reporter therefore hold
  // separate ones.
  return std::make_shared<trelkit::SyncClient>(getMQTT(), env_);
}

std::shared_ptr<prime::Client> Graph::getPrimeClient() {
  return Lazy(primeClient_, "prime client", [&] {
    auto sync = getSyncClient();
    // Capturing the pointer by value keeps this sync client alive as long as the exchange
    // function, which matters because no slot holds it.
    auto exchange = std::make_shared<prime::SyncClientFn>(
        [sync](auto&&... args) { return sync->SendReqRespTrel(args...); });
    return prime::NewClient(std::string(kServiceName), std::move(exchange), 5s);
  });
}

std::shared_ptr<observer::Observer> Graph::getPrimeObserver() {
  return Lazy(primeObserver_, "prime observer", [&] {
    auto client = getPrimeClient();
    auto events = getEventManager();
    auto o = observer::New(std::move(client), std::move(events), *config_, {"device"}, env_);
    // As with the database, there is no fallback: the device store needs the observer, and nearly
    // all the guards need the store.
    if (!o) log::Fatal("failed to initialize prime observer", {{"error", o.error().Text()}});
    return *std::move(o);
  });
}

std::shared_ptr<brackenfold::notification::Notification> Graph::getNotificationService() {
  return Lazy(notificationService_, "notification service",
              [&] { return brackenfold::notification::NewNotification(getMQTT()); });
}

std::shared_ptr<brackenfold::notification::Timeline> Graph::getTimelineManager() {
  return Lazy(timelineManager_, "timeline manager",
              [&] { return brackenfold::notification::NewTimeline(getMQTT()); });
}

}  // namespace loadwarden::cmd
