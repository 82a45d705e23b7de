/*
 * Learns per charger and session whether the car charges steadily, loads all three phases and
 * draws more than 16 A, and asks for fresh readings while more can be learnt. Detect looks the
 * charger up; under the write lock, observe adds its readings as a point to that charger's
 * time-ordered series, takeSample cuts a recent run of charging points from it, and the strategies
 * write their findings into the charger's detection. A new session start or a reading without
 * currents wipes series and findings. The watcher reads copies of the findings to choose which
 * chargers to refresh.
 */
#include "internal/balanceguard/detector.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "internal/charger/phase.h"

namespace loadwarden::balanceguard {

namespace {

using namespace std::chrono_literals;
using charger::CapabilityDetection;
using charger::FeatureStatusSupported;
using charger::FeatureStatusUnknown;
using charger::FeatureStatusUnsupported;

constexpr base::Duration kSeriesSpan = 1h;
// A sample needs both: 90 s between its oldest and newest point, and three points.
constexpr base::Duration kSampleSpan = 90s;
constexpr std::size_t kSamplePoints = 3;
constexpr double kStableSpread = 0.5;    // A
constexpr double kLoadedPhase = 6;       // A, strictly above
constexpr std::int64_t kOffered32 = 18;  // A
constexpr double kDrawn32 = 16.8;        // A
constexpr base::Duration kStaleCurrent = 30s;

const std::string kCharging = "charging";

struct point {
  base::Time time;
  base::Time sessionStart;
  std::int64_t offeredCurrent = 0;
  charger::PhaseMode phaseMode;
  double l1 = 0, l2 = 0, l3 = 0;
  bool isCharging = false;

  // Index i here is paired with entry i of charger::AllPhases() in detect3PhaseCharging, so the
  // two orders must agree.
  std::array<double, 3> currents() const { return {l1, l2, l3}; }
};

using series = std::vector<point>;

struct observation {
  std::int64_t deviceID = 0;
  balanceguard::series series;
};

using sample = std::vector<point>;  // newest first
using strategy = std::function<void(CapabilityDetection&, const sample&)>;

// Keeps deviceID, so the entry stays in the list and detectionOf still finds it.
void reset(CapabilityDetection& d) {
  d.sessionStartedAt = {};
  d.supports3PhaseCharging = FeatureStatusUnknown;
  d.loadedPhases.clear();
  d.supports32AmperesCharging = FeatureStatusUnknown;
  d.stableCharging = false;
}

// Has to run before the other two strategies, which read the stableCharging it sets. Steadiness is
// judged again at each observation and can come and go, while a status the others have decided
// stays until reset.
void detectStableCharging(CapabilityDetection& d, const sample& s) {
  if (s.size() < kSamplePoints) {
    d.stableCharging = false;
    return;
  }
  bool stable = true;
  for (std::size_t phase = 0; phase < 3; ++phase) {
    auto [lo, hi] = std::ranges::minmax(
        s | std::views::transform([&](const point& p) { return p.currents()[phase]; }));
    // One phase is enough to fail: 10.0, 10.5 and 10.2 A spread by 0.5 A and are unsteady, 10.0 to
    // 10.2 A is steady.
    if (hi - lo >= kStableSpread) stable = false;
  }
  d.stableCharging = stable;
}

void detect3PhaseCharging(CapabilityDetection& d, const sample& s) {
  if (s.size() < kSamplePoints || !d.stableCharging ||
      d.supports3PhaseCharging != FeatureStatusUnknown)
    return;
  if (!std::ranges::all_of(s,
                           [](const point& p) { return p.phaseMode == charger::PhaseModeNL1L2L3; }))
    return;
  auto loaded = [](const point& p) {
    return std::ranges::count_if(p.currents(), [](double c) { return c > kLoadedPhase; });
  };
  const auto count = loaded(s.front());
  if (!std::ranges::all_of(s, [&](const point& p) { return loaded(p) == count; })) return;
  // Nothing above 6 A is no evidence either way, so a car at exactly 6 A on each phase stays
  // unknown.
  if (count == 0) return;
  d.supports3PhaseCharging = count == 3 ? FeatureStatusSupported : FeatureStatusUnsupported;
  // The guards count the car on these phases; a phase loaded at any point of the sample counts.
  d.loadedPhases.clear();
  // Equal counts need not mean the same phases: 6.2/5.9/0 A and then 5.9/6.2/0 A count one loaded
  // phase each, yet L1 and L2 are both kept.
  for (std::size_t i = 0; i < charger::AllPhases().size(); ++i)
    if (std::ranges::any_of(s, [&](const point& p) { return p.currents()[i] > kLoadedPhase; }))
      d.loadedPhases.push_back(charger::AllPhases()[i]);
}

void detect32AmperesCharging(CapabilityDetection& d, const sample& s) {
  if (s.size() < kSamplePoints || !d.stableCharging ||
      d.supports32AmperesCharging != FeatureStatusUnknown)
    return;
  // Below an offer of 18 A a low draw says nothing about the car, so a single such point leaves
  // the status unknown.
  if (!std::ranges::all_of(s, [](const point& p) { return p.offeredCurrent >= kOffered32; }))
    return;
  double largest = 0;
  for (const point& p : s) largest = std::max(largest, std::ranges::max(p.currents()));
  d.supports32AmperesCharging =
      largest >= kDrawn32 ? FeatureStatusSupported : FeatureStatusUnsupported;
}

// Drops the points takeSample can no longer reach: it reads back from the newest point at most to
// the newest three and the first point at least kSampleSpan older than the newest, so anything
// older is never read again, and a charger reporting every 2 s held an hour of points (about
// 0.4 MB a charger) for nothing. Until a point is that old every point may still be needed.
void dropUnreachable(series& s) {
  if (s.size() <= kSamplePoints) return;
  const base::Time newest = s.back().time;
  const auto old = std::ranges::find_if(
      s.rbegin(), s.rend(), [&](const point& p) { return newest.Sub(p.time) >= kSampleSpan; });
  if (old == s.rend()) return;
  // old.base() lies one past the found point, so std::prev leads back to it. The min keeps three
  // points when reports are sparse: at 0, 200, 400 and 600 s the point at 400 is old enough, but
  // the cut falls at 200.
  const auto keep =
      std::min(std::prev(old.base()), s.end() - static_cast<std::ptrdiff_t>(kSamplePoints));
  s.erase(s.begin(), keep);
}

// The newest run of charging points that holds at least three points and spans at least 90 s.
sample takeSample(const series& s) {
  if (s.size() < kSamplePoints || s.back().time.Sub(s.front().time) < kSampleSpan) return {};
  sample out;
  const base::Time newest = s.back().time;
  // A point that is not charging ends the walk, so a sample never bridges a pause.
  for (auto it = s.rbegin(); it != s.rend() && it->isCharging; ++it) {
    out.push_back(*it);
    // Reports 30 s apart need a fourth point to span 90 s; reports 200 s apart pass 90 s at the
    // second point and go on to a third.
    if (out.size() >= kSamplePoints && newest.Sub(it->time) >= kSampleSpan) return out;
  }
  return {};
}

class detector final : public charger::Detector {
 public:
  detector(std::shared_ptr<const devicemanager::Store> store, const base::Clock& clock)
      : store_(std::move(store)),
        clock_(clock),
        strategies_{detectStableCharging, detect3PhaseCharging, detect32AmperesCharging} {}

