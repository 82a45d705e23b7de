#pragma once
// The capability detector: learns, per charger and charging session, from the phase currents the
// charger reports, whether the car draws current on all three phases, whether it draws more than
// 16 A, and whether its charging is steady; and the amperage watcher, which asks a charging
// charger for fresh currents while its readings are stale and there is still something to learn.
//
//   auto detector = NewDetector(store, clock);
//   detector->Detect(event.DeviceID);                       // on every device current report
//   auto d = detector->CapabilityDetections().ForDevice(7);  // copies, read by both guards
//   auto watcher = NewWatcher(detector, store, deviceWatcher, clock);
//   watcher->Watch();                                        // every 10 s
//
// Findings live in memory only: after a restart every charger starts from "unknown". Times come
// from the clock each is given (the environment's wall clock in the service), which must outlive
// them.
//
// Ownership: built once at start-up; the detector and the watcher keep the store (and the
// watcher the device watcher) for their lifetime. Thread-safe: the detector holds a
// reader/writer lock, the write side for a whole observation (charger readings included, under
// the charger's own locks, which never call back), the read side while it copies detections.
// The store lookup takes no detector lock.
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "internal/charger/capability.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/watcher.h"

namespace loadwarden::balanceguard {

std::shared_ptr<charger::Detector> NewDetector(std::shared_ptr<const devicemanager::Store> store,
                                               const base::Clock& clock);

class Watcher {
 public:
  virtual ~Watcher() = default;
  // One pass over the store's chargers; a failed refresh is logged and the pass goes on, so it
  // always succeeds.
  virtual base::Result<void> Watch() = 0;
};

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<const charger::Detector> detector,
                                    std::shared_ptr<const devicemanager::Store> store,
                                    std::shared_ptr<devicemanager::Watcher> deviceWatcher,
                                    const base::Clock& clock);

}  // namespace loadwarden::balanceguard
