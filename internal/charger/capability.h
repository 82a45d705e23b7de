#pragma once
// What the capability detector has learnt of a charger in its present charging session, as the
// power guards read it: whether the car draws current on three phases (and on which phases it
// does draw), whether it draws more than
// 16 A, and whether its charging is steady. The detector (internal/balanceguard) produces the
// detections; the charger snapshot copies them every cycle.
//
//   auto detections = detector.CapabilityDetections();        // independent copies
//   auto d = detections.ForDevice(charger.ID());               // none before the first currents
//   if (Supports32AmperesCharging(d) == FeatureStatusUnsupported) ...
//
// Detections are plain values. A Detector is shared by both guards, the watcher and the
// device-current handler, so implementations must be safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "internal/charger/phase.h"

namespace loadwarden::charger {

using FeatureStatus = std::string;
inline const FeatureStatus FeatureStatusUnknown = "unknown";
inline const FeatureStatus FeatureStatusSupported = "supported";
inline const FeatureStatus FeatureStatusUnsupported = "unsupported";

struct CapabilityDetection {
  std::int64_t deviceID = 0;
  base::Time sessionStartedAt{};  // the charging session the findings belong to
  // More than 6 A on all three phases in "NL1L2L3".
  FeatureStatus supports3PhaseCharging = FeatureStatusUnknown;
  // At least 16.8 A on a phase while offered 18 A or more.
  FeatureStatus supports32AmperesCharging = FeatureStatusUnknown;
  bool stableCharging = false;  // the latest sample's phase currents were steady
  // The phases the car drew more than 6 A on when the three-phase status was decided, in the
  // order L1, L2, L3: all three when supported, one or two when not; empty while unknown.
  std::vector<Phase> loadedPhases{};

  friend bool operator==(const CapabilityDetection&, const CapabilityDetection&) = default;
};

// Accessors that take an absent detection as nothing learnt yet.
bool IsChargingStable(const std::optional<CapabilityDetection>& d);
FeatureStatus Supports3PhaseCharging(const std::optional<CapabilityDetection>& d);
FeatureStatus Supports32AmperesCharging(const std::optional<CapabilityDetection>& d);
std::vector<Phase> LoadedPhases(const std::optional<CapabilityDetection>& d);

class CapabilityDetections : public std::vector<CapabilityDetection> {
 public:
  using std::vector<CapabilityDetection>::vector;
  // A copy of the first detection of the device; none when there is none.
  std::optional<CapabilityDetection> ForDevice(std::int64_t deviceID) const;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // Independent copies of every detection.
  virtual charger::CapabilityDetections CapabilityDetections() const = 0;
  // Learns from the present readings of the charger with this device id; an unknown id does
  // nothing. Never fails.
  virtual void Detect(std::int64_t deviceID) = 0;
};

}  // namespace loadwarden::charger
