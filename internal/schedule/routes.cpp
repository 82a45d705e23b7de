/*
 * Turns each command message for the schedule into a call on the scheduler, the operation logger
 * or the configuration, and the result into a reply. The range commands share one path: read and
 * check the range, run the query, shape the result, send it. Overrides have their own functions,
 * because adding one needs the controlled devices and removing one needs the span's tier before
 * anything is changed. Failures come back as wrapped errors with the service name in front. The
 * handlers keep no state of their own; they share the components through the pointers they
 * capture.
 */
#include "internal/schedule/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/peer_text.h"
#include "base/time.h"
#include "brackenfold/config/routes.h"
#include "brackenfold/config/setting.h"
#include "trelkit/message.h"

namespace loadwarden::schedule {

// The value of the range commands; a zero `To` leaves the range open at its end.
struct rangeRequest {
  // Required: a request without it leaves the zero time, which validate refuses.
  base::Time From;
  base::Time To;
};

}  // namespace loadwarden::schedule

// A specialization has to stand in a namespace that encloses the template's own, so
// loadwarden::schedule is closed before it and opened again after. It also keeps rangeRequest out
// of the unnamed namespace below, since the type must be nameable here.
template <>
struct base::json::Fields<loadwarden::schedule::rangeRequest> {
  using R = loadwarden::schedule::rangeRequest;
  static constexpr auto value = std::tuple{Field("from", &R::From), Field("to", &R::To)};
};

