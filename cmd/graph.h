#pragma once
// The service's container: every long-lived object is made once, by a lazy factory, on the first
// request for it, kept in its slot for the life of the process, and handed to its users as the
// interface they declare. Build asks for the objects in a fixed order (the transport, then what
// the routes need, then the tasks, the services and the resetters), and each factory first asks
// for its own inputs, depth first, so the first failure met on that path is the one logged.
//
//   auto cfg = config::NewConfigService(configDir, workDir, env);   // loaded and initialised
//   auto env = base::NewSystemEnvironment();
//   Graph graph(cfg, *env);
//   auto app = graph.Build();        // fatal log lines end the process on construction failures
//   if (!app) log::Fatal("failed to build the core application", ...);
//   (*app)->Run();
//
// The getters are grouped by subsystem, each group's definitions in a file of its own
// (graph_<subsystem>.cpp); a new subsystem adds its group, its slots and its file the same way.
//
// An object that measures on a clock of its own, waits or needs the service's stop is given the
// environment here, by name (base/clock.h says which objects measure and why).
//
// A construction failure ends the process with its one fatal log line; the only one tolerated is
// the set-up of the guards' InfluxDB database, which is logged while start-up goes on.
//
// Ownership: the graph owns its slots; the application and the objects it runs share them and
// may outlive the graph. Not thread-safe: Build runs on the main thread before the application
// starts any thread, and nothing writes a slot afterwards.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ampwise/series/series.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/log.h"
#include "base/stop_signal.h"
#include "brackenfold/database/database.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/notification/notification.h"
#include "brackenfold/prime/client.h"
#include "brackenfold/prime/observer/observer.h"
#include "brackenfold/root/app.h"
#include "brackenfold/root/service/service.h"
#include "brackenfold/router/routing.h"
#include "brackenfold/task/task.h"
#include "internal/balanceguard/detector.h"
#include "internal/balanceguard/engine.h"
#include "internal/balanceguard/manager.h"
#include "internal/balanceguard/state.h"
#include "internal/balanceguard/tasks.h"
#include "internal/charger/capability.h"
#include "internal/config/service.h"
#include "internal/devicemanager/extractor.h"
#include "internal/devicemanager/manager.h"
#include "internal/devicemanager/session.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/watcher.h"
#include "internal/energyprice/manager.h"
#include "internal/loadwarden/executor.h"
#include "internal/loadwarden/manager.h"
#include "internal/maxguard/alert_state.h"
#include "internal/maxguard/engine.h"
#include "internal/maxguard/manager.h"
#include "internal/maxguard/reporter.h"
#include "internal/maxguard/tasks.h"
#include "internal/priceguard/manager.h"
#include "internal/priceguard/notifier.h"
#include "internal/priceguard/reporter.h"
#include "internal/priceguard/routes.h"
#include "internal/priceguard/validator.h"
#include "internal/reporter/reporter.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/reporter.h"
#include "internal/schedule/scheduler.h"
#include "internal/timeseries/client.h"
#include "internal/timeseries/point_queue.h"
#include "trelkit/transport.h"

namespace loadwarden::cmd {

class Graph {
 public:
  // The service's resource name: its own topic, its discovery answer, the source of what it sends.
  static constexpr std::string_view kServiceName = "loadwarden";

  // The configuration service comes loaded: start-up needs it before the graph, for the logger.
  // `env` outlives the graph and everything it makes.
  Graph(std::shared_ptr<config::Service> cfg, base::Environment& env)
      : config_(std::move(cfg)), env_(env) {}
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Makes the transport and the lists of topics, routes, tasks, services and resetters, and
  // hands them to the application builder; the builder's refusal is the error.
  base::Result<std::unique_ptr<brackenfold::root::App>> Build();

  // The names of the filled slots, in the order their objects were made.
  const std::vector<std::string>& Built() const { return built_; }

