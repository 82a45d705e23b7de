/*
 * Reads a detection that may be absent: without one, charging counts as not steady, both features
 * as unknown and no phase as loaded, so callers need no check of their own.
 */
#include "internal/charger/capability.h"

namespace loadwarden::charger {

bool IsChargingStable(const std::optional<CapabilityDetection>& d) {
  return d && d->stableCharging;
}

FeatureStatus Supports3PhaseCharging(const std::optional<CapabilityDetection>& d) {
  return d ? d->supports3PhaseCharging : FeatureStatusUnknown;
}

FeatureStatus Supports32AmperesCharging(const std::optional<CapabilityDetection>& d) {
  return d ? d->supports32AmperesCharging : FeatureStatusUnknown;
}

std::vector<Phase> LoadedPhases(const std::optional<CapabilityDetection>& d) {
  return d ? d->loadedPhases : std::vector<Phase>{};
}

std::optional<CapabilityDetection> CapabilityDetections::ForDevice(std::int64_t deviceID) const {
  for (const auto& d : *this)
    if (d.deviceID == deviceID) return d;
  return std::nullopt;
}

}  // namespace loadwarden::charger
