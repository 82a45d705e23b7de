#pragma once
// The price guard's messages to the user: a push notification and a timeline entry when a car
// charger's session starts or finishes (the "smart_" kinds while loadwarden is enabled and one of
// its guards controls the charger), and one push notification per session when the price guard
// has postponed the charging of a load-balancing-capable charger.
//
//   auto notifier = NewNotifier(cfg, notification, timeline, prices, manager, store, db,
//                               scheduler, clock);
//   handlers: NewNotificationEventHandler(notifier), NewScalingOperationEventHandler(notifier)
//
// Which session was told of a postponement is kept in the database ("price_guard:notifications:
// <device id>"), so a restart during a session does not tell the user again; a failed push
// stores nothing, so the next postponement tries again.
//
// Ownership: built once at start-up and shared; it keeps the collaborators it is given and wraps
// the database in the domain "price_guard". Thread-safe: a postponement is handled from reading
// the record to storing it under the notifier's write lock, so two postponements of one session
// never both notify; the session start and finish notifications take no lock.
#include <cstdint>
#include <memory>
#include <tuple>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "brackenfold/notification/notification.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/store.h"
#include "internal/priceguard/config_service.h"
#include "internal/priceguard/manager.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/scheduler.h"

namespace loadwarden::priceguard {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Tells of a "started" or "finished" session of a car charger: the push notification first,
  // then the timeline entry, both carrying the session energy in kWh with two decimals; a failed
  // push is returned and sends no timeline entry. Other devices and lifecycles are ignored.
  virtual base::Result<void> ChargingSessionLifecycleChanged(
      const devicemanager::SessionLifecycleEvent& event) = 0;
  // Tells, once per session, that the price guard's scale-down `log` postponed the charging of a
  // load-balancing-capable charger until the end of its span.
  virtual base::Result<void> ChargingSessionPostponed(const schedule::ScalingLog& log) = 0;
};

// The record of the last postponed-charging notification of one device.
struct notificationStatus {
  std::int32_t DeviceID = 0;
  base::Time ChargingSessionPostponedNotifiedAt = {};  // on the notifier's clock
  base::Time ChargingSessionPostponedSessionID = {};   // the session start it was sent for
  friend bool operator==(const notificationStatus&, const notificationStatus&) = default;
};

// `db` is the plain database; the notifier sees it through the domain "price_guard". `clock`
// stamps the record's notified-at time (the environment's wall clock in the service) and must
// outlive the notifier.
std::shared_ptr<Notifier> NewNotifier(
    std::shared_ptr<ConfigService> cfg,
    std::shared_ptr<brackenfold::notification::Notification> notificationManager,
    std::shared_ptr<brackenfold::notification::Timeline> timelineManager,
    std::shared_ptr<EnergyPriceManager> priceManager, std::shared_ptr<Manager> manager,
    std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<brackenfold::database::Database> db,
    std::shared_ptr<schedule::Scheduler> scheduler, const base::Clock& clock);

}  // namespace loadwarden::priceguard

template <>
struct base::json::Fields<loadwarden::priceguard::notificationStatus> {
  using R = loadwarden::priceguard::notificationStatus;
  static constexpr auto value = std::tuple{
      Field("device_id", &R::DeviceID),
      Field("charging_session_postponed_notified_at", &R::ChargingSessionPostponedNotifiedAt),
      Field("charging_session_postponed_session_id", &R::ChargingSessionPostponedSessionID),
  };
};
