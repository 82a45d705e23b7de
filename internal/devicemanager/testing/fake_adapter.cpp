/*
 * Plays the device side of the command traffic. A TrelPeer subscribed to the device command topics
 * calls Serve for an incoming command; Serve logs it, waits or gives up as SetAnswer asked, and
 * publishes the events from ReportEvents straight to the bus. Nothing is sent back through the
 * broker, which is why Serve returns an empty reply list on every path. The answer, the delay and
 * the log share one mutex, while the confirmation count is atomic. CommandRig starts the parts in
 * the order they depend on each other: broker, transport, bus, adapter.
 */
#include "internal/devicemanager/testing/fake_adapter.h"

#include <charconv>
#include <cstdint>
#include <thread>
#include <utility>
#include <variant>

#include "ampwise/series/series.h"
#include "base/json.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/state.h"

namespace loadwarden::devicemanager::testing {

namespace {

namespace event = brackenfold::event;
using ampwise::series::DirectionImport;

// The inventory id in the topic's last part, "ad:<id>_0"; 0 when there is none.
std::int64_t DeviceID(std::string_view topic) {
  // An address holds "/ad:" twice, as in "/rn:zigbee/ad:1/sv:chargepoint/ad:7_0". Searching from
  // the end finds the device's part; searching from the front would give 1 for every such device.
  auto at = topic.rfind("/ad:");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = topic.substr(at + 4);
  std::int64_t id = 0;
  // Parsing stops at the first character that is not a digit, so "7_0" gives 7. Without digits, or
  // with a number too large, id keeps its 0.
  std::from_chars(rest.data(), rest.data() + rest.size(), id);
  return id;
}

bool ServiceIs(std::string_view topic, std::string_view service) {
  // The slashes on both sides make the whole name match, so "meter_elec" is not found in
  // "/sv:meter_elec_ext/".
  return topic.find("/sv:" + std::string(service) + "/") != std::string_view::npos;
}

std::string MeasurementName(std::string_view value) {
  if (value == "p_import" || value == "W" || value == "kW") return "W";
  // The suffix test takes both "Wh" and "kWh". Whatever is left, such as "i1", counts as a
  // current.
  if (value == "e_import" || value.ends_with("Wh")) return "kWh";
  return "A";
}

std::string ValueText(const trelkit::AnyValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* list = std::get_if<trelkit::StrArray>(&value)) {
    std::string out;
    // The comma goes before an element once there is some text: {"i1", "i2"} becomes "i1,i2".
    for (const auto& s : *list) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  if (auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (auto* d = std::get_if<double>(&value)) return base::json::FormatNumber(*d);
  return "";
}

}  // namespace

// Works from the command alone and remembers nothing between calls: a state request gets
// "ready_to_charge" even right after "cmd.charge.start".
std::vector<event::Event> ReportEvents(const std::string& topic,
                                       const trelkit::TrelMessage& command) {
  const std::int64_t id = DeviceID(topic);
  const std::string& type = command.Type;
  if (type == "cmd.charge.start") return {newStateUpdateEvent(id, NewStateValue("charging"))};
  if (type == "cmd.charge.stop") return {newStateUpdateEvent(id, NewStateValue("ready_to_charge"))};
  if (type == "cmd.state.get_report")
    return {newStateUpdateEvent(id, NewStateValue("ready_to_charge"))};
  if (type == "cmd.mode.set") {
    auto mode = command.GetStringValue();
    // A command without a readable text still yields an event, with an empty mode. The binary,
    // current and phase mode branches likewise fall back to off, 0 and an empty phase mode.
    return {newStateUpdateEvent(id, NewModeStateValue(mode ? *mode : ""))};
  }
  if (type == "cmd.mode.get_report") return {newStateUpdateEvent(id, NewModeStateValue("off"))};
  if (type == "cmd.binary.set") {
    auto on = command.GetBoolValue();
    return {newStateUpdateEvent(id, NewBinaryStateValue(on && *on))};
  }
  if (type == "cmd.binary.get_report") return {newStateUpdateEvent(id, NewBinaryStateValue(false))};
  if (type == "cmd.current_session.set_current") {
    auto current = command.GetIntValue();
    return {newOfferedCurrentUpdateEvent(id, current ? *current : 0)};
  }
  if (type == "cmd.phase_mode.set") {
    auto mode = command.GetStringValue();
    return {newPhaseModeUpdateEvent(id, PhaseMode(mode ? *mode : ""))};
  }
  if (type == "cmd.meter_ext.get_report" && ServiceIs(topic, "meter_elec")) {
    std::vector<event::Event> events;
    // One event per requested value, in the order asked: {"p_import", "i1", "i2"} gives "W", "A",
    // "A". Without a list there are no events.
    if (auto values = command.GetStrArrayValue())
      for (const auto& v : *values)
        events.push_back(newMeasurementUpdateEvent(id, MeasurementName(v), DirectionImport));
    return events;
  }
  if (type == "cmd.meter.get_report" && ServiceIs(topic, "meter_elec")) {
    auto unit = command.GetStringValue();
    return {newMeasurementUpdateEvent(id, MeasurementName(unit ? *unit : "W"), DirectionImport)};
  }
  return {};
}

base::Result<std::unique_ptr<FakeAdapter>> FakeAdapter::Start(const std::string& uri,
                                                              std::shared_ptr<event::Manager> bus) {
  std::unique_ptr<FakeAdapter> adapter(new FakeAdapter());
  // The bus has to be set before the peer starts, because the handler may run as soon as the
  // subscription is up. The handler's raw pointer stays good when the unique_ptr is moved, as the
  // object itself stays in place.
  adapter->bus_ = std::move(bus);
  auto peer = trelkit::testing::TrelPeer::Start(
      uri, {"pt:j1/mt:cmd/rt:dev/#"},
      [a = adapter.get()](const std::string& topic, const trelkit::TrelMessage& command) {
        return a->Serve(topic, command);
      });
  if (!peer) return base::Fail(peer.error());
  adapter->peer_ = std::move(*peer);
  return adapter;
}

void FakeAdapter::SetAnswer(Answer answer, base::Duration late) {
  base::MutexLock lock(mu_);
  answer_ = answer;
  late_ = late;
}

std::vector<FakeAdapter::Command> FakeAdapter::Commands() const {
  base::MutexLock lock(mu_);
  return commands_;
}

std::vector<trelkit::testing::TrelPeer::Reply> FakeAdapter::Serve(
    const std::string& topic, const trelkit::TrelMessage& command) {
  Answer answer;
  base::Duration late;
  {
    base::MutexLock lock(mu_);
    // Logged before the answer is chosen, so commands that are never or late confirmed show up in
    // Commands() as well. Answer and delay are copied out so that the sleep below does not hold
    // the mutex and block SetAnswer or Commands.
    commands_.push_back({topic, command.Type, ValueText(command.Value)});
    answer = answer_;
    late = late_;
  }
  if (answer == Answer::kNever) return {};
  if (answer == Answer::kConfirmLate) std::this_thread::sleep_for(late);
  for (const auto& e : ReportEvents(topic, command)) bus_->Publish(e);
  // Counted after publishing, so a test that sees the count rise knows Publish has returned for
  // those events. A command that maps to no event is counted too.
  ++confirmed_;
  return {};
}

base::Result<std::unique_ptr<CommandRig>> CommandRig::Start() {
  auto rig = std::make_unique<CommandRig>();
  // The broker comes first because the transport and the adapter both connect to its address. On a
  // failure here or below, the partly built rig is destroyed on return and the caller gets the
  // error.
  if (auto r = rig->broker.Start(); !r) return base::Fail(r.error());
  rig->mqtt =
      trelkit::testing::NewTestTransport(rig->broker.Uri(), "loadwarden-" + base::NewUUID());
  rig->mqtt->SetDefaultSource("loadwarden");
  if (auto r = rig->mqtt->Start(); !r) return base::Fail(r.error());
  rig->bus = event::NewManager(base::testing::SystemEnvironment(), 10);
  auto adapter = FakeAdapter::Start(rig->broker.Uri(), rig->bus);
  if (!adapter) return base::Fail(adapter.error());
  rig->adapter = std::move(*adapter);
  return rig;
}

}  // namespace loadwarden::devicemanager::testing
