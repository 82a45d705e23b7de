#include "cmd/graph.h"

#include <string>
#include <utility>

#include "brackenfold/discovery/discovery.h"
#include "brackenfold/router/topic_pattern.h"
#include "internal/devicemanager/routes.h"
#include "internal/energyprice/manager.h"
#include "internal/routing/routing.h"
#include "internal/tasks/tasks.h"

namespace loadwarden::cmd {

namespace {

namespace root = brackenfold::root;
namespace router = brackenfold::router;

// The maker's support address, named in the discovery answer; set by the build.
constexpr const char* kSupportAddress = LW_SUPPORT_ADDRESS;
// Where the hub's central service broadcasts its events, the inventory notifications among them.
constexpr const char* kCorlundEventTopic = "pt:j1/mt:evt/rt:app/rn:corlund/ad:1";

brackenfold::discovery::Resource ServiceResource() {
  return {.ResourceName = std::string(Graph::kServiceName),
          .ResourceType = "app",
          .ResourceFullName = "Loadwarden",
          .Author = kSupportAddress,
          .Version = "1",
          .IsInstanceConfigurable = false,
          .InstanceID = "1"};
}

}  // namespace

base::Result<std::unique_ptr<root::App>> Graph::Build() {
  auto mqtt = getMQTT();
  auto topicList = topics();
  auto routes = newRouting();
  auto tasks = newTasks();
  auto services = getServices();
  auto resetters = getResetters();
  return root::NewCoreAppBuilder(env_)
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
      router::TopicPatternApplication(std::string(kServiceName)).String(),
      // The cloud's price schedule, plain and gzip'ed.
      std::string(energyprice::kCloudReportTopic),
      std::string(energyprice::kCloudReportTopicCompressed),
      kCorlundEventTopic,
      router::TopicPatternDeviceServiceEvents("chargepoint").String(),
      router::TopicPatternDeviceServiceEvents("meter_elec").String(),
  };
  for (auto& t : devicemanager::TopicPatterns()) out.push_back(std::move(t));
  return out;
}

std::vector<router::Routing> Graph::newRouting() {
  routing::Inputs in;
  in.config = config_;
  in.observer = getPrimeObserver();
  in.deviceStore = getDeviceStore();
  in.loadwardenManager = getLoadwardenManager();
  in.maxGuardManager = getMaxGuardManager();
  in.priceGuardManager = getPriceGuardManager();
  in.energyPriceManager = getEnergyPriceManager();
  in.scheduler = getScheduler();
  in.operationLogger = getOperationLogger();
  in.balanceGuardManager = getBalanceGuardManager();
  in.eventManager = getEventManager();
  in.chargingSchedulesValidator = getPriceGuardChargingSchedulesValidator();
  return routing::New(in, env_);
}

std::vector<brackenfold::task::Task> Graph::newTasks() {
  tasks::Inputs in;
  in.observer = getPrimeObserver();
  in.deviceStore = getDeviceStore();
  in.deviceWatcher = getDeviceWatcher();
  in.influxClient = getInfluxClient();
  in.config = config_;
  in.loadwardenManager = getLoadwardenManager();
  in.loadwardenReporter = getLoadwardenReporter();
  // The max guard's cycle and report.
  in.maxGuardManager = getMaxGuardManager();
  in.maxGuardReporter = getMaxGuardReporter();
  // The price guard's cycle and report, and the energy price report.
  in.priceGuardManager = getPriceGuardManager();
  in.priceGuardReporter = getPriceGuardReporter();
  in.energyPriceManager = getEnergyPriceManager();
  // The balance guard's cycle, report and amperage watcher.
  in.balanceGuardManager = getBalanceGuardManager();
  in.balanceGuardReporter = getBalanceGuardReporter();
  in.balanceGuardWatcher = getBalanceGuardWatcher();
  in.scheduleReporter = getScheduleReporter();
  in.activationReporter = getActivationReporter();
  return tasks::New(in, env_);
}

// Services stop in list order. The InfluxDB client first: its stop ends requests in flight, which
// the handlers and tasks would otherwise wait out, the guards' point writer's among them, which
// stops next. The database last: the event handlers and the executions still running at the stop
// write their last spans and logs to an open store; the balance guard's state, which stores its
// last guardianship at the stop, just before it.
std::vector<std::shared_ptr<root::Service>> Graph::getServices() {
  auto database = getDatabase();
  auto executor = getLoadwardenScheduleExecutor();
  auto listener = getEventListener();
  auto balanceGuardState = getBalanceGuardState();
  return {getInfluxClient(),   getLoadwardenRepository(),    std::move(listener),
          std::move(executor), std::move(balanceGuardState), std::move(database)};
}

// The configuration first: a reset that stops at the database still leaves no user settings.
// The max guard's alert state last: its record is gone with the database, and it forgets the
// alert it holds in memory.
std::vector<std::shared_ptr<root::Resetter>> Graph::getResetters() {
  return {config_, getDatabase(), getMaxGuardAlertState()};
}

}  // namespace loadwarden::cmd
