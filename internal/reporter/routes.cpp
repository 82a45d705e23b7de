/*
 * Connects the reporter's settings and its periodic run to the framework. Route builds get and set
 * commands that work directly on the configuration service, while TaskReporter builds a handler
 * that pauses for a random time and then calls ReportActivation. The pause is passed in as a
 * function, and its result decides whether the run goes on to report.
 */
#include "internal/reporter/routes.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/stop_signal.h"
#include "brackenfold/config/routes.h"
#include "brackenfold/config/setting.h"

namespace loadwarden::reporter {
namespace {

namespace fwconfig = brackenfold::config;

}  // namespace

std::vector<brackenfold::router::Routing> Route(const std::shared_ptr<ConfigService>& cfg) {
  auto routes =
      fwconfig::RouteRows(cfg, nullptr, settings::kInterval, settings::kTimeout, settings::kJitter);
  // The lambdas copy the shared pointer, so the routes keep the configuration service alive by
  // themselves.
  routes.push_back(fwconfig::RouteCmdConfigGetObject(
      kServiceName, "reporter_last_send_at", [cfg] { return cfg->GetReporterLastSendAt(); }));
  routes.push_back(fwconfig::RouteCmdConfigSetObject<base::Time>(
      kServiceName, "reporter_last_send_at",
      [cfg](const base::Time& v) { return cfg->SetReporterLastSendAt(v); }));
  for (auto& r : fwconfig::RouteRow(cfg, settings::kForceSendDays)) routes.push_back(std::move(r));
  return routes;
}

bool RandomSleep(base::Environment& env, base::Duration jitter, std::stop_token stop,
                 base::Random& dice) {
  // Zero or less leaves no range to draw from, so the answer is just whether a stop is already
  // requested.
  if (jitter <= base::Duration::zero()) return !stop.stop_requested();
  return env.SleepFor(base::Duration(dice.Int63n(jitter.count())), stop);
}

Pause DefaultPause(base::Environment& env) {
  return [&env](base::Duration jitter, std::stop_token stop) {
    // Created on first use and shared by every pause this function hands out, so the pauses draw
    // from one sequence.
    static base::Random dice;
    return RandomSleep(env, jitter, std::move(stop), dice);
  };
}

brackenfold::task::Task TaskReporter(const std::shared_ptr<ConfigService>& cfg,
                                     std::shared_ptr<ActivationReporter> reporter, Pause pause) {
  auto handler = [reporter = std::move(reporter), pause = std::move(pause),
                  jitter = cfg->GetReporterJitter()](std::stop_token stop) {
    // Stopping: the report would only hold up the stop for the exchange's time-out.
    if (!pause(jitter, stop)) return;
    // A failure ends here in the log; the task itself carries on and the next interval tries
    // again.
    if (auto r = reporter->ReportActivation(); !r) {
      base::log::Error("reporter: failed to report activation", {{"error", r.error().Text()}});
    }
  };
  return brackenfold::task::NewStoppable(
      std::move(handler),
      brackenfold::task::IntervalSetting("reporter", "interval", cfg->GetReporterInterval(),
                                         settings::kInterval.Fallback));
}

}  // namespace loadwarden::reporter