namespace loadwarden::schedule {

namespace {

namespace router = brackenfold::router;
namespace fwconfig = brackenfold::config;
using base::Error;
using base::Fail;
using base::Result;
using router::ProcessResult;
using trelkit::Message;

// Kept byte for byte, the capital B included, for the hub's peers that receive it in the error
// reply.
constexpr char kBalancingLogsFailed[] = "failed to retrieve Balancing logs";

// Both conditions have to hold for a message to reach the processor, so a command of the same type
// addressed to another service is left alone.
router::Routing route(std::string type, router::MessageProcessor processor) {
  return router::NewRouting(router::NewMessageHandler(std::move(processor)),
                            router::ForService(kServiceName), router::ForType(std::move(type)));
}

// Hands the request's payload along with the value, so that the reply can be tied to its request;
// a caller finds its answer by that link and not by the order of arrival.
template <typename T>
std::shared_ptr<const trelkit::TrelMessage> reply(std::string type, const T& value,
                                                  const Message& request) {
  return trelkit::NewObjectMessage(std::move(type), kServiceName, value, {}, std::nullopt,
                                   request.Payload.get());
}

Result<void> validate(const rangeRequest& r) {
  if (r.From.IsZero()) return Fail("request: missing 'from' timestamp");
  // A zero `To` means an open end and must skip the comparison, or every range without an end
  // would count as reversed. Equal times pass: 12:00 to 12:00 is a valid range, though an empty
  // one.
  if (!r.To.IsZero() && r.From.After(r.To))
    return Fail("request: 'from' timestamp is after 'to' timestamp");
  return {};
}

// Separates two failures by their text: a value that cannot be decoded, such as "yesterday" for a
// time, has an incorrect format, while a decoded range that breaks a rule is invalid.
Result<rangeRequest> readRange(const Message& m) {
  rangeRequest r;
  if (auto ok = m.Payload->GetObjectValue(r); !ok)
    return Fail(
        Error::Wrap(ok.error(), "{}: provided request has an incorrect format", kServiceName));
  if (auto ok = validate(r); !ok)
    return Fail(Error::Wrap(ok.error(), "{}: provided request is invalid", kServiceName));
  return r;
}

// An empty log list goes out as a JSON null, as the app has always been sent it.
template <typename L>
std::optional<std::vector<typename L::value_type>> nullWhenEmpty(L logs) {
  if (logs.empty()) return std::nullopt;
  // The list is taken by value, so its elements can be moved into the plain vector instead of
  // being copied.
  return std::vector<typename L::value_type>(std::make_move_iterator(logs.begin()),
                                             std::make_move_iterator(logs.end()));
}

// A range command: `query` over the request's range, its failure wrapped in `failure`, its
// result sent as `replyType` after `shape`.
template <typename Query, typename Shape>
router::Routing rangeRoute(std::string type, std::string replyType, std::string failure,
                           Query query, Shape shape) {
  // The handler owns its texts and both callables. Its call operator is const, so `query` and
  // `shape` must be callable as const and cannot change anything they hold by value between
  // messages.
  return route(
      std::move(type),
      [replyType = std::move(replyType), failure = std::move(failure), query = std::move(query),
       shape = std::move(shape)](const Message& m) -> ProcessResult {
        auto r = readRange(m);
        // Passed on as it is: readRange has already put the service name in front.
        if (!r) return Fail(r.error());
        auto result = query(r->From, r->To);
        if (!result) return Fail(Error::Wrap(result.error(), "{}: {}", kServiceName, failure));
        return reply(replyType, shape(*std::move(result)), m);
      });
}

// Reads the list anew for each request, so a change of the controlled devices counts from the next
// command on. With an empty list no override can be added.
bool isControlled(const ConfigService& cfg, std::int64_t deviceID) {
  auto ids = cfg.GetLoadwardenControlledDevices();
  return std::find(ids.begin(), ids.end(), deviceID) != ids.end();
}

ProcessResult addOverride(const ConfigService& cfg, Scheduler& scheduler, const Message& m) {
  OverrideSpanRequest request;
  if (auto ok = m.Payload->GetObjectValue(request); !ok) {
    return Fail(Error::Wrap(
        ok.error(), "{}: provided override span request has an incorrect format", kServiceName));
  }
  // Before the request's own checks: a device loadwarden does not control is the answer even
  // when the request is otherwise wrong.
  if (!isControlled(cfg, request.DeviceID)) {
    return Fail(Error::Kind(base::ErrorKind::kInvalid,
                            "{}: provided device ID {} is not a controlled device", kServiceName,
                            request.DeviceID));
  }
  if (auto ok = request.Verify(); !ok) {
    return Fail(
        Error::Wrap(ok.error(), "{}: provided override span request is invalid", kServiceName));
  }
  Span span = request.Span();
  // The reply below sends this same variable, so it shows the span as it stands after the
  // scheduler has taken it. An error here, such as an overlap with a held span, is found only by
  // the scheduler.
  if (auto ok = scheduler.AddScheduleSpan(span); !ok)
    return Fail(Error::Wrap(ok.error(), "{}: failed to add the override span", kServiceName));
  return reply("evt.schedule.schedule_override_report", span, m);
}

// Looks in the active schedule only, not in the stored one; nullopt when no held span has the id.
std::optional<Span> heldSpan(const Scheduler& scheduler, const std::string& id) {
  return scheduler.ActiveSchedule().Find({FilterSpanByIDs({id})});
}

ProcessResult removeOverride(Scheduler& scheduler, const Message& m) {
  auto id = m.Payload->GetStringValue();
  if (!id) {
    return Fail(Error::Wrap(id.error(), "{}: provided schedule span ID has an incorrect format",
                            kServiceName));
  }
  // The span is fetched before it is expired because its tier decides whether the user may end it
  // at all.
  auto span = heldSpan(scheduler, *id);
  if (!span) {
    return Fail(Error::Kind(base::ErrorKind::kNotFound,
                            "{}: provided schedule span ID {} does not exist", kServiceName,
                            base::QuotePeerText(*id)));
  }
  // A guard's span that the user ended would leave its device as the guard left it, with nobody
  // to restore it: the guard no longer asks for it and the executor only restores at a span's
  // own end.
  if (span->Tier != TierOverride && span->Tier != TierForcedOverride) {
    return Fail(Error::Kind(base::ErrorKind::kInvalid,
                            "{}: provided schedule span ID {} is not an override", kServiceName,
                            base::QuotePeerText(*id)));
  }
  if (auto ok = scheduler.ExpireScheduleSpan(*id, false, true); !ok) {
    return Fail(Error::Wrap(ok.error(), "{}: failed to expire the schedule span ID {}",
                            kServiceName, base::QuotePeerText(*id)));
  }
  // Looked up again because expiring changes the span: an override from 11:00 to 15:00 removed at
  // 12:30 is reported as expired with its end at 12:30, while the copy read above still ends at
  // 15:00.
  return reply("evt.schedule.schedule_override_report", heldSpan(scheduler, *id), m);
}

}  // namespace

// The order of the pushes is the order of the table, which the routes test checks index by index:
// a new route changes that list too. Each lambda holds its own shared pointer, so the components
// live at least as long as the routes.
std::vector<router::Routing> Route(std::shared_ptr<ConfigService> cfg,
                                   std::shared_ptr<Scheduler> scheduler,
                                   std::shared_ptr<OperationLogger> logger) {
  std::vector<router::Routing> routes;
  // The list passes through unchanged; nullWhenEmpty is applied to the two log commands alone.
  routes.push_back(rangeRoute(
      "cmd.schedule.get_schedule", "evt.schedule.schedule_report", "failed to retrieve schedule",
      [scheduler](const base::Time& from, const base::Time& to) {
        return scheduler->Schedule(from, to);
      },
      [](Spans spans) { return spans; }));
  // Takes no range and reads memory, so there is no request value to check and no failure to wrap.
  routes.push_back(
      route("cmd.schedule.get_active_schedule", [scheduler](const Message& m) -> ProcessResult {
        return reply("evt.schedule.active_schedule_report", scheduler->ActiveSchedule(), m);
      }));
  routes.push_back(
      route("cmd.schedule.get_effective_schedule", [scheduler](const Message& m) -> ProcessResult {
        return reply("evt.schedule.effective_schedule_report", scheduler->EffectiveSchedule(), m);
      }));
  routes.push_back(route("cmd.schedule.add_schedule_override",
                         [cfg, scheduler](const Message& m) -> ProcessResult {
                           return addOverride(*cfg, *scheduler, m);
                         }));
  routes.push_back(route(
      "cmd.schedule.remove_schedule_override",
      [scheduler](const Message& m) -> ProcessResult { return removeOverride(*scheduler, m); }));
  routes.push_back(route("cmd.schedule.get_active_balancing_actions",
                         [scheduler](const Message& m) -> ProcessResult {
                           return reply("evt.schedule.active_balancing_actions_report",
                                        scheduler->ActiveBalancingActions(), m);
                         }));
  routes.push_back(rangeRoute(
      "cmd.schedule.get_scaling_logs", "evt.schedule.scaling_logs_report",
      "failed to retrieve scaling logs",
      [logger](const base::Time& from, const base::Time& to) {
        return logger->ScalingLogs(from, to);
      },
      [](ScalingLogs logs) { return nullWhenEmpty(std::move(logs)); }));
  routes.push_back(rangeRoute(
      "cmd.schedule.get_balancing_logs", "evt.schedule.balancing_logs_report", kBalancingLogsFailed,
      [logger](const base::Time& from, const base::Time& to) {
        return logger->BalancingLogs(from, to);
      },
      [](BalancingLogs logs) { return nullWhenEmpty(std::move(logs)); }));

  // Adds a get and a set route for each of the five settings, in the order given: 10 rows after
  // the 8 commands above make the 18 of the table.
  for (auto& r : fwconfig::RouteRows(cfg, nullptr, settings::kScheduleRetention,
                                     settings::kRecentScheduleRetention, settings::kLogRetention,
                                     settings::kRecentLogRetention, settings::kReporterInterval))
    routes.push_back(std::move(r));
  return routes;
}

}  // namespace loadwarden::schedule
