#include "cmd/graph.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "brackenfold/discovery/discovery.h"
#include "brackenfold/prime/observer/route.h"
#include "brackenfold/router/topic_pattern.h"
#include "internal/devicemanager/components.h"
#include "internal/devicemanager/routes.h"
#include "internal/timeseries/factory.h"
#include "trelkit/sync_client.h"

namespace loadwarden::cmd {

namespace {

namespace log = base::log;
namespace event = brackenfold::event;
namespace observer = brackenfold::prime::observer;
namespace prime = brackenfold::prime;
namespace root = brackenfold::root;
namespace router = brackenfold::router;
namespace task = brackenfold::task;
using namespace std::chrono_literals;

constexpr const char* kServiceName = "loadwarden";
// The maker's support address, named in the discovery answer; set by the build.
constexpr const char* kSupportAddress = LW_SUPPORT_ADDRESS;
// Where the hub's central service broadcasts its events, the inventory notifications among them.
constexpr const char* kCorlundEventTopic = "pt:j1/mt:evt/rt:app/rn:corlund/ad:1";

brackenfold::discovery::Resource ServiceResource() {
  return {.ResourceName = kServiceName,
          .ResourceType = "app",
          .ResourceFullName = "Loadwarden",
          .Author = kSupportAddress,
          .Version = "1",
          .IsInstanceConfigurable = false,
          .InstanceID = "1"};
}

// The slot's object, made by `make` the first time.
template <typename T, typename F>
const std::shared_ptr<T>& Lazy(std::shared_ptr<T>& slot, F make) {
  if (!slot) slot = make();
  return slot;
}

}  // namespace

base::Result<std::unique_ptr<root::App>> Graph::Build() {
  auto mqtt = getMQTT();
  auto topicList = topics();
  auto routes = newRouting();
  auto tasks = newTasks();
  auto services = getServices();
  auto resetters = getResetters();
  return root::NewCoreAppBuilder()
      .WithMQTT(std::move(mqtt))
      .WithServiceDiscovery(ServiceResource())
      .WithTopicSubscription(std::move(topicList))
      .WithRouting(std::move(routes))
      .WithTask(std::move(tasks))
      .WithServices(std::move(services))
      .WithResetter(std::move(resetters))
      .Build();
}

std::vector<std::string> Graph::topics() {
  std::vector<std::string> out = {
      router::TopicPatternApplication(kServiceName).String(),
      kCorlundEventTopic,
      router::TopicPatternDeviceServiceEvents("chargepoint").String(),
      router::TopicPatternDeviceServiceEvents("meter_elec").String(),
  };
  for (auto& t : devicemanager::TopicPatterns()) out.push_back(std::move(t));
  return out;
}

std::vector<router::Routing> Graph::newRouting() {
  auto routes = router::Combine({{observer::RouteEvtPD7Notify(getPrimeObserver())},
                                 devicemanager::RouteStore(getDeviceStore())});
  // The guards' own database is set up here, where their managers are to ask for it; it waits
  // in its slot until then.
  getLoadwardenRepository();
  return routes;
}

std::vector<task::Task> Graph::newTasks() {
  return task::Combine({observer::TaskObserver(getPrimeObserver()),
                        devicemanager::TaskStore(getDeviceStore()),
                        {devicemanager::TaskWatcher(getDeviceWatcher())}});
}

std::vector<std::shared_ptr<root::Service>> Graph::getServices() {
  return {getDatabase(), getEventListener()};
}

std::vector<std::shared_ptr<root::Resetter>> Graph::getResetters() { return {getDatabase()}; }

std::shared_ptr<trelkit::MqttTransport> Graph::getMQTT() {
  return Lazy(mqtt_, [&] {
    const Config& c = settings_.Record();
    auto mqtt = trelkit::NewMqttTransport(c.MQTTServerURI, c.MQTTClientIDPrefix, c.MQTTUsername,
                                          c.MQTTPassword, true, 1, 1);
    mqtt->SetDefaultSource(kServiceName);
    return mqtt;
  });
}

std::shared_ptr<event::Manager> Graph::getEventManager() {
  return Lazy(eventManager_, [] { return event::NewManager(10); });
}

std::shared_ptr<event::Listener> Graph::getEventListener() {
  return Lazy(eventListener_, [&] {
    auto events = getEventManager();
    return event::NewListener(
        std::move(events),
        {devicemanager::NewDeviceChangeEventHandler(getDeviceStore()),
         devicemanager::NewSessionDetectionHandler(getDeviceManagerSessionDetector())});
  });
}

std::shared_ptr<brackenfold::database::Database> Graph::getDatabase() {
  return Lazy(database_, [&] {
    auto db = brackenfold::database::NewDatabase(settings_.Record().WorkDir);
    if (!db) log::Fatal("failed to initialize database", {{"error", db.error().Text()}});
    return *std::move(db);
  });
}

std::shared_ptr<prime::Client> Graph::getPrimeClient() {
  return Lazy(primeClient_, [&] {
    auto sync = std::make_shared<trelkit::SyncClient>(getMQTT());
    auto exchange = std::make_shared<prime::SyncClientFn>(
        [sync](auto&&... args) { return sync->SendReqRespTrel(args...); });
    return prime::NewClient(kServiceName, std::move(exchange), 5s);
  });
}

std::shared_ptr<observer::Observer> Graph::getPrimeObserver() {
  return Lazy(primeObserver_, [&] {
    auto client = getPrimeClient();
    auto events = getEventManager();
    auto o = observer::New(std::move(client), std::move(events), settings_, {"device"});
    if (!o) log::Fatal("failed to initialize prime observer", {{"error", o.error().Text()}});
    return *std::move(o);
  });
}

std::shared_ptr<ampwise::series::Repository> Graph::getSeriesRepository() {
  const Config& c = settings_.Record();
  return timeseries::getSeriesRepository(c.InfluxDBURL, c.InfluxDBUsername, c.InfluxDBPassword);
}

std::shared_ptr<timeseries::LoadwardenRepository> Graph::getLoadwardenRepository() {
  const Config& c = settings_.Record();
  return timeseries::getLoadwardenRepository(c.InfluxDBURL, c.InfluxDBUsername,
                                             c.InfluxDBPassword);
}

std::shared_ptr<devicemanager::Extractor> Graph::getDeviceExtractor() {
  return Lazy(deviceExtractor_, [&] {
    return devicemanager::NewExtractor(ExtractorConfigOf(settings_.Record().DeviceManager),
                                       devicemanager::AllDeviceTypes());
  });
}

std::shared_ptr<devicemanager::Store> Graph::getDeviceStore() {
  return Lazy(deviceStore_, [&] {
    auto extractor = getDeviceExtractor();
    auto observer = getPrimeObserver();
    auto client = getPrimeClient();
    auto history = getSeriesRepository();
    auto events = getEventManager();
    return devicemanager::NewStore(std::move(extractor), std::move(observer), std::move(client),
                                   std::move(history), std::move(events), settings_);
  });
}

std::shared_ptr<devicemanager::Watcher> Graph::getDeviceWatcher() {
  return Lazy(deviceWatcher_, [&] {
    auto mqtt = getMQTT();
    auto events = getEventManager();
    return devicemanager::NewWatcher(std::move(mqtt), std::move(events), getDeviceStore());
  });
}

std::shared_ptr<devicemanager::SessionDetector> Graph::getDeviceManagerSessionDetector() {
  return Lazy(sessionDetector_, [&] {
    auto store = getDeviceStore();
    auto events = getEventManager();
    return devicemanager::NewSessionDetector(std::move(store), std::move(events), getDatabase());
  });
}

}  // namespace loadwarden::cmd
