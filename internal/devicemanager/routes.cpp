/*
 * Turns incoming device messages into record calls on the store. The router matches a message to a
 * routing by service and type, or for user commands by message type, resource and source. The
 * wrapper made by silent() then runs one handler with the clock's current time. The report
 * handlers share a shape: find the device by topic, leave quietly if there is none, read the
 * value, then record it with the time from readingTime. A failed result goes to the set of dropped
 * reports that the routes share, which decides whether to log it, and the router gets a null reply
 * either way.
 */
#include "internal/devicemanager/routes.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <utility>

#include "ampwise/unit/unit.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/peer_text.h"

namespace loadwarden::devicemanager {

namespace {

namespace router = brackenfold::router;
namespace unit = ampwise::unit;
using base::Error;
using router::ProcessResult;
using trelkit::Message;

// What a handler does with a message that has its device: nothing to reply, or its failure.
using Outcome = base::Result<void>;

// A device clock set far ahead would otherwise freeze the device: every later, real report would
// be older and ignored, and back-offs measured from that time would never end.
constexpr base::Duration kMaxClockLead = std::chrono::seconds(60);

// `now`: the route's clock when the message arrived.
base::Time readingTime(const Message& m, base::Time now) {
  // A missing time and one too far ahead both become the arrival time, while a time in the past is
  // kept however old it is. The limit itself still counts as valid because After is strict: with
  // now at 12:30:00, a stamp of 12:31:00 stays and 12:31:00.001 becomes 12:30:00.
  base::Time t = m.Payload->GetCreationTime();
  return t.IsZero() || t.After(now.Add(kMaxClockLead)) ? now : t;
}

// Puts a common prefix before the reader's own error. Returning the unexpected part alone lets
// handlers return it directly as their Outcome.
std::unexpected<Error> invalidValue(const Error& cause) {
  return base::Fail(Error::Wrap(cause, "store: invalid format of a value"));
}

// One meter device may serve several devices (two thermostats of one thing): each records it.
Outcome handleMeterElecEvtMeterReport(Store& store, const Message& m, base::Time now) {
  // The device lookup comes before any validation, so an unreadable report from an unknown sender
  // is ignored and not counted as a failure.
  Meters meters = store.GetMetersByTopic(m.Topic);
  if (meters.empty()) return {};
  auto unitName = m.Payload->Properties.GetStringValue("unit");
  if (!unitName) return base::Fail("store: missing unit information in report");
  auto value = m.Payload->GetFloatValue();
  if (!value) return invalidValue(value.error());
  base::Time t = readingTime(m, now);
  for (const auto& meter : meters) {
    // The unit's family picks the record call, and Normalize converts to the scale the store is
    // given: 2.5 kW is recorded as 2500 and 500 Wh as 0.5. A unit of none of the three families,
    // such as V, records nothing and the report still counts as taken.
    if (unit::IsUnit<unit::Energy>(*unitName))
      store.recordEnergy(*meter, unit::Energy(*unitName).Normalize(*value), t, Flow::kNet);
    else if (unit::IsUnit<unit::Power>(*unitName))
      store.recordPower(*meter, unit::Power(*unitName).Normalize(*value), t, Flow::kNet);
    else if (unit::IsUnit<unit::Amperage>(*unitName))
      store.recordAmperage(*meter, {{"i", unit::Amperage(*unitName).Normalize(*value)}}, t);
  }
  return {};
}

// Reads several quantities from one map. The map carries no unit, so its numbers are passed on
// unscaled, and a missing import key just skips that record call.
Outcome handleMeterElecEvtMeterExtReport(Store& store, const Message& m, base::Time now) {
  Meters meters = store.GetMetersByTopic(m.Topic);
  if (meters.empty()) return {};
  auto values = m.Payload->GetFloatMapValue();
  if (!values) return invalidValue(values.error());
  base::Time t = readingTime(m, now);
  for (const auto& meter : meters) {
    if (auto p = values->find("p_import"); p != values->end())
      store.recordPower(*meter, p->second, t, Flow::kImport);
    if (auto e = values->find("e_import"); e != values->end())
      store.recordEnergy(*meter, e->second, t, Flow::kImport);
    // The whole map is handed over, import keys included, and the call is made even when no phase
    // current is present. A map holding just p_import therefore gives two calls per meter, one for
    // power and one here.
    store.recordAmperage(*meter, *values, t);
  }
  return {};
}

// Routes 3 to 6: a state report whose value reads as `T` and becomes the StateValue.
template <typename T>
Outcome handleStateReport(Store& store, const Message& m, base::Time now,
                          base::Result<T> (trelkit::TrelMessage::*get)() const,
                          StateValue (*toState)(T)) {
  // The topic must belong to a controller; another kind of device ends here without a failure.
  auto controller = store.GetControllerByTopic(m.Topic);
  if (!controller) return {};
  // Calls the getter passed in by the route's handler. The getter fixes which value type is
  // accepted, so a report of another type fails here before toState sees it.
  auto value = (*m.Payload.*get)();
  if (!value) return invalidValue(value.error());
  store.recordState(*controller, toState(std::move(*value)), readingTime(m, now));
  return {};
}

Outcome handleChargepointEvtStateReport(Store& store, const Message& m, base::Time now) {
  return handleStateReport<std::string>(store, m, now, &trelkit::TrelMessage::GetStringValue,
                                        NewStateValue);
}

Outcome handleModeReport(Store& store, const Message& m, base::Time now) {
  return handleStateReport<std::string>(store, m, now, &trelkit::TrelMessage::GetStringValue,
                                        NewModeStateValue);
}

Outcome handleThermostatEvtModeReport(Store& store, const Message& m, base::Time now) {
  return handleModeReport(store, m, now);
}

Outcome handleWaterHeaterEvtModeReport(Store& store, const Message& m, base::Time now) {
  return handleModeReport(store, m, now);
}

// Needs a real boolean: a text such as "on" is a failure and is not translated.
Outcome handleOutBinSwitchEvtBinaryReport(Store& store, const Message& m, base::Time now) {
  return handleStateReport<bool>(store, m, now, &trelkit::TrelMessage::GetBoolValue,
                                 NewBinaryStateValue);
}

// Takes a charger of either kind, unlike the three charger handlers below, which need one capable
// of load balancing. The cast gives null both for an unknown topic and for a device that is no
// charger.
Outcome handleChargepointCurrentSessionReport(Store& store, const Message& m, base::Time now) {
  auto charger = std::dynamic_pointer_cast<CarCharger>(store.GetDeviceByTopic(m.Topic));
  if (!charger) return {};
  const trelkit::Props& props = m.Payload->Properties;
  base::Time t = readingTime(m, now);

  // Each property stands on its own: one that does not read is skipped, the others still count.
  if (auto current = props.GetIntValue("offered_current"); current && *current)
    store.recordOfferedCurrent(*charger, **current, t);
  // Two layers are told apart here: a property that does not parse is skipped, while an absent one
  // is recorded as the zero time. So a running session, which has no finish time, overwrites an
  // earlier one.
  if (auto finished = props.GetTimestampValue("finished_at"); finished)
    store.recordSessionFinishedAt(*charger, finished->value_or(base::Time()), t);
  // An absent start time is skipped, not recorded as zero, so a report without it leaves the known
  // start alone.
  if (auto started = props.GetTimestampValue("started_at"); started && *started)
    store.recordSessionStartedAt(*charger, **started, t);

  // The energy is read last, so a bad value fails the report but leaves the property records above
  // in place.
  auto energy = m.Payload->GetFloatValue();
  if (!energy) return invalidValue(energy.error());
  store.recordSessionEnergy(*charger, *energy, t);
  return {};
}

// Needs an integer value: 32 sent as a float is refused, even when it is written 32.0.
Outcome handleChargepointMaxCurrentReport(Store& store, const Message& m, base::Time now) {
  auto charger = store.GetLoadBalancingCapableCarChargerByTopic(m.Topic);
  if (!charger) return {};
  auto current = m.Payload->GetIntValue();
  if (!current) return invalidValue(current.error());
  store.recordMaxCurrent(*charger, *current, readingTime(m, now));
  return {};
}

Outcome handleChargepointCableLockReport(Store& store, const Message& m, base::Time now) {
  auto charger = store.GetLoadBalancingCapableCarChargerByTopic(m.Topic);
  if (!charger) return {};
  std::optional<std::int64_t> current;
  // An absent or empty property means that no cable current is known, which is recorded as an
  // empty optional. Testing for the empty text first keeps it from reaching the integer parser.
  // The report's main value is not read.
  if (auto text = m.Payload->Properties.GetStringValue("cable_current"); text && !text->empty()) {
    auto parsed = m.Payload->Properties.GetIntValue("cable_current");
    if (!parsed)
      return base::Fail(
          Error::Wrap(parsed.error(), "store: invalid format of a property {}", "cable_current"));
    current = *parsed;
  }
  store.recordCableCurrent(*charger, current, readingTime(m, now));
  return {};
}

Outcome handleChargepointPhaseModeReport(Store& store, const Message& m, base::Time now) {
  auto charger = store.GetLoadBalancingCapableCarChargerByTopic(m.Topic);
  if (!charger) return {};
  auto mode = m.Payload->GetStringValue();
  if (!mode) return invalidValue(mode.error());
  // Just the empty text is refused. A mode that the charger does not support, such as NL1L2 in the
  // tests, is still recorded.
  if (mode->empty()) return base::Fail("store: invalid value of the phase mode");
  store.recordPhaseMode(*charger, PhaseMode(std::move(*mode)), readingTime(m, now));
  return {};
}

// The device manager leaves a device alone for a while after the user touched it in the app.
Outcome handleAnyManualDeviceCommand(Store& store, const Message& m, base::Time now) {
  // The time is set on the device itself and not through a record call of the store. A command for
  // an unknown device is ignored.
  if (auto device = store.GetDeviceByTopic(m.Topic))
    device->SetLastManualControl(readingTime(m, now));
  return {};
}

using Handle = Outcome (*)(Store&, const Message&, base::Time now);

// A report that cannot be read is dropped with a warning once per kind and sender, until that
// sender's next report of the kind is taken: a device that keeps sending a value of the wrong
// shape is heard of, but cannot flood the log. Only reports of known devices get this far, so
// the set is as large as the inventory's devices times the report kinds at most.
class droppedReports {
 public:
  // Forgets the sender's earlier failure, so that its next bad report of this kind is logged
  // again. The check for an empty set saves building a key of two strings in the usual case.
  void Taken(const Message& m) {
    std::lock_guard l(mu_);
    if (!dropped_.empty()) dropped_.erase(Key(m));
  }