  // Framework (graph_framework.cpp).
  std::shared_ptr<trelkit::MqttTransport> getMQTT();
  std::shared_ptr<brackenfold::event::Manager> getEventManager();
  std::shared_ptr<brackenfold::event::Listener> getEventListener();
  std::shared_ptr<brackenfold::database::Database> getDatabase();
  std::shared_ptr<brackenfold::prime::Client> getPrimeClient();
  // A new request/response client on the transport at every call, so that the inventory's
  // exchanges and the activation reporter's never wait for each other's.
  std::shared_ptr<trelkit::SyncClient> getSyncClient();
  std::shared_ptr<brackenfold::prime::observer::Observer> getPrimeObserver();
  std::shared_ptr<brackenfold::notification::Notification> getNotificationService();
  std::shared_ptr<brackenfold::notification::Timeline> getTimelineManager();

  // Devices (graph_devices.cpp).
  std::shared_ptr<devicemanager::Extractor> getDeviceExtractor();
  std::shared_ptr<devicemanager::Store> getDeviceStore();
  std::shared_ptr<devicemanager::Watcher> getDeviceWatcher();
  std::shared_ptr<devicemanager::SessionDetector> getDeviceManagerSessionDetector();

  // Schedule and execution (graph_schedule.cpp).
  std::shared_ptr<schedule::Scheduler> getScheduler();
  std::shared_ptr<schedule::OperationLogger> getOperationLogger();
  std::shared_ptr<devicemanager::Manager> getDeviceManager();
  std::shared_ptr<loadwarden::ScheduleExecutor> getLoadwardenScheduleExecutor();
  std::shared_ptr<schedule::Reporter> getScheduleReporter();

  // Loadwarden manager and status reporter (graph_loadwarden.cpp).
  std::shared_ptr<loadwarden::Manager> getLoadwardenManager();
  std::shared_ptr<loadwarden::Reporter> getLoadwardenReporter();

  // Energy prices (graph_energyprice.cpp).
  std::shared_ptr<energyprice::Manager> getEnergyPriceManager();

  // Price guard (graph_priceguard.cpp).
  std::shared_ptr<priceguard::Manager> getPriceGuardManager();
  std::shared_ptr<priceguard::Reporter> getPriceGuardReporter();
  std::shared_ptr<priceguard::Notifier> getPriceGuardNotifier();
  std::shared_ptr<priceguard::ChargingSchedulesValidator> getPriceGuardChargingSchedulesValidator();
  // Max guard (graph_maxguard.cpp).
  std::shared_ptr<maxguard::Manager> getMaxGuardManager();
  std::shared_ptr<maxguard::Reporter> getMaxGuardReporter();
  std::shared_ptr<maxguard::AlertState> getMaxGuardAlertState();
  std::shared_ptr<maxguard::Engine> getMaxGuardEngine();

  // Balance guard (graph_balanceguard.cpp).
  std::shared_ptr<balanceguard::Manager> getBalanceGuardManager();
  std::shared_ptr<balanceguard::Engine> getBalanceGuardEngine();
  std::shared_ptr<balanceguard::State> getBalanceGuardState();
  std::shared_ptr<balanceguard::Reporter> getBalanceGuardReporter();
  std::shared_ptr<charger::Detector> getBalanceGuardDetector();
  std::shared_ptr<balanceguard::Watcher> getBalanceGuardWatcher();

  // Activation reporter (graph_reporter.cpp).
  std::shared_ptr<reporter::ActivationReporter> getActivationReporter();

  // Time series (graph_timeseries.cpp).
  std::shared_ptr<timeseries::HTTPClient> getInfluxClient();
  std::shared_ptr<ampwise::series::Repository> getSeriesRepository();
  // The guards' points go through a queue: a guard never waits for InfluxDB.
  std::shared_ptr<timeseries::QueuedLoadwardenRepository> getLoadwardenRepository();

  // The services in the order the application starts and stops them (graph.cpp).
  std::vector<std::shared_ptr<brackenfold::root::Service>> getServices();
  // The topic patterns the application subscribes, in the order built (graph.cpp).
  std::vector<std::string> topics();
  // The resetters in the order a factory reset runs them (graph.cpp).
  std::vector<std::shared_ptr<brackenfold::root::Resetter>> getResetters();

 private:
  // The lists handed to the application builder (graph.cpp).
  std::vector<brackenfold::router::Routing> newRouting();
  std::vector<brackenfold::task::Task> newTasks();

