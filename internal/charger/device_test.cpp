/*
 * Checks the charger snapshot in two ways. The NewDevice cases build a charger through the device
 * manager's factory, record timed reports on it, and compare the snapshot with what was recorded
 * and with what the fakes hold; the Device cases fill the record by hand and check the answers it
 * derives. The fakes for the operation log, the scheduler and the detector sit in one Fixture and
 * must be set before the snapshot is taken. A snapshot is a plain value, so a test that changes
 * the charger or a fake has to take a new one to see the change.
 */
#include "internal/charger/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/charger/testing/fake_detector.h"
#include "internal/devicemanager/kinds.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/schedule/testing/fake_operation_logger.h"
#include "internal/schedule/testing/fake_scheduler.h"

namespace loadwarden::charger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace dm = devicemanager;
namespace dmt = devicemanager::testing;

// The instant that reports, log entries and spans are offset from. Where times are compared, each
// one gets its own offset, so a value taken from the wrong reading shows up as a mismatch.
const base::Time kNow = base::Time::Unix(1'700'000'000);

// What a test charger declares about itself. The defaults describe a three-phase charger on "TN"
// that takes up to 32 A and can switch phases; a test overrides just the property it is about.
struct ChargerProps {
  nlohmann::json modes = {"NL1", "NL2", "NL3", "NL1L2L3"};
  std::optional<std::int64_t> supMaxCurrent = 32;
  std::optional<std::string> grid = "TN";
  std::optional<std::int64_t> phases = 3;
  bool adjustable = true;
};

// Builds a charger from the inventory form of a device, with a meter service and a charge point
// service, and leaves it ready for a test to record reports on.
std::shared_ptr<dm::LoadBalancingCapableCarCharger> NewCharger(std::int64_t id,
                                                               const ChargerProps& p = {}) {
  std::vector<std::string> interfaces{"cmd.charge.start",
                                      "cmd.charge.stop",
                                      "cmd.state.get_report",
                                      "evt.state.report",
                                      "cmd.current_session.set_current",
                                      "evt.current_session.report"};
  // Adjustable phase mode is expressed by the interfaces the charge point offers, not by a
  // property.
  if (p.adjustable)
    interfaces.insert(interfaces.end(),
                      {"cmd.phase_mode.set", "evt.phase_mode.report", "cmd.phase_mode.get_report"});
  brackenfold::prime::AnyMap props{{"sup_phase_modes", p.modes}};
  // An empty optional leaves the key out altogether, so the charger does not say, which is a
  // different input from saying 0 or an empty string.
  if (p.supMaxCurrent) props["sup_max_current"] = *p.supMaxCurrent;
  if (p.grid) props["grid_type"] = *p.grid;
  if (p.phases) props["phases"] = *p.phases;
  auto device = dm::newLoadBalancingCapableCarCharger(
      dmt::InventoryDevice(id, "Charger",
                           {{"meter_elec", dmt::MeterService()},
                            {"chargepoint", dmt::InventoryService(interfaces, props)}}));
  device->initializeState(dm::stateInitializationContext{.clock = base::SystemClock::Instance()});
  // The cast gives null for a device of another kind, so the services above must go on describing
  // a load-balancing-capable charger.
  return std::dynamic_pointer_cast<dm::LoadBalancingCapableCarCharger>(device);
}

// The collaborators of NewDevice. Each test, and each row of the current limit table, makes its
// own, so logs, spans and detections do not carry over from one case to the next.
struct Fixture {
  schedule::testing::FakeOperationLogger logger{base::SystemClock::Instance()};
  schedule::testing::FakeScheduler scheduler{base::SystemClock::Instance()};
  testing::FakeDetector detector;

  // The source text selects which log entries and spans count for the snapshot, so the default has
  // to match the source that the tests write into theirs.
  Device Snapshot(const dm::LoadBalancingCapableCarCharger& c, bool disablePhases = false,
                  const std::string& source = "balance_guard") {
    return NewDevice(source, c, logger, scheduler, detector, disablePhases);
  }
};

// A keep-scaled-down span of ten minutes starting at `from`, in the state it has while it is being
// carried out. The ID and the status are filled in by hand because nothing here runs the span
// through a scheduler.
schedule::Span ActiveSpan(std::int64_t deviceID, std::string source, base::Time from) {
  auto s = schedule::NewSpan(deviceID, from, from.Add(10min), schedule::TierBalance, "",
                             schedule::SpanTypeKeepScaledDown, std::move(source), true);
  // Reads the source back from the span, since the parameter was moved from in the call above. The
  // ID depends on the source alone, so spans of one source for two devices share it.
  s.SpanID = "span-" + s.Source;
  s.Status = schedule::SpanStatusActive;
  return s;
}

TEST(NewDevice, CopiesReadingsPropertiesAndDetection) {
  Fixture f;
  auto c = NewCharger(7);
  c->recordState(dm::NewStateValue("charging"), kNow);
  c->recordPower(6900, kNow.Add(1s), 24h);
  // "i2" is left out on purpose: the snapshot is still expected to hold an entry for L2, with 0 A
  // and the zero time, rather than to lack the phase.
  c->recordCurrent(10.1, kNow.Add(2s), 24h, "i1");
  c->recordCurrent(9.9, kNow.Add(3s), 24h, "i3");
  c->recordOfferedCurrent(13, kNow.Add(4s));
  c->recordPhaseMode(PhaseModeNL1L2L3, kNow.Add(5s));
  // The entry of device 8 comes first and says the opposite about stable charging, so picking a
  // detection by position instead of by device ID would fail the test.
  f.detector.SetDetections({{.deviceID = 8, .stableCharging = false},
                            {.deviceID = 7,
                             .supports3PhaseCharging = FeatureStatusUnsupported,
                             .supports32AmperesCharging = FeatureStatusUnsupported,
                             .stableCharging = true,
                             .loadedPhases = {PhaseL1, PhaseL2}}});

  Device d = f.Snapshot(*c);
  EXPECT_EQ(d.ID, 7);
  EXPECT_TRUE(d.Active);
  EXPECT_FALSE(d.Paused);
  EXPECT_FALSE(d.SwitchingPhases);
  EXPECT_EQ(d.Power, 6900);
  EXPECT_EQ(d.PowerAt, kNow.Add(1s));
  EXPECT_EQ(d.Currents, (Currents{{PhaseL1, 10.1}, {PhaseL2, 0}, {PhaseL3, 9.9}}));
  EXPECT_EQ(
      d.CurrentsAt,
      (CurrentsAt{{PhaseL1, kNow.Add(2s)}, {PhaseL2, base::Time()}, {PhaseL3, kNow.Add(3s)}}));
  EXPECT_EQ(d.CurrentLimit, 13);
  EXPECT_EQ(d.CurrentLimitAt, kNow.Add(4s));
  EXPECT_EQ(d.PhaseMode, PhaseModeNL1L2L3);
  EXPECT_EQ(d.PhaseModeAt, kNow.Add(5s));
  EXPECT_TRUE(d.IsChargingStable);
  EXPECT_EQ(d.Supports3PhaseCharging, FeatureStatusUnsupported);
  EXPECT_THAT(d.LoadedPhases, ElementsAre(PhaseL1, PhaseL2));
  EXPECT_EQ(d.Supports32AmperesCharging, FeatureStatusUnsupported);
  EXPECT_TRUE(d.SupportsAdjustingPhaseMode);
  EXPECT_EQ(d.MaximumCurrentLimit, 32);
  EXPECT_THAT(d.SupportedPhaseModes,
              ElementsAre(PhaseModeNL1, PhaseModeNL2, PhaseModeNL3, PhaseModeNL1L2L3));
  EXPECT_EQ(d.ConnectionPhases, 3);
  EXPECT_EQ(d.ConnectionEarthing, GridTypeTN);
  EXPECT_TRUE(d.SupportsPhaseBalancing());

  // No detection yet: nothing learnt. Phase balancing disabled: no phase commands.
  f.detector.SetDetections({});
  c->recordState(dm::NewStateValue("switching_phases"), kNow);
  d = f.Snapshot(*c, /*disablePhases=*/true);
  EXPECT_FALSE(d.Active);
  EXPECT_TRUE(d.SwitchingPhases);
  EXPECT_FALSE(d.IsChargingStable);
  EXPECT_EQ(d.Supports3PhaseCharging, FeatureStatusUnknown);
  EXPECT_TRUE(d.LoadedPhases.empty());
  EXPECT_EQ(d.Supports32AmperesCharging, FeatureStatusUnknown);
  // The charger still offers its phase mode interfaces here, so the setting alone turns this off.
  // SupportsPhaseBalancing follows it, although four modes and three connection phases remain.
  EXPECT_FALSE(d.SupportsAdjustingPhaseMode);
  EXPECT_FALSE(d.SupportsPhaseBalancing());
}

TEST(NewDevice, LastOperationsOfItsOwnSource) {
  Fixture f;
  auto c = NewCharger(7);
  // One log entry for device 7; source, type, time and result are what the snapshot has to tell
  // entries apart by.
  auto log = [](std::string source, std::string type, base::Time at, std::string result) {
    schedule::BalancingLog l;
    l.Source = std::move(source);
    l.DeviceID = 7;
    l.Type = std::move(type);
    l.StartedAt = at;
    l.Result = std::move(result);
    return l;
  };
  // For "balance_guard" the newest entry that counts is the one at +3 s: the one at +4 s failed
  // and the one at +5 s belongs to another source. The switch at +2 s stays the last phase mode
  // change, although a later balancing moved LastBalanceAt on.
  f.logger.SetBalancingLogs({
      log("balance_guard", "balancing_up", kNow.Add(1s), "success"),
      log("balance_guard", "switching_phases", kNow.Add(2s), "success"),
      log("balance_guard", "balancing_down", kNow.Add(3s), "success"),
      log("balance_guard", "balancing_down", kNow.Add(4s), "failure"),
      log("max_guard", "switching_phases", kNow.Add(5s), "success"),
  });
  Device d = f.Snapshot(*c);
  EXPECT_EQ(d.LastBalanceAt, kNow.Add(3s));
  EXPECT_EQ(d.LastCurrentLimitChangeAt, kNow.Add(3s));
  EXPECT_EQ(d.LastPhaseModeChangeAt, kNow.Add(2s));

  // This source has a single entry, a phase switch. It counts as balancing at +5 s but leaves the
  // current limit change at the zero time.
  d = f.Snapshot(*c, false, "max_guard");
  EXPECT_EQ(d.LastBalanceAt, kNow.Add(5s));
  EXPECT_TRUE(d.LastCurrentLimitChangeAt.IsZero());
}

TEST(NewDevice, PausedOnlyByAnActiveSpanOfItsSource) {
  Fixture f;
  auto c = NewCharger(7);
  c->recordState(dm::NewStateValue("charging"), kNow);

  // An active span on the right charger, but of another source: it must not mark the charger as
  // paused for this guard.
  f.scheduler.SetSpans({ActiveSpan(7, "max_guard", kNow)});
  Device d = f.Snapshot(*c);
  EXPECT_TRUE(d.Active);
  EXPECT_FALSE(d.Paused);
  EXPECT_TRUE(d.LastPausedAt.IsZero());

  // Each of these spans misses by one condition: the first is for this charger but still pending,
  // the second is active but for device 8.
  auto pending = ActiveSpan(7, "balance_guard", kNow);
  pending.Status = schedule::SpanStatusPending;
  f.scheduler.SetSpans({pending, ActiveSpan(8, "balance_guard", kNow)});
  EXPECT_FALSE(f.Snapshot(*c).Paused);

  // Starts 30 s before the state reports, so LastPausedAt can be told apart from the time of a
  // report.
  f.scheduler.SetSpans({ActiveSpan(7, "balance_guard", kNow.Add(-30s))});
  // The pause outranks the reported state: Active and SwitchingPhases are false even while the
  // charger itself reports charging or switching phases.
  for (auto state : {"charging", "switching_phases", "ready_to_charge"}) {
    SCOPED_TRACE(state);
    c->recordState(dm::NewStateValue(state), kNow);
    d = f.Snapshot(*c);
    EXPECT_TRUE(d.Paused);
    EXPECT_FALSE(d.Active);
    EXPECT_FALSE(d.SwitchingPhases);
    EXPECT_EQ(d.LastPausedAt, kNow.Add(-30s));
    EXPECT_TRUE(d.ConsumedCurrent().empty());
    EXPECT_TRUE(d.ReservedCurrent().empty());
  }
}

// A reported maximum comes first, and the supported maximum stands in when none was reported. The
// cable may then lower the result but not raise it: 32 A with a 20 A cable gives 20, while 16 A
// with the same cable stays 16.
TEST(NewDevice, CurrentLimitByMaximumSupportAndCable) {
  struct Case {
    std::string name;
    std::int64_t maxCurrent;  // 0: never reported
    std::optional<std::int64_t> supported;
    // No value means that no cable report is sent, whereas 0 is sent as a report; the table needs
    // both, because a reported 0 must not pull the limit down to 0.
    std::optional<std::int64_t> cable;
    std::int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"maximum wins over support", 20, 32, std::nullopt, 20},
           {"support when no maximum", 0, 32, std::nullopt, 32},
           {"nothing known", 0, std::nullopt, std::nullopt, 0},
           {"cable lowers", 32, 32, 20, 20},
           {"cable of 0 never lowers", 32, 32, 0, 32},
           {"larger cable never raises", 16, 32, 20, 16},
           {"cable equal keeps", 16, 32, 16, 16},
           {"cable cannot lower 0", 0, std::nullopt, 13, 0},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto charger = NewCharger(7, {.supMaxCurrent = c.supported});
    if (c.maxCurrent) charger->recordMaxCurrent(c.maxCurrent, kNow);
    if (c.cable) charger->recordCableCurrent(*c.cable, kNow);
    EXPECT_EQ(f.Snapshot(*charger).MaximumCurrentLimit, c.want);
  }
}

