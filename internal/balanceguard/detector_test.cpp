/*
 * Checks what the detector learns from timed reports and when the watcher asks for new ones. The
 * detector's sequences run through a fixture with one real charger in a fake store: each report
 * sets the fake clock, writes the readings into the charger and calls Detect, and the test then
 * reads the detection. The watcher tests use a fake detector with ready-made findings and a fake
 * device watcher that records which chargers were asked. The last test mixes reports, detection
 * reads and watcher passes on several threads. Ages and spans come from fake clocks, so no test
 * waits for real time.
 */
#include "internal/balanceguard/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "internal/charger/phase.h"
#include "internal/charger/testing/fake_detector.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"

namespace loadwarden::balanceguard {
namespace {

using namespace std::chrono_literals;
using charger::CapabilityDetection;
using charger::FeatureStatus;
using charger::FeatureStatusSupported;
using charger::FeatureStatusUnknown;
using charger::FeatureStatusUnsupported;
namespace dm = devicemanager;
namespace dmt = devicemanager::testing;

const base::Time kStart = base::Time::Unix(1'700'000'000);

// The defaults make {45, 10, 10, 10} a car charging in three-phase mode from a 16 A offer, in the
// session that began at kStart.
struct Report {
  int at;  // seconds after kStart
  double l1, l2, l3;
  bool charging = true;
  std::int64_t offered = 16;
  std::string mode = "NL1L2L3";
  int session = 0;  // minutes after kStart of the session start
};

// A real charger in a fake store, fed reports on a fake clock.
class DetectorFixture {
 public:
  DetectorFixture()
      : clock_(std::make_shared<base::FakeClock>(kStart)),
        store_(std::make_shared<dmt::FakeStore>()),
        charger_(dmt::NewTestLoadBalancingCapableCarCharger(7, *clock_)),
        detector_(NewDetector(store_, *clock_)) {
    // Detect finds chargers only through the store, so this comes before the first Feed.
    store_->SetDevices({charger_});
  }

  void Feed(const Report& r) {
    const base::Time t = kStart.Add(std::chrono::seconds(r.at));
    // Set before Detect, because the detector stamps its point with the clock's time and not with
    // the times recorded in the charger. The gaps between reports thus become the span of a
    // sample.
    clock_->Set(t);
    charger_->recordState(dm::NewStateValue(r.charging ? "charging" : "ready_to_charge"), t);
    charger_->recordOfferedCurrent(r.offered, t);
    charger_->recordPhaseMode(charger::PhaseMode(r.mode), t);
    charger_->recordSessionStartedAt(kStart.Add(std::chrono::minutes(r.session)), t);
    charger_->recordCurrent(r.l1, t, 24h, "i1");
    charger_->recordCurrent(r.l2, t, 24h, "i2");
    charger_->recordCurrent(r.l3, t, 24h, "i3");
    detector_->Detect(7);
  }

  // Empty until a report with currents has been fed; then a copy, so a later Feed needs a new
  // call.
  std::optional<CapabilityDetection> Detection() const {
    return detector_->CapabilityDetections().ForDevice(7);
  }

  // Stays first: members are built in this order, and charger_ and detector_ are made from
  // *clock_. The detector also keeps a reference to it, so it has to be released last.
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<dmt::FakeStore> store_;
  std::shared_ptr<dm::LoadBalancingCapableCarCharger> charger_;
  std::shared_ptr<charger::Detector> detector_;
};

TEST(Detector, DetectionSequences) {
  struct Case {
    std::string name;
    std::vector<Report> reports;
    bool stable;
    FeatureStatus threePhase;
    // Cases at the default offer leave this out: 16 A is below the 18 A that the 32 A detection
    // needs.
    FeatureStatus amps32 = FeatureStatusUnknown;
  };
  // Each case is judged after its last report, with times set at the limits of takeSample. Points
  // 30 s apart span 60 s with three and 90 s with four, so only the fourth gives a sample. After a
  // pause at 90 s the run starts over at 135 s and is complete at 225 s. In the run with a weak
  // start, the sample at 135 s goes back only to 45 s and leaves the 4 A point out.
  const std::vector<Case> cases{
      {"45 s apart, spread 0.2 A",
       {{0, 10.0, 10.0, 10.0}, {45, 10.1, 10.1, 10.1}, {90, 10.2, 10.2, 10.2}},
       true,
       FeatureStatusSupported},
      {"two loaded phases",
       {{0, 10, 10, 0.4}, {45, 10, 10, 0.4}, {90, 10, 10, 0.4}},
       true,
       FeatureStatusUnsupported},
      {"30 s apart: three points span only 60 s",
       {{0, 10, 10, 10}, {30, 10, 10, 10}, {60, 10, 10, 10}},
       false,
       FeatureStatusUnknown},
      {"30 s apart: the fourth point reaches 90 s",
       {{0, 10, 10, 10}, {30, 10, 10, 10}, {60, 10, 10, 10}, {90, 10, 10, 10}},
       true,
       FeatureStatusSupported},
      {"200 s apart: the three newest points, however old",
       {{0, 10, 10, 10}, {200, 10, 10, 10}, {400, 10, 10, 10}},
       true,
       FeatureStatusSupported},
      {"a steady run after a start that was not",
       {{0, 4, 4, 4}, {45, 10, 10, 10}, {90, 10, 10, 10}, {135, 10, 10, 10}, {180, 10, 10, 10}},
       true,
       FeatureStatusSupported},
      {"spread of exactly 0.5 A is unstable",
       {{0, 10.0, 10, 10}, {45, 10.5, 10, 10}, {90, 10.2, 10, 10}},
       false,
       FeatureStatusUnknown},
      {"6.00 A is not loaded",
       {{0, 6, 6, 6}, {45, 6, 6, 6}, {90, 6, 6, 6}},
       true,
       FeatureStatusUnknown},
      {"6.01 A is loaded",
       {{0, 6.01, 6.01, 6.01}, {45, 6.01, 6.01, 6.01}, {90, 6.01, 6.01, 6.01}},
       true,
       FeatureStatusSupported},
      {"6.01 A on one phase only",
       {{0, 6.01, 6, 6}, {45, 6.01, 6, 6}, {90, 6.01, 6, 6}},
       true,
       FeatureStatusUnsupported},
      {"loaded phases differ between points",
       {{0, 10, 10, 10},
        {45, 10, 10, 10},
        {90, 10, 10, 10.2, true, 16, "NL1L2L3"},
        {95, 10, 10, 5.8}},
       false,  // 10 -> 5.8 on L3 is no steady charge
       FeatureStatusSupported},
      {"three-phase detection needs NL1L2L3 at every point",
       {{0, 10, 10, 10, true, 16, "NL1"}, {45, 10, 10, 10}, {90, 10, 10, 10}},
       true,
       FeatureStatusUnknown},
      {"offered 16 A: no 32 A detection",
       {{0, 17, 17, 17, true, 16}, {45, 17, 17, 17, true, 16}, {90, 17, 17, 17, true, 16}},
       true,
       FeatureStatusSupported,
       FeatureStatusUnknown},
      {"offered 18 A, 16.8 A drawn",
       {{0, 16.8, 0, 0, true, 18, "NL1"},
        {45, 16.8, 0, 0, true, 18, "NL1"},
        {90, 16.8, 0, 0, true, 18, "NL1"}},
       true,
       FeatureStatusUnknown,
       FeatureStatusSupported},
      {"offered 32 A, 16.79 A drawn",
       {{0, 16.79, 0, 0, true, 32, "NL1"},
        {45, 16.79, 0, 0, true, 32, "NL1"},
        {90, 16.79, 0, 0, true, 32, "NL1"}},
       true,
       FeatureStatusUnknown,
       FeatureStatusUnsupported},
      {"offered 18 A at only some points",
       {{0, 16.8, 0, 0, true, 16, "NL1"},
        {45, 16.8, 0, 0, true, 18, "NL1"},
        {90, 16.8, 0, 0, true, 18, "NL1"}},
       true,
       FeatureStatusUnknown,
       FeatureStatusUnknown},
      {"a newer point that is not charging empties the sample",
       {{0, 10, 10, 10}, {45, 10, 10, 10}, {90, 10, 10, 10, false}},
       false,
       FeatureStatusUnknown},
      {"two charging points after a pause are not enough",
       {{0, 10, 10, 10},
        {45, 10, 10, 10},
        {90, 10, 10, 10, false},
        {135, 10, 10, 10},
        {180, 10, 10, 10}},
       false,
       FeatureStatusUnknown},
      {"three charging points spanning 90 s after a pause",
       {{0, 10, 10, 10},
        {45, 10, 10, 10},
        {90, 0, 0, 0, false},
        {135, 10, 10, 10},
        {180, 10, 10, 10},
        {225, 10, 10, 10}},
       true,
       FeatureStatusSupported},
      {"a decided status stays when charging turns unsteady",
       {{0, 10, 10, 10}, {45, 10, 10, 10}, {90, 10, 10, 10}, {135, 16, 10, 10}},
       false,
       FeatureStatusSupported},
      {"a replugged car starts from unknown",
       {{0, 10, 10, 10},
        {45, 10, 10, 10},
        {90, 10, 10, 10},
        {135, 10, 10, 10, true, 16, "NL1L2L3", 2}},
       false,
       FeatureStatusUnknown},
      {"a point 59m59s old still counts",
       {{0, 10, 10, 10}, {1800, 10, 10, 10}, {3599, 10, 10, 10}},
       true,
       FeatureStatusSupported},
      {"a point exactly one hour old is dropped",
       {{0, 10, 10, 10}, {1800, 10, 10, 10}, {3600, 10, 10, 10}},
       false,
       FeatureStatusUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorFixture f;
    for (const auto& r : c.reports) f.Feed(r);
    auto d = f.Detection();
    // Holds also for cases that learn nothing: the first report with currents creates the
    // detection, its statuses unknown.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->deviceID, 7);
    EXPECT_EQ(d->stableCharging, c.stable);
    EXPECT_EQ(d->supports3PhaseCharging, c.threePhase);
    EXPECT_EQ(d->supports32AmperesCharging, c.amps32);
    // For the replugged car this is two minutes after kStart: the detection moves to the new
    // session before anything is learnt in it.
    EXPECT_EQ(d->sessionStartedAt, kStart.Add(std::chrono::minutes(c.reports.back().session)));
  }
}

// The guards count the car on the phases it loaded, so the detection keeps them.
TEST(Detector, KeepsThePhasesTheCarLoaded) {
  using charger::Phase;
  using charger::PhaseL1;
  using charger::PhaseL2;
  using charger::PhaseL3;
  struct Case {
    std::string name;
    double l1, l2, l3;
    std::vector<Phase> loaded;
  };
  // Loaded means above 6 A, so 16, 16 and 0.3 A give L1 and L2. The car on L2 alone shows that the
  // phase itself is kept and not just a count; 5 A on each phase is steady but leaves the list
  // empty.
  const std::vector<Case> cases{
      {"three phases", 10, 10, 10, {PhaseL1, PhaseL2, PhaseL3}},
      {"a two-phase car", 16, 16, 0.3, {PhaseL1, PhaseL2}},
      {"a one-phase car", 16, 0.2, 0.3, {PhaseL1}},
      {"one phase other than L1", 0.2, 16, 0.3, {PhaseL2}},
      {"nothing loaded", 5, 5, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorFixture f;
    // Three equal reports 45 s apart just make a sample: three points over exactly 90 s.
    for (int at : {0, 45, 90}) f.Feed({at, c.l1, c.l2, c.l3});
    EXPECT_EQ(f.Detection()->loadedPhases, c.loaded);
  }

  // A replugged car is a new car.
  DetectorFixture f;
  for (int at : {0, 45, 90}) f.Feed({at, 16, 16, 0});
  ASSERT_EQ(f.Detection()->loadedPhases.size(), 2u);
  // A single point is no sample, so nothing could refill the list after the reset cleared it.
  f.Feed({135, 16, 0, 0, true, 16, "NL1L2L3", 2});
  EXPECT_TRUE(f.Detection()->loadedPhases.empty());
}

// The second session starts at 120 s. Its points at 135 and 180 s span only 45 s, so nothing is
// steady until the one at 225 s completes 90 s. The status can go from supported to unsupported
// only because the replug put it back to unknown: a decided status is not judged again.
TEST(Detector, ReplugRestartsTheSeries) {
  DetectorFixture f;
  for (int at : {0, 45, 90}) f.Feed({at, 10, 10, 10});
  ASSERT_EQ(f.Detection()->supports3PhaseCharging, FeatureStatusSupported);
  // New session: the points of the old one must not make up a sample with the new ones.
  f.Feed({135, 10, 10, 0, true, 16, "NL1L2L3", 2});
  f.Feed({180, 10, 10, 0, true, 16, "NL1L2L3", 2});
  EXPECT_FALSE(f.Detection()->stableCharging);
  f.Feed({225, 10, 10, 0, true, 16, "NL1L2L3", 2});
  EXPECT_TRUE(f.Detection()->stableCharging);
  EXPECT_EQ(f.Detection()->supports3PhaseCharging, FeatureStatusUnsupported);
}

TEST(Detector, ReportWithoutCurrentsResets) {
  DetectorFixture f;
  EXPECT_FALSE(f.Detection().has_value());
  for (int at : {0, 45, 90}) f.Feed({at, 10, 10, 10});
  ASSERT_TRUE(f.Detection()->stableCharging);

  // The same charger, rebuilt by a refresh before any current report.
  auto fresh = dmt::NewTestLoadBalancingCapableCarCharger(7, *f.clock_);
  f.store_->SetDevices({fresh});
  f.detector_->Detect(7);
  // The entry itself survives with its id, while the session start goes back to zero until the
  // next report with currents.
  EXPECT_EQ(f.Detection(), (CapabilityDetection{.deviceID = 7,
                                                .sessionStartedAt = {},
                                                .supports3PhaseCharging = FeatureStatusUnknown,
                                                .supports32AmperesCharging = FeatureStatusUnknown,
                                                .stableCharging = false}));

  // The series was cleared: two new points are not a sample with the old ones.
  f.store_->SetDevices({f.charger_});
  f.Feed({135, 10, 10, 10});
  // Had the point at 90 s survived, 90, 135 and 180 s would be three steady points over 90 s and
  // the charge would count as stable.
  f.Feed({180, 10, 10, 10});
  EXPECT_FALSE(f.Detection()->stableCharging);
  EXPECT_EQ(f.Detection()->supports3PhaseCharging, FeatureStatusUnknown);
}

TEST(Detector, UnknownDeviceAndCopies) {
  DetectorFixture f;
  // An id the store does not hold ends Detect without creating an entry.
  f.detector_->Detect(99);
  EXPECT_TRUE(f.detector_->CapabilityDetections().empty());

  f.Feed({0, 10, 10, 10});
  auto copies = f.detector_->CapabilityDetections();
  copies.at(0).stableCharging = true;
  EXPECT_FALSE(f.Detection()->stableCharging);
}

// ---- watcher ----

class FakeDeviceWatcher final : public dm::Watcher {
 public:
  // The id is noted before the failure is decided, so Refreshed() lists failed attempts too.
  base::Result<void> RefreshAmperageMeasurements(dm::Meter& meter) override {
    std::lock_guard lock(mu_);
    refreshed_.push_back(meter.ID());
    if (failing_.contains(meter.ID())) return base::Fail("watcher: timed out");
    return {};
  }
  base::Result<void> RefreshControllerState(dm::Controller&) override { return {}; }
  base::Result<void> RefreshEnergyMeasurement(dm::Meter&) override { return {}; }
  base::Result<void> RefreshPowerMeasurement(dm::Meter&) override { return {}; }
  base::Result<void> Watch(std::stop_token) override { return {}; }

  // Takes no lock: name the failing ids before a pass runs on another thread.
  void Fail(std::int64_t id) { failing_.insert(id); }
  std::vector<std::int64_t> Refreshed() const {
    std::lock_guard lock(mu_);
    return refreshed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::int64_t> refreshed_;
  std::set<std::int64_t> failing_;
};

TEST(Watcher, RefreshesOnlyWhenThereIsSomethingToLearn) {
  const CapabilityDetection decided{.deviceID = 7,
                                    .sessionStartedAt = {},
                                    .supports3PhaseCharging = FeatureStatusUnsupported,
                                    .supports32AmperesCharging = FeatureStatusSupported,
                                    .stableCharging = true};
  // Still stable, so the charger's mode and offer alone decide: in NL1 at 16 A neither status can
  // be settled, in NL1L2L3 or at 18 A one can.
  CapabilityDetection unknown = decided;
  unknown.supports3PhaseCharging = FeatureStatusUnknown;
  unknown.supports32AmperesCharging = FeatureStatusUnknown;
  // Both statuses are decided here, so only the lost steadiness calls for a refresh.
  CapabilityDetection unstable = decided;
  unstable.stableCharging = false;

  struct Case {
    std::string name;
    std::string state;
    std::optional<base::Duration> age;  // of the phase readings; none: never reported
    std::string mode;
    std::int64_t offered;
    std::optional<CapabilityDetection> detection;
    bool refreshed;
  };
  // Readings of exactly 30 s are still fresh, those of 31 s are stale. With no phase current at
  // all nothing can be stale, so that charger is not asked although it is charging.
  for (const auto& c : std::vector<Case>{
           {"never reported currents", "charging", std::nullopt, "NL1L2L3", 16, std::nullopt,
            false},
           {"stale, nothing learnt yet", "charging", 31s, "NL1L2L3", 16, std::nullopt, true},
           {"exactly 30 s is not stale", "charging", 30s, "NL1L2L3", 16, std::nullopt, false},
           {"not charging", "ready_to_charge", 5min, "NL1L2L3", 16, std::nullopt, false},
           {"unstable", "charging", 31s, "NL1", 16, unstable, true},
           {"both decided", "charging", 1h, "NL1L2L3", 32, decided, false},
           {"NL1 at 16 A: nothing more to learn", "charging", 1h, "NL1", 16, unknown, false},
           {"NL1L2L3: three phases still unknown", "charging", 31s, "NL1L2L3", 16, unknown, true},
           {"offered 18 A: 32 A still unknown", "charging", 31s, "NL1", 18, unknown, true},
       }) {
    SCOPED_TRACE(c.name);
    // This clock stands still; a reading gets its age by being recorded that long before kStart.
    const base::FakeClock clock(kStart);
    auto store = std::make_shared<dmt::FakeStore>();
    auto c7 = dmt::NewTestLoadBalancingCapableCarCharger(7, clock);
    store->SetDevices({c7});
    c7->recordState(dm::NewStateValue(c.state), kStart);
    c7->recordPhaseMode(charger::PhaseMode(c.mode), kStart);
    c7->recordOfferedCurrent(c.offered, kStart);
    if (c.age) {
      c7->recordCurrent(10, kStart.Add(-*c.age), 24h, "i1");
      c7->recordCurrent(10, kStart, 24h, "i2");  // one stale phase is enough
    }
    auto detector = std::make_shared<charger::testing::FakeDetector>();
    if (c.detection) detector->SetDetections({*c.detection});
    auto deviceWatcher = std::make_shared<FakeDeviceWatcher>();

    EXPECT_TRUE(NewWatcher(detector, store, deviceWatcher, clock)->Watch());
    EXPECT_EQ(deviceWatcher->Refreshed(),
              c.refreshed ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{});
  }
}

// Charger 7 comes first and fails with an ordinary error, not the one that means the service is
// stopping, so charger 8 must still be asked in the same pass.
TEST(Watcher, FailedRefreshIsLoggedAndThePassGoesOn) {
  const base::FakeClock clock(kStart);
  // Nothing is handed this sink, yet it receives the watcher's log entry, so it has to exist
  // before the pass runs.
  base::log::CapturingSink sink;
  auto store = std::make_shared<dmt::FakeStore>();
  dm::Devices devices;
  for (std::int64_t id : {7, 8}) {
    auto c = dmt::NewTestLoadBalancingCapableCarCharger(id, clock);
    c->recordState(dm::NewStateValue("charging"), kStart);
    c->recordCurrent(10, kStart.Add(-1min), 24h, "i1");
    devices.push_back(c);
  }
  store->SetDevices(devices);
  auto deviceWatcher = std::make_shared<FakeDeviceWatcher>();
  deviceWatcher->Fail(7);

  // No detections are set, so neither charger counts as finished, and readings a minute old are
  // past the 30 s limit: both are due.
  EXPECT_TRUE(
      NewWatcher(std::make_shared<charger::testing::FakeDetector>(), store, deviceWatcher, clock)
          ->Watch());
  EXPECT_EQ(deviceWatcher->Refreshed(), (std::vector<std::int64_t>{7, 8}));
  auto entries = sink.Entries();
  // One entry only: the refresh of charger 8 succeeds and logs nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kError);
  EXPECT_EQ(entries[0].message, "balance guard watcher: failed to refresh current");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].key, "error");
  EXPECT_EQ(entries[0].fields[0].value, "watcher: timed out");
}

// ---- concurrency ----

TEST(DetectorConcurrency, DetectionsWhileReportsArrive) {
  // The clock never moves, so each point carries the same time, a series spans 0 s and takeSample
  // stays empty. That makes stableCharging false under any interleaving, which is what lets the
  // reading threads assert it while reports arrive.
  const base::FakeClock clock(kStart);
  auto store = std::make_shared<dmt::FakeStore>();
  dm::Devices devices;
  std::vector<std::shared_ptr<dm::LoadBalancingCapableCarCharger>> chargers;
  for (std::int64_t id : {7, 8}) {
    auto c = dmt::NewTestLoadBalancingCapableCarCharger(id, clock);
    c->recordState(dm::NewStateValue("charging"), kStart);
    c->recordPhaseMode(charger::PhaseModeNL1L2L3, kStart);
    devices.push_back(c);
    chargers.push_back(c);
  }
  store->SetDevices(devices);
  auto detector = NewDetector(store, clock);
  auto watcher = NewWatcher(detector, store, std::make_shared<FakeDeviceWatcher>(), clock);

  constexpr int kReports = 300;
  // Two reporting and two reading threads. The count must match the number of threads: one too
  // many and they would all wait forever.
  std::latch start(4);
  std::atomic<bool> done = false;
  std::vector<std::jthread> threads;
  // Reports and their detections, one thread per charger as the router would deliver them.
  for (const auto& c : chargers)
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      for (int i = 0; i < kReports; ++i) {
        // Cycles through 10.0, 10.1 and 10.2 A, a spread that would pass as steady; only the
        // missing time span prevents it.
        c->recordCurrent(10 + (i % 3) * 0.1, kStart, 24h, "i1");
        detector->Detect(c->ID());
      }
    });
  // Both guards and the watcher read meanwhile.
  std::atomic<int> reads = 0;
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!done) {
        for (const auto& d : detector->CapabilityDetections()) EXPECT_FALSE(d.stableCharging);
        (void)watcher->Watch();
        ++reads;
      }
    });
  // The order matters: the reporting threads end by themselves, and done then releases the
  // readers. Clearing the threads first would block, since a jthread joins on destruction and the
  // readers watch only done. The clear also ends the readers before reads, declared after threads,
  // is destroyed.
  threads[0].join();
  threads[1].join();
  done = true;
  threads.clear();

  auto detections = detector->CapabilityDetections();
  // One entry per charger, although both were created from different threads and observed 300
  // times each.
  ASSERT_EQ(detections.size(), 2u);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace loadwarden::balanceguard
