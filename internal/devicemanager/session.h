#pragma once
// Charging-session detection. A car charger reports its session piecemeal (a start time, a
// finish time, an energy, and separately its state); the detector turns that into exactly one
// "started" and one "finished" "session_lifecycle_update" per session, on which the price guard
// acts. What has been announced for a charger's current session is kept in the key-value
// database, so that a restart neither repeats an announcement nor loses one: a session announced
// as started gets its finish also when the restarted store has not yet heard its start time.
//
//   auto detector = NewSessionDetector(store, bus, db);
//   listener handlers: NewSessionDetectionHandler(detector)   // every session-related update
//
// The mark is always stored before its announcement is published: an announcement is never made
// without its mark, and when the mark cannot be stored nothing is published and the next
// session-related update tries again.
//
// Stored record: "device_manager:charging_session_detection:<charger id>", overwritten for each
// new session, never deleted but by a reset of the whole database.
//
// Ownership: the detector shares the store, the bus and the database with the rest of the
// process. Thread safety: Detect runs on the handler's one worker, so detections never overlap;
// it takes no lock of its own, and the charger's readings are each taken under their state
// record's lock.
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "brackenfold/event/listener.h"
#include "brackenfold/event/manager.h"
#include "internal/devicemanager/store.h"

namespace loadwarden::devicemanager {

// What has been announced of a charger's session.
struct sessionDetection {
  base::Time SessionID;  // the session's start time, which identifies it
  bool StartDetected = false;
  bool FinishDetected = false;
};

class SessionDetector {
 public:
  // `db` is a view of the domain "device_manager".
  SessionDetector(std::shared_ptr<Store> store,
                  std::shared_ptr<brackenfold::event::Manager> eventManager,
                  std::shared_ptr<brackenfold::database::Database> db);

  // Announces the start or the finish of the session of the car charger `id` when it has not
  // been announced yet. Fails for an id the store does not know or that is not a car charger,
  // and when the mark cannot be stored.
  base::Result<void> Detect(std::int64_t id);

 private:
  base::Result<void> runDetection(const CarCharger& charger);
  base::Result<void> save(std::int64_t id, const sessionDetection& record);

  std::shared_ptr<Store> store_;
  std::shared_ptr<brackenfold::event::Manager> eventManager_;
  std::shared_ptr<brackenfold::database::Database> db_;
};

// Over the domain "device_manager" of the process's one database.
std::shared_ptr<SessionDetector> NewSessionDetector(
    std::shared_ptr<Store> store, std::shared_ptr<brackenfold::event::Manager> eventManager,
    std::shared_ptr<brackenfold::database::Database> db);

// "device_manager_session_detection_handler", a queue of 10: Detect for every session-related
// update; a failure is logged as "store: failed to run session detection" and the handler goes
// on.
brackenfold::event::Handler NewSessionDetectionHandler(std::shared_ptr<SessionDetector> detector);

}  // namespace loadwarden::devicemanager

template <>
struct base::json::Fields<loadwarden::devicemanager::sessionDetection> {
  using R = loadwarden::devicemanager::sessionDetection;
  static constexpr auto value = std::tuple{
      Field("session_id", &R::SessionID), Field("start_detected", &R::StartDetected, kOmitEmpty),
      Field("finish_detected", &R::FinishDetected, kOmitEmpty)};
};