// The 16 A cap applies just when 32 A is known to be unsupported, so an unknown status leaves 32 A
// as it is. It is a cap and not a replacement: a maximum of 13 A stays 13.
TEST(Device, EffectiveMaximumCurrentLimit) {
  struct Case {
    FeatureStatus status;
    std::int64_t maximum;
    std::int64_t want;
  };
  for (const auto& c : std::vector<Case>{{FeatureStatusUnsupported, 32, 16},
                                         {FeatureStatusUnsupported, 16, 16},
                                         {FeatureStatusUnsupported, 13, 13},
                                         {FeatureStatusUnknown, 32, 32},
                                         {FeatureStatusSupported, 32, 32}}) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.maximum));
    Device d{.Supports32AmperesCharging = c.status, .MaximumCurrentLimit = c.maximum};
    EXPECT_EQ(d.EffectiveMaximumCurrentLimit(), c.want);
  }
}

TEST(Device, TargetPhasesByModeGridAndCapability) {
  const std::vector<Phase> all{PhaseL1, PhaseL2, PhaseL3};
  struct Case {
    std::int64_t connection;
    std::string grid;
    std::string mode;
    FeatureStatus threePhase;
    std::vector<Phase> want;
    // Stands last with a default so that rows can omit it. Empty means that the loaded phases are
    // not known, and then even a car that cannot use three phases is expected to count on all of
    // them.
    std::vector<Phase> loaded = {};
  };
  // The loaded phases matter just for "NL1L2L3" on "TN" with an unsupported status. With "NL1" the
  // mode decides, giving L1 although L1 and L2 were seen, and on "TT" the answer is all three
  // although L1 alone was seen.
  for (const auto& c : std::vector<Case>{
           {3, "TN", "NL1L2L3", FeatureStatusUnknown, all},
           {3, "TN", "NL1L2L3", FeatureStatusSupported, all, all},
           // A car that cannot charge on three phases draws on the phases it was seen loading.
           {3, "TN", "NL1L2L3", FeatureStatusUnsupported, {PhaseL1}, {PhaseL1}},
           {3, "TN", "NL1L2L3", FeatureStatusUnsupported, {PhaseL1, PhaseL2}, {PhaseL1, PhaseL2}},
           {3, "TN", "NL1L2L3", FeatureStatusUnsupported, {PhaseL2}, {PhaseL2}},
           {3, "TN", "NL1L2L3", FeatureStatusUnsupported, all},
           {3, "TN", "NL1", FeatureStatusUnsupported, {PhaseL1}, {PhaseL1, PhaseL2}},
           {3, "TT", "NL1L2L3", FeatureStatusUnsupported, all, {PhaseL1}},
           {3, "IT", "L1L2L3", FeatureStatusUnsupported, all},
           {3, "TN", "NL2", FeatureStatusUnknown, {PhaseL2}},
           {3, "TN", "NL3", FeatureStatusUnsupported, {PhaseL3}},
           {3, "IT", "L3L1", FeatureStatusUnknown, {PhaseL1, PhaseL3}},
           {3, "TT", "L2L3", FeatureStatusUnknown, {PhaseL2, PhaseL3}},
           // A charger on one phase, or one that does not say, loads every phase.
           {1, "TN", "NL2", FeatureStatusUnknown, all},
           {0, "TN", "NL1", FeatureStatusUnknown, all},
           {3, "TN", "", FeatureStatusUnknown, all},
           {3, "TN", "NL4", FeatureStatusUnknown, all},
           {3, "", "NL1", FeatureStatusUnknown, all},
           {3, "XX", "NL1", FeatureStatusUnknown, all},
       }) {
    SCOPED_TRACE(std::to_string(c.connection) + " " + c.grid + " " + c.mode + " " + c.threePhase +
                 " loaded " + std::to_string(c.loaded.size()));
    Device d{.PhaseMode = PhaseMode(c.mode),
             .Supports3PhaseCharging = c.threePhase,
             .LoadedPhases = c.loaded,
             .ConnectionPhases = c.connection,
             .ConnectionEarthing = GridType(c.grid)};
    // The same mode is passed in and stored in the record, so both calls have to agree.
    EXPECT_EQ(d.TargetPhases(PhaseMode(c.mode)), c.want);
    EXPECT_EQ(d.ReservedPhases(), c.want);
  }
}

