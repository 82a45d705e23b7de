#pragma once
// The application: one MQTT transport, the topics it subscribes, the message routings, the
// periodic tasks, the services and the resetters, started and stopped in a fixed order, run until
// an interrupt or termination signal or a factory reset.
//
//   int main() {
//     root::TakeStopSignals(env);   // before any other thread exists
//     auto app = root::NewCoreAppBuilder(env)
//                    .WithMQTT(mqtt)
//                    .WithServiceDiscovery(resource)
//                    .WithTopicSubscription(router::TopicPatternApplication("loadwarden").String())
//                    .WithRouting(routes)
//                    .WithServices(database, listener)
//                    .WithResetter(database)
//                    .Build();
//     if (!app) log::Fatal("failed to build the core application", ...);
//     if (auto r = (*app)->Run(); !r) log::Fatal("failed to start the core application", ...);
//   }
//
// Start: the transport, the services in list order, the router, each distinct topic once, the
// task manager; the first failure ends it and what was started stays started. Stop: the stop
// signal, the task manager, the unsubscriptions, the router, the services in the same list
// order, the transport.
// A factory reset ("evt.gateway.factory_reset" from the gateway) stops the application, then runs
// the resetters in list order, on a thread of its own, and ends Run with its result.
//
// Start, Stop and Reset may be called from any thread and are serialised. The result of a Stop
// or Reset is kept until the next Start, so a Wait that comes after it still sees it.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "brackenfold/discovery/discovery.h"
#include "brackenfold/lifecycle/lifecycle.h"
#include "brackenfold/root/service/service.h"
#include "brackenfold/router/router.h"
#include "brackenfold/router/routing.h"
#include "brackenfold/task/task.h"
#include "trelkit/transport.h"

namespace brackenfold::root {

inline constexpr std::string_view kGatewayTopic = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";

class App {
 public:
  virtual ~App() = default;
  // Stops (a failed stop is logged and the reset goes on), then runs the resetters in list
  // order; the first failure ends it.
  virtual base::Result<void> Reset() = 0;
  // Start, then Wait for a signal-driven stop or a factory reset; the start's failure at once.
  virtual base::Result<void> Run() = 0;
  // Success without effect while running.
  virtual base::Result<void> Start() = 0;
  // Success without effect while stopped.
  virtual base::Result<void> Stop() = 0;
  // The result of the Stop or Reset since the last Start; success at once when the application
  // is not running and none came; otherwise blocks until one comes.
  virtual base::Result<void> Wait() = 0;
};

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it starts later; Run
// then takes them from one thread of its own. Call it before any thread exists: a thread that
// does not block them would take the signal and end the process.
void BlockStopSignals();

// What main calls first: blocks the stop signals as BlockStopSignals does and takes them from
// then on, for the whole process, on a thread of its own. Until an application's Run has started
// it, a stop signal ends the process at once with status 0, cutting short the start and its
// broker connect ladder; while Run runs, the signal stops that application. `env` starts that
// thread, which outlives it and never touches it again: the operating system's environment.
void TakeStopSignals(base::Environment& env);

class Builder {
 public:
  enum class Kind { kCore, kEdge };
  // `env` starts the task threads and times their ticks; it outlives the application. Its stop is
  // the service's: requested first of all when the application stops, before it waits for any
  // task, handler or service, so that every wait ends at once; renewed by every start.
  Builder(Kind kind, base::Environment& env) : kind_(kind), env_(&env) {}

  Builder& WithMQTT(std::shared_ptr<trelkit::MqttTransport> mqtt);
  Builder& WithServiceDiscovery(discovery::Resource resource);
  // Edge applications only.
  Builder& WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lifecycle);

  // Each takes single items or whole lists, appended in the order given.
  template <typename... T>
  Builder& WithTopicSubscription(T&&... topics) {
    (Append(topics_, std::forward<T>(topics)), ...);
    return *this;
  }
  template <typename... T>
  Builder& WithRouting(T&&... routings) {
    (Append(routings_, std::forward<T>(routings)), ...);
    return *this;
  }
  template <typename... T>
  Builder& WithRouterOptions(T&&... options) {
    (Append(routerOptions_, std::forward<T>(options)), ...);
    return *this;
  }
  template <typename... T>
  Builder& WithTask(T&&... tasks) {
    (Append(tasks_, std::forward<T>(tasks)), ...);
    return *this;
  }
  template <typename... T>
  Builder& WithServices(T&&... services) {
    (Append(services_, std::forward<T>(services)), ...);
    return *this;
  }
  template <typename... T>
  Builder& WithResetter(T&&... resetters) {
    (Append(resetters_, std::forward<T>(resetters)), ...);
    return *this;
  }

  // Adds the discovery topic and routing and, with resetters, the gateway topic and the
  // factory-reset routing after everything given; makes the router ("main_router", 10 places,
  // 5 workers) and the task manager.
  base::Result<std::unique_ptr<App>> Build();

 private:
  template <typename E, typename V>
  static void Append(std::vector<E>& to, V&& v) {
    if constexpr (requires { to.insert(to.end(), v.begin(), v.end()); } &&
                  !std::is_convertible_v<V, E>) {
      to.insert(to.end(), v.begin(), v.end());
    } else {
      to.emplace_back(std::forward<V>(v));
    }
  }

  Kind kind_;
  base::Environment* env_;  // not owned; a pointer so that a builder can be assigned
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::optional<discovery::Resource> resource_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::vector<std::string> topics_;
  std::vector<router::Routing> routings_;
  std::vector<router::Option> routerOptions_;
  std::vector<task::Task> tasks_;
  std::vector<std::shared_ptr<Service>> services_;
  std::vector<std::shared_ptr<Resetter>> resetters_;
};

Builder NewCoreAppBuilder(base::Environment& env);
Builder NewEdgeAppBuilder(base::Environment& env);

}  // namespace brackenfold::root
