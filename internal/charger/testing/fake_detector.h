#pragma once
// A Detector for tests of its readers: it answers the detections it was given and records the
// device ids it was asked to learn from.
//
//   auto detector = std::make_shared<FakeDetector>();
//   detector->SetDetections({{.deviceID = 7, .stableCharging = true}});
//   Device d = NewDevice("balance_guard", *charger, logger, scheduler, *detector, false);
//
// Thread-safe: every operation runs under one mutex.
#include <cstdint>
#include <mutex>
#include <vector>

#include "internal/charger/capability.h"

namespace loadwarden::charger::testing {

class FakeDetector final : public Detector {
 public:
  void SetDetections(charger::CapabilityDetections detections);
  // The ids given to Detect, in order.
  std::vector<std::int64_t> Detected() const;

  charger::CapabilityDetections CapabilityDetections() const override;
  void Detect(std::int64_t deviceID) override;

 private:
  mutable std::mutex mu_;
  charger::CapabilityDetections detections_;
  std::vector<std::int64_t> detected_;
};

}  // namespace loadwarden::charger::testing