TEST(Device, ConsumedCurrentCountsTheOfferWhileBarelyDrawing) {
  Device d{.Active = true,
           .CurrentLimit = 16,
           .PhaseMode = PhaseModeNL2,
           .ConnectionPhases = 3,
           .ConnectionEarthing = GridTypeTN};
  // "NL2" uses L2 alone. The largest current, 0.19 A, is below 0.2 A, so the offered 16 A counts
  // as consumed.
  d.Currents = {{PhaseL1, 0.1}, {PhaseL2, 0.19}, {PhaseL3, 0}};
  EXPECT_EQ(d.ConsumedCurrent(), (Currents{{PhaseL2, 16}}));
  EXPECT_EQ(d.ReservedCurrent(), (Currents{{PhaseL2, 16}}));
  // The threshold itself already counts as drawing, so the measured 0.2 A replaces the offer.
  d.Currents[PhaseL2] = 0.2;
  EXPECT_EQ(d.ConsumedCurrent(), (Currents{{PhaseL2, 0.2}}));

  // A two-phase car in "NL1L2L3" on "TN": its largest current stands on both of its phases.
  d.PhaseMode = PhaseModeNL1L2L3;
  d.Supports3PhaseCharging = FeatureStatusUnsupported;
  d.LoadedPhases = {PhaseL1, PhaseL2};
  // The 0.3 A on L3 is dropped because L3 is not among the loaded phases, and L2 is raised from
  // 15.8 to 16, the largest of the three.
  d.Currents = {{PhaseL1, 16}, {PhaseL2, 15.8}, {PhaseL3, 0.3}};
  EXPECT_EQ(d.ConsumedCurrent(), (Currents{{PhaseL1, 16}, {PhaseL2, 16}}));

  // One-phase connection: the largest current stands on all three phases.
  d.ConnectionPhases = 1;
  d.Currents = {{PhaseL1, 9.5}, {PhaseL2, 0}, {PhaseL3, 0}};
  EXPECT_EQ(d.ConsumedCurrent(), (Currents{{PhaseL1, 9.5}, {PhaseL2, 9.5}, {PhaseL3, 9.5}}));

  // The currents and the limit are still filled in, so the empty results come from the inactive
  // state alone.
  d.Active = false;
  EXPECT_TRUE(d.ConsumedCurrent().empty());
  EXPECT_TRUE(d.ReservedCurrent().empty());
}

