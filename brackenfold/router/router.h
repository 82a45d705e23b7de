#pragma once
// The message router: one consumer queue on the transport, a pool of workers, and the routings
// every received message is offered to.
//
//   auto r = NewRouter(env, mqtt, "main_router", Combine({storeRoutes, guardRoutes}));
//   if (auto started = r->Start(); !started) return started;
//   ...
//   r->Stop();   // waits for the workers; messages still queued are not handled
//
// A worker offers each message to every routing in registration order, and each routing that
// accepts it runs its handler, so one message can be answered several times. A reply goes to the
// request's "resp_to" when it has one, else to the address the handler gave; it carries the
// request's "uid" as "corid" when the handler left "corid" empty. An exception thrown while a
// routing runs is logged with the worker's stack; the worker goes on with the next routing.
//
// Start and Stop may be called from any thread and are serialised; WithOptions belongs to the
// set-up before Start (or after Stop): while the router runs it changes nothing and logs a warning.
// The workers (five by default) run handlers at the same time, so messages of different topics or
// types are handled in no fixed order; messages of one topic and one type are handled one after
// another in arrival order (two sets of one setting are applied as they were sent); the routings of
// one message run one after another. Over the transport a worker that finds nothing queued
// dispatches the transport's next received message itself (MqttTransport::Lend), so a message
// reaches a handler with one thread woken for it. The workers are the environment's threads but
// wait for messages outside it, so a router runs on the operating system's environment: on a
// simulated one their waits would hold its time still.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "brackenfold/router/routing.h"
#include "trelkit/message.h"
#include "trelkit/publisher.h"
#include "trelkit/transport.h"

namespace brackenfold::router {

struct Stats {
  trelkit::Message InputMessage;
  std::optional<trelkit::Message> OutputMessage;
  std::chrono::steady_clock::duration ProcessingDuration{};
};

struct config {
  std::size_t buffer = 10;  // places in the consumer queue
  int concurrency = 5;      // workers
  // Replies take the request's global prefix.
  bool preserveGlobalPrefix = false;
  // Told of every crash in a routing, after it is logged: the message and the crash's text.
  std::function<void(const trelkit::Message&, const std::string&)> panicCallback;
  // Told of every handled message (not of one whose handler crashed).
  std::function<void(const Stats&)> statsCallback;
};

using Option = std::function<void(config&)>;

Option WithBuffer(std::size_t buffer);
Option WithConcurrency(int workers);
Option WithPreserveGlobalPrefix();
Option WithPanicCallback(std::function<void(const trelkit::Message&, const std::string&)> cb);
Option WithStatsCallback(std::function<void(const Stats&)> cb);

class Router {
 public:
  virtual ~Router() = default;
  // Registers the queue, without a filter, and starts the workers. Fails, changing nothing, when
  // running: "message router: cannot be started as it is already running".
  virtual base::Result<void> Start() = 0;
  // Unregisters the queue and waits until every worker has finished the message it is on. Fails,
  // changing nothing, when stopped: "message router: cannot be stopped as it is already not
  // running". The router can be started again.
  virtual base::Result<void> Stop() = 0;
  virtual Router& WithOptions(std::vector<Option> options) = 0;
};

// Where the router's consumer queue is registered: the transport, or a test's own feed.
class Source {
 public:
  virtual ~Source() = default;
  virtual void RegisterChannel(std::string id, trelkit::MessageCh ch) = 0;
  virtual void UnregisterChannel(const std::string& id) = 0;
  // A worker that finds the queue empty lends itself to the source's dispatch, as
  // MqttTransport::Lend: true once the worker has dispatched a message, `ch` holds one or `stop`
  // is requested; false at once from a source that takes no thread, for which the worker waits
  // on the queue.
  virtual bool Lend(const std::stop_token& stop, const trelkit::MessageCh& ch) {
    (void)stop;
    (void)ch;
    return false;
  }
};

// Over the transport, which both feeds the queue and sends the replies. `env` makes the queue and
// measures the processing times; it outlives the router.
std::unique_ptr<Router> NewRouter(base::Environment& env,
                                  std::shared_ptr<trelkit::MqttTransport> mqtt,
                                  std::string channel_id, std::vector<Routing> routings);
// Messages from `source`, replies through `publisher`.
std::unique_ptr<Router> NewRouter(base::Environment& env, std::shared_ptr<Source> source,
                                  std::shared_ptr<trelkit::Publisher> publisher,
                                  std::string channel_id, std::vector<Routing> routings);

}  // namespace brackenfold::router