  // The slot's object, made by `make` the first time and recorded under `name`. A factory that
  // asks, through its inputs, for its own object again would make a second one and lose it (the
  // scheduler keeps its providers weakly): that ends the process at once rather than start a
  // service with a guard missing.
  template <typename T, typename Make>
  const std::shared_ptr<T>& Lazy(std::shared_ptr<T>& slot, std::string_view name, Make make) {
    if (!slot) {
      if (std::ranges::find(building_, name) != building_.end())
        base::log::Fatal("object graph: asked for an object while it is being built",
                         {{"object", std::string(name)}});
      building_.push_back(name);
      auto made = make();
      building_.pop_back();
      slot = std::move(made);
      built_.emplace_back(name);
    }
    return slot;
  }

  const std::shared_ptr<config::Service> config_;
  // Time, waits and the task threads of every object made here; its stop is the application's,
  // which the application requests before it stops anything.
  base::Environment& env_;
  std::vector<std::string> built_;
  std::vector<std::string_view> building_;  // the factories running, outermost first

  // The slots, empty until their factory first runs, grouped as the getters are.
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::shared_ptr<brackenfold::event::Manager> eventManager_;
  std::shared_ptr<brackenfold::event::Listener> eventListener_;
  std::shared_ptr<brackenfold::database::Database> database_;
  std::shared_ptr<brackenfold::prime::Client> primeClient_;
  std::shared_ptr<brackenfold::prime::observer::Observer> primeObserver_;
  std::shared_ptr<brackenfold::notification::Notification> notificationService_;
  std::shared_ptr<brackenfold::notification::Timeline> timelineManager_;

  std::shared_ptr<devicemanager::Extractor> deviceExtractor_;
  std::shared_ptr<devicemanager::Store> deviceStore_;
  std::shared_ptr<devicemanager::Watcher> deviceWatcher_;
  std::shared_ptr<devicemanager::SessionDetector> sessionDetector_;

  std::shared_ptr<schedule::Scheduler> scheduler_;
  std::shared_ptr<schedule::OperationLogger> operationLogger_;
  std::shared_ptr<devicemanager::Manager> deviceManager_;
  std::shared_ptr<loadwarden::ScheduleExecutor> scheduleExecutor_;
  std::shared_ptr<schedule::Reporter> scheduleReporter_;

  std::shared_ptr<loadwarden::Manager> loadwardenManager_;
  std::shared_ptr<loadwarden::Reporter> loadwardenReporter_;

  std::shared_ptr<energyprice::Manager> energyPriceManager_;
  std::shared_ptr<priceguard::Manager> priceGuardManager_;
  std::shared_ptr<priceguard::Reporter> priceGuardReporter_;
  std::shared_ptr<priceguard::Notifier> priceGuardNotifier_;
  std::shared_ptr<priceguard::ChargingSchedulesValidator> priceGuardChargingSchedulesValidator_;
  std::shared_ptr<maxguard::Manager> maxGuardManager_;
  std::shared_ptr<maxguard::Reporter> maxGuardReporter_;
  std::shared_ptr<maxguard::AlertState> maxGuardAlertState_;
  std::shared_ptr<maxguard::Engine> maxGuardEngine_;

  std::shared_ptr<balanceguard::Manager> balanceGuardManager_;
  std::shared_ptr<balanceguard::Engine> balanceGuardEngine_;
  std::shared_ptr<balanceguard::State> balanceGuardState_;
  std::shared_ptr<balanceguard::Reporter> balanceGuardReporter_;
  std::shared_ptr<charger::Detector> balanceGuardDetector_;
  std::shared_ptr<balanceguard::Watcher> balanceGuardWatcher_;

  std::shared_ptr<reporter::ActivationReporter> activationReporter_;

  std::shared_ptr<timeseries::HTTPClient> influxClient_;
  std::shared_ptr<ampwise::series::Repository> seriesRepository_;
  std::shared_ptr<timeseries::QueuedLoadwardenRepository> loadwardenRepository_;
};

}  // namespace loadwarden::cmd
