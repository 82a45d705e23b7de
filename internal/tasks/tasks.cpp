/*
 * Joins the tasks of the service's components into one list in a fixed order, which callers may
 * address by position. The device store's tasks are wrapped on the way, so that stopping one also
 * stops the client it reads through. Nothing runs here beyond reading the settings.
 */
#include "internal/tasks/tasks.h"

#include <stop_token>
#include <utility>

#include "internal/energyprice/routes.h"
#include "internal/maxguard/tasks.h"
#include "internal/priceguard/routes.h"
#include "internal/reporter/routes.h"

namespace loadwarden::tasks {
namespace {

namespace task = brackenfold::task;

// `t` as a stoppable task whose stop request also stops `client` (stopping it again with the
// other services changes nothing).
task::Task StopsWith(task::Task t, std::shared_ptr<brackenfold::root::Service> client) {
  if (!client) return t;
  // The old functions move into the captures before the assignment, so the wrapper calls them and
  // not itself.
  t.stoppable = [handler = std::move(t.handler), stoppable = std::move(t.stoppable),
                 client = std::move(client)](std::stop_token stop) {
    // Fires on the thread that requests the stop, or right here if the stop came before the run.
    // It is unregistered when the run ends, so a later stop leaves the client alone.
    std::stop_callback cut(stop, [&client] { (void)client->Stop(); });
    if (stoppable) {
      stoppable(stop);
    } else {
      handler();
    }
  };
  // A moved-from function has an unspecified state; null leaves the stoppable form as the only one
  // to call.
  t.handler = nullptr;
  return t;
}

}  // namespace

std::vector<task::Task> New(const Inputs& in, base::Environment& env) {
  std::vector<task::Task> store;
  for (auto& t : devicemanager::TaskStore(in.deviceStore))
    store.push_back(StopsWith(std::move(t), in.influxClient));
  return task::Combine(
      {brackenfold::prime::observer::TaskObserver(in.observer),
       std::move(store),
       {devicemanager::TaskWatcher(in.deviceWatcher)},
       loadwarden::Task(in.config, in.loadwardenManager, in.loadwardenReporter, in.deviceStore),
       maxguard::Task(in.config, in.maxGuardManager, in.maxGuardReporter, in.loadwardenManager,
                      in.deviceStore),
       priceguard::Task(
           in.config, in.priceGuardManager, in.priceGuardReporter,
           [lw = in.loadwardenManager] { return lw->IsEnabled(); }, in.deviceStore),
       energyprice::Task(in.config, in.energyPriceManager),
       balanceguard::Task(in.config, in.balanceGuardManager, in.loadwardenManager,
                          in.balanceGuardReporter, in.balanceGuardWatcher, in.deviceStore),
       {schedule::Task(*in.config, in.scheduleReporter)},
       {reporter::TaskReporter(in.config, in.activationReporter, reporter::DefaultPause(env))}});
}

}  // namespace loadwarden::tasks
