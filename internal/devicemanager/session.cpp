/*
 * Compares a charger's readings with the record stored under its id and publishes what has not
 * been announced yet. The handler takes the device id out of the event and calls Detect, which
 * looks the charger up and passes it to runDetection; that reads the record, decides, saves and
 * then publishes. One call makes at most one announcement, and a failure to save ends it before
 * the publish, leaving the old record for the next call to compare with.
 */
#include "internal/devicemanager/session.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "internal/devicemanager/events.h"

namespace loadwarden::devicemanager {

namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;

const std::string kBucket = "charging_session_detection";

// "ready_to_charge" is not in the list, so a pause in charging does not end the session.
bool isStateFinished(const std::string& state) {
  return state == "finished" || state == "disconnected" || state == "error";
}

}  // namespace

SessionDetector::SessionDetector(std::shared_ptr<Store> store,
                                 std::shared_ptr<brackenfold::event::Manager> eventManager,
                                 std::shared_ptr<brackenfold::database::Database> db)
    : store_(std::move(store)), eventManager_(std::move(eventManager)), db_(std::move(db)) {}

Result<void> SessionDetector::Detect(std::int64_t id) {
  auto device = store_->GetDeviceByID(id);
  if (!device)
    return Fail(Error::Kind(ErrorKind::kNotFound, "{}: device with ID {} does not exist",
                            kEventDomain, id));
  auto charger = std::dynamic_pointer_cast<CarCharger>(device);
  if (!charger)
    return Fail(Error::Kind(ErrorKind::kInvalid, "{}: device with ID {} is not a car charger",
                            kEventDomain, id));
  return runDetection(*charger);
}

Result<void> SessionDetector::runDetection(const CarCharger& charger) {
  const std::int64_t id = charger.ID();
  sessionDetection record;
  // A record that cannot be read counts as none.
  if (auto found = db_->Get(kBucket, std::to_string(id), record); !found || !*found) record = {};

  base::Time startedAt = charger.SessionStartedAt();
  if (startedAt.IsZero()) {
    // No session known, unless one was announced as started before a restart whose store has not
    // heard its start yet: that one still gets its finish, or a guard that cut the charger in it
    // would never give it back.
    if (record.SessionID.IsZero() || !record.StartDetected || record.FinishDetected) return {};
    // With the announced start in its place, alreadyStarted below comes out true: only a finish
    // can follow, and its event names the same session as the start did.
    startedAt = record.SessionID;
  }

  const std::string state = charger.State().State;
  const base::Time finishedAt = charger.SessionFinishedAt();
  // A record made by a finish with no start before it has a zero SessionID and does not count, so
  // charging in that session is still announced as started.
  const bool alreadyStarted = !record.SessionID.IsZero() && record.SessionID == startedAt;

  // A finish time still set may belong to the session before, so a new start waits until it is
  // cleared.
  if (!alreadyStarted && state == "charging" && finishedAt.IsZero()) {
    // The false overwrites the finish mark of the previous session; without that, this session's
    // finish would be held back.
    if (auto r = save(id, {startedAt, true, false}); !r) return r;
    eventManager_->Publish(NewSessionLifecycleEvent(id, SessionLifecycleStarted, startedAt, {},
                                                    charger.SessionEnergy()));
    return {};
  }
  // Either sign is enough and the first one wins: a "finished" state with no finish time is
  // announced with a zero time, and the time arriving later is not announced again.
  if ((!finishedAt.IsZero() || isStateFinished(state)) && !record.FinishDetected) {
    record.FinishDetected = true;
    if (auto r = save(id, record); !r) return r;
    eventManager_->Publish(NewSessionLifecycleEvent(id, SessionLifecycleFinished, startedAt,
                                                    finishedAt, charger.SessionEnergy()));
  }
  return {};
}

Result<void> SessionDetector::save(std::int64_t id, const sessionDetection& record) {
  if (auto r = db_->Set(kBucket, std::to_string(id), record); !r)
    return Fail(Error::Wrap(r.error(), "{}: failed to set notification status", kEventDomain));
  return {};
}

std::shared_ptr<SessionDetector> NewSessionDetector(
    std::shared_ptr<Store> store, std::shared_ptr<brackenfold::event::Manager> eventManager,
    std::shared_ptr<brackenfold::database::Database> db) {
  return std::make_shared<SessionDetector>(
      std::move(store), std::move(eventManager),
      brackenfold::database::NewDomainDatabase(kEventDomain, std::move(db)));
}

brackenfold::event::Handler NewSessionDetectionHandler(std::shared_ptr<SessionDetector> detector) {
  return brackenfold::event::NewHandler(
      kEventDomain + "_session_detection_handler",
      [detector = std::move(detector)](const brackenfold::event::Event& e) {
        if (auto r = detector->Detect(SessionRelatedUpdateDeviceID(e)); !r)
          base::log::Error("store: failed to run session detection", {{"error", r.error().Text()}});
      },
      10, {WaitForAnySessionRelatedUpdate()});
}

}  // namespace loadwarden::devicemanager