  charger::CapabilityDetections CapabilityDetections() const override {
    std::shared_lock lock(lock_);
    return detections_;
  }

  void Detect(std::int64_t deviceID) override {
    for (const auto& c : store_->GetLoadBalancingCapableCarChargers()) {
      if (!c->MatchesID(deviceID)) continue;
      // Held over the whole observation, so readers never copy a half-updated detection.
      std::unique_lock lock(lock_);
      observe(*c);
      return;
    }
  }

 private:
  void observe(const devicemanager::LoadBalancingCapableCarCharger& c) {
    const std::int64_t id = c.ID();
    const auto currents = c.PhasesCurrent();
    // Existing entries are emptied, not removed, and a charger that never had currents gets none.
    if (currents.empty()) {
      if (auto* d = detectionOf(id)) reset(*d);
      if (auto* o = observationOf(id)) o->series.clear();
      return;
    }
    // A phase missing from the report counts as 0 A, so as not loaded.
    auto at = [&](const char* phase) {
      auto it = currents.find(phase);
      return it == currents.end() ? 0.0 : it->second;
    };
    const base::Time now = clock_.Now();
    point p{.time = now,
            .sessionStart = c.SessionStartedAt(),
            .offeredCurrent = c.OfferedCurrent(),
            .phaseMode = c.PhaseMode(),
            .l1 = at("i1"),
            .l2 = at("i2"),
            .l3 = at("i3"),
            .isCharging = c.State().State == kCharging};

    observation* o = observationOf(id);
    if (o && !o->series.empty() && o->series.back().sessionStart != p.sessionStart) {
      // The car was replugged: what was learnt belongs to the previous session.
      if (auto* d = detectionOf(id)) reset(*d);
      o->series.clear();
    }
    if (!o) o = &observations_.emplace_back(observation{.deviceID = id, .series = {}});
    // Inserted by time instead of appended: takeSample and dropUnreachable need ascending times,
    // also when the clock has been set back.
    auto pos = std::ranges::upper_bound(o->series, p.time, std::less<>{}, &point::time);
    o->series.insert(pos, std::move(p));
    std::erase_if(o->series, [&](const point& q) { return now.Sub(q.time) >= kSeriesSpan; });
    dropUnreachable(o->series);
    if (o->series.empty()) return;
    process(*o);
  }