  void Dropped(const Message& m, const Error& why) {
    {
      std::lock_guard l(mu_);
      // The insert both tests and marks the key under one lock, so of two workers failing on the
      // same key just one goes on to log. The lock is released before logging, so other workers do
      // not wait for it.
      if (!dropped_.insert(Key(m)).second) return;
    }
    base::log::Warning("store: dropped a report that cannot be read",
                       {{"type", base::QuotePeerText(m.Payload->Type)},
                        {"topic", base::QuotePeerText(m.Topic)},
                        {"error", why.Text()}});
  }

 private:
  // The topic includes the service, so two services of one device are tracked apart.
  static std::pair<std::string, std::string> Key(const Message& m) {
    return {m.Payload->Type, m.Topic};
  }

  // Guards dropped_, which the routes share while the router's workers run them in parallel.
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> dropped_;
};

std::shared_ptr<router::MessageHandler> silent(std::shared_ptr<Store> store,
                                               const base::Clock& clock, Handle handle,
                                               std::shared_ptr<droppedReports> dropped) {
  // The handler shares ownership of the store and the dropped set but holds the clock by
  // reference, so the clock must outlive it. The time is read per message, when handling starts.
  return router::NewMessageHandler(
      [store = std::move(store), &clock, handle,
       dropped = std::move(dropped)](const Message& m) -> ProcessResult {
        if (auto r = handle(*store, m, clock.Now()); !r) {
          dropped->Dropped(m, r.error());
        } else {
          dropped->Taken(m);
        }
        // A null result means no reply. The failure has been dealt with above, so the router does
        // not see it.
        return nullptr;
      },
      router::WithSilentErrors());
}

router::Routing report(std::shared_ptr<Store> store, const base::Clock& clock, Handle handle,
                       std::string service, std::string type,
                       std::shared_ptr<droppedReports> dropped) {
  return router::NewRouting(silent(std::move(store), clock, handle, std::move(dropped)),
                            router::ForService(std::move(service)),
                            router::ForType(std::move(type)));
}

}  // namespace

// In these patterns + stands for one topic level and # for the rest. The message type is left open
// in the service patterns, so a command to one of those services matches both its service pattern
// and the command pattern.
std::vector<std::string> TopicPatterns() {
  std::vector<std::string> out;
  for (const char* service :
       {"meter_elec", "out_bin_switch", "chargepoint", "thermostat", "water_heater"})
    out.push_back(fmt::format("+/+/rt:dev/+/+/sv:{}/#", service));
  out.push_back("+/mt:cmd/rt:dev/#");
  return out;
}

std::vector<router::Routing> RouteStore(std::shared_ptr<Store> store, const base::Clock& clock) {
  // One set for all the routes made by this call; a second call starts with an empty set and would
  // warn again.
  auto d = std::make_shared<droppedReports>();
  // The chargepoint routes differ by type alone. The last route names no service, so an app
  // command to any service of a known device counts as manual control.
  return {
      report(store, clock, handleMeterElecEvtMeterReport, "meter_elec", "evt.meter.report", d),
      report(store, clock, handleMeterElecEvtMeterExtReport, "meter_elec", "evt.meter_ext.report",
             d),
      report(store, clock, handleChargepointEvtStateReport, "chargepoint", "evt.state.report", d),
      report(store, clock, handleThermostatEvtModeReport, "thermostat", "evt.mode.report", d),
      report(store, clock, handleWaterHeaterEvtModeReport, "water_heater", "evt.mode.report", d),
      report(store, clock, handleOutBinSwitchEvtBinaryReport, "out_bin_switch", "evt.binary.report",
             d),
      report(store, clock, handleChargepointCurrentSessionReport, "chargepoint",
             "evt.current_session.report", d),
      report(store, clock, handleChargepointMaxCurrentReport, "chargepoint",
             "evt.max_current.report", d),
      report(store, clock, handleChargepointCableLockReport, "chargepoint", "evt.cable_lock.report",
             d),
      report(store, clock, handleChargepointPhaseModeReport, "chargepoint", "evt.phase_mode.report",
             d),
      router::NewRouting(silent(store, clock, handleAnyManualDeviceCommand, d),
                         router::ForMessageType("cmd"), router::ForResourceType("dev"),
                         router::ForSource("tessel-app")),
  };
}

}  // namespace loadwarden::devicemanager
