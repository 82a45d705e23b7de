#pragma once
// The activation reporter's face to the framework: the ten configuration routes of its five
// settings and its one periodic task.
//
//   auto routes = reporter::Route(cfg);                    // last among the components' routes
//   auto task = reporter::TaskReporter(cfg, activation);   // last in the task list
//
// The routes are all of service "loadwarden", without a change event; the durations refuse a
// negative value. "reporter_interval" is also the loadwarden status report's setting under the
// same name and service, whose routes come earlier in the route list: a get of it is answered
// twice, first with the status report's interval, then with this one ("interval" of the
// "reporter" section), and a set stores the value into both.
//
// The task reads the interval and the jitter once, when it is built. Each run first pauses for a
// random share of the jitter, then reports; a stop during the pause ends it at once and the run
// reports nothing, so a stop or a factory reset never waits out the pause. Routes and the task
// keep only what they were built with.
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/environment.h"
#include "base/random.h"
#include "base/time.h"
#include "brackenfold/router/routing.h"
#include "brackenfold/task/task.h"
#include "internal/reporter/config_service.h"
#include "internal/reporter/reporter.h"

namespace loadwarden::reporter {

// Get and set of "reporter_interval", "reporter_timeout", "reporter_jitter" (duration texts),
// "reporter_last_send_at" ("object", RFC 3339 text) and "reporter_force_send_days" ("int"), in
// that order.
std::vector<brackenfold::router::Routing> Route(const std::shared_ptr<ConfigService>& cfg);

// Pauses on `env` for a duration drawn uniformly from [0, jitter); a jitter of zero or less does
// not pause. False when `stop` or the service's stop was requested before the pause ended.
bool RandomSleep(base::Environment& env, base::Duration jitter, std::stop_token stop,
                 base::Random& dice);

// The pause ahead of each report: RandomSleep or a stand-in (tests).
using Pause = std::function<bool(base::Duration jitter, std::stop_token stop)>;
// RandomSleep on `env`, which outlives the pause, with a process-wide source of randomness.
Pause DefaultPause(base::Environment& env);

// The activation task: every "interval" of the "reporter" section (24h when stored negative, with
// a warning), a pause of up to "reporter_jitter", then ReportActivation; a failure is logged at
// error level as "reporter: failed to report activation" with the field "error".
brackenfold::task::Task TaskReporter(const std::shared_ptr<ConfigService>& cfg,
                                     std::shared_ptr<ActivationReporter> reporter, Pause pause);

}  // namespace loadwarden::reporter
