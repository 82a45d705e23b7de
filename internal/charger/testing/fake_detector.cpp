/*
 * Returns copies taken under the mutex, so a result stays fixed while other threads call in;
 * Detect only appends the id, repeats included, and leaves the set detections alone.
 */
#include "internal/charger/testing/fake_detector.h"

#include <utility>

namespace loadwarden::charger::testing {

void FakeDetector::SetDetections(charger::CapabilityDetections detections) {
  std::lock_guard lock(mu_);
  detections_ = std::move(detections);
}

std::vector<std::int64_t> FakeDetector::Detected() const {
  std::lock_guard lock(mu_);
  return detected_;
}

charger::CapabilityDetections FakeDetector::CapabilityDetections() const {
  std::lock_guard lock(mu_);
  return detections_;
}

void FakeDetector::Detect(std::int64_t deviceID) {
  std::lock_guard lock(mu_);
  detected_.push_back(deviceID);
}

}  // namespace loadwarden::charger::testing
