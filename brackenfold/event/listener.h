#pragma once
// Runs the service's event handlers: each one on a worker thread of its own, one event at a time
// in arrival order, all handlers at the same time.
//
//   auto listener = event::NewListener(env, bus, {
//       event::NewHandler("schedule_schedule_processed_handler", [&](const event::Event& e) {
//         if (auto r = reporter.Report(); !r) log::Error(...);
//       }, 10, {event::WaitForDomain("schedule"), event::WaitForClass("schedule_processed")}),
//   });
//   listener->Start();   // as a service of the application
//
// Start subscribes every handler under its id, in list order; Stop unsubscribes them, lets each
// worker finish the event in hand and drops what is still queued. A listener can be started again
// after a stop and then subscribes anew, so events published while it was stopped never reach its
// handlers. An exception thrown by a processor is logged with the worker's stack and the worker
// goes on with its next event. A processor logs its own failures.
//
// The workers are the environment's threads and wait for their events through it, so that a
// simulated environment moves time only once every handler has finished what it was given; a
// worker also ends at the service's stop. Start and Stop may be called from any thread; the
// listener serialises them.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "brackenfold/event/event.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/root/service/service.h"

namespace brackenfold::event {

using Processor = std::function<void(const Event&)>;

struct Handler {
  Processor processor;
  std::string sub_id;  // the owning service, what it listens to, and "_handler"
  std::size_t buffer = 0;
  std::vector<Filter> filters;
};

Handler NewHandler(std::string sub_id, Processor processor, std::size_t buffer,
                   std::vector<Filter> filters = {});

class Listener final : public root::Service {
 public:
  // `env` outlives the listener.
  Listener(base::Environment& env, std::shared_ptr<Manager> manager, std::vector<Handler> handlers);
  ~Listener() override;

  // Fails with "listener: already started", changing nothing, when started.
  base::Result<void> Start() override;
  // Fails with "listener: already stopped", changing nothing, when stopped.
  base::Result<void> Stop() override;

  // The handlers' subscription ids, in the order they subscribe.
  std::vector<std::string> SubscriptionIds() const;

 private:
  base::Environment& env_;
  const std::shared_ptr<Manager> manager_;
  const std::vector<Handler> handlers_;
  std::mutex mu_;
  bool started_ = false;
  std::vector<std::jthread> workers_;
};

std::shared_ptr<Listener> NewListener(base::Environment& env, std::shared_ptr<Manager> manager,
                                      std::vector<Handler> handlers);

}  // namespace brackenfold::event