  void process(const observation& o) {
    const base::Time session = o.series.back().sessionStart;
    CapabilityDetection* d = detectionOf(o.deviceID);
    if (!d) {
      d = &detections_.emplace_back(
          CapabilityDetection{.deviceID = o.deviceID, .sessionStartedAt = session});
    } else if (d->sessionStartedAt != session) {
      // Also reached after a reset in observe, which zeroed sessionStartedAt; this puts the
      // session back.
      reset(*d);
      d->sessionStartedAt = session;
    }
    const sample s = takeSample(o.series);
    // An empty sample is passed on too: it turns stableCharging off and leaves decided statuses
    // alone.
    for (const auto& strategy : strategies_) strategy(*d, s);
  }

  // The pointer leads into a vector: use it only under lock_ and before the next emplace_back.
  CapabilityDetection* detectionOf(std::int64_t id) {
    auto it = std::ranges::find(detections_, id, &CapabilityDetection::deviceID);
    return it == detections_.end() ? nullptr : &*it;
  }
  observation* observationOf(std::int64_t id) {
    auto it = std::ranges::find(observations_, id, &observation::deviceID);
    return it == observations_.end() ? nullptr : &*it;
  }

  const std::shared_ptr<const devicemanager::Store> store_;
  const base::Clock& clock_;
  const std::vector<strategy> strategies_;
  mutable std::shared_mutex lock_;
  std::vector<observation> observations_;     // one per charger ever observed
  charger::CapabilityDetections detections_;  // one per charger ever observed with currents
};

// Nothing more can be learnt from fresh currents in the charger's present mode and offer.
bool isFinished(const std::optional<CapabilityDetection>& d,
                const devicemanager::LoadBalancingCapableCarCharger& c) {
  if (!d || !d->stableCharging) return false;
  // Three phases can be learnt only in NL1L2L3, and 32 A only from an offer of 18 A up. An unknown
  // status that cannot be settled now does not keep the refreshes going.
  if (d->supports3PhaseCharging == FeatureStatusUnknown &&
      c.PhaseMode() == charger::PhaseModeNL1L2L3)
    return false;
  if (d->supports32AmperesCharging == FeatureStatusUnknown && c.OfferedCurrent() >= kOffered32)
    return false;
  return true;
}

class watcher final : public Watcher {
 public:
  watcher(std::shared_ptr<const charger::Detector> detector,
          std::shared_ptr<const devicemanager::Store> store,
          std::shared_ptr<devicemanager::Watcher> deviceWatcher, const base::Clock& clock)
      : detector_(std::move(detector)),
        store_(std::move(store)),
        deviceWatcher_(std::move(deviceWatcher)),
        clock_(clock) {}

  base::Result<void> Watch() override {
    for (const auto& c : store_->GetLoadBalancingCapableCarChargers()) {
      const auto detection = detector_->CapabilityDetections().ForDevice(c->ID());
      if (c->State().State != kCharging || !hasStaleCurrent(*c) || isFinished(detection, *c))
        continue;
      if (auto r = deviceWatcher_->RefreshAmperageMeasurements(*c); !r) {
        // The service is stopping: the other chargers would not be asked either.
        if (devicemanager::IsStopped(r.error())) return {};
        base::log::Error("balance guard watcher: failed to refresh current",
                         {{"error", r.error().Text()}});
      }
    }
    return {};
  }

 private:
  // One phase older than 30 s is enough. A charger without any phase currents is never stale, so
  // the watcher does not ask for its first ones.
  bool hasStaleCurrent(const devicemanager::LoadBalancingCapableCarCharger& c) const {
    const base::Time now = clock_.Now();
    for (const auto& [phase, value] : c.PhasesCurrent())
      if (now.Sub(c.CurrentAt(phase)) > kStaleCurrent) return true;
    return false;
  }

  const std::shared_ptr<const charger::Detector> detector_;
  const std::shared_ptr<const devicemanager::Store> store_;
  const std::shared_ptr<devicemanager::Watcher> deviceWatcher_;
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<charger::Detector> NewDetector(std::shared_ptr<const devicemanager::Store> store,
                                               const base::Clock& clock) {
  return std::make_shared<detector>(std::move(store), clock);
}

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<const charger::Detector> detector,
                                    std::shared_ptr<const devicemanager::Store> store,
                                    std::shared_ptr<devicemanager::Watcher> deviceWatcher,
                                    const base::Clock& clock) {
  return std::make_shared<watcher>(std::move(detector), std::move(store), std::move(deviceWatcher),
                                   clock);
}

}  // namespace loadwarden::balanceguard