TEST(Device, SupportsPhaseBalancing) {
  struct Case {
    bool adjustable;
    std::size_t modes;
    std::int64_t connection;
    bool want;
  };
  // The first row meets all three conditions, and each later row breaks exactly one of them.
  for (const auto& c : std::vector<Case>{
           {true, 2, 3, true}, {false, 2, 3, false}, {true, 1, 3, false}, {true, 4, 1, false}}) {
    // The modes are copies of "NL1" and the grid is "IT": how many modes there are decides, not
    // which ones or on what grid.
    Device d{.SupportsAdjustingPhaseMode = c.adjustable,
             .SupportedPhaseModes = std::vector<PhaseMode>(c.modes, PhaseModeNL1),
             .ConnectionPhases = c.connection,
             .ConnectionEarthing = GridTypeIT};
    EXPECT_EQ(d.SupportsPhaseBalancing(), c.want);
  }
}

// Checks the start, a middle part and the end of the JSON text, which ties down the field order
// there. It also shows that unset values are written rather than left out: a zero time as year 1,
// an empty map as {} and an empty grid as "".
TEST(Device, DebugForm) {
  Device d{.ID = 7, .Currents = {{PhaseL1, 1}}, .PhaseMode = PhaseModeNL1};
  auto text = base::json::Write(d);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::StartsWith(R"({"id":7,"last_balance_at":"0001-01-01T00:00:00Z")"));
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("currents":{"L1":1},"currents_at":{})"));
  EXPECT_THAT(*text, ::testing::EndsWith(R"("connection_phases":0,"connection_earthing":""})"));
}

}  // namespace
}  // namespace loadwarden::charger
