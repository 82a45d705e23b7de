/*
 * Turns charger events into messages to the user through a push sender and a timeline sender. A
 * session start or finish picks its event names by lifecycle and by whether a guard controls the
 * charger, then sends the push and, if that succeeds, the timeline entry. A postponement goes
 * through a stored record per device: read it, compare its session with the running one, push,
 * then store the new session. That sequence runs under one lock, and its order decides what a
 * failure leaves behind. The session path uses neither the lock nor the database.
 */
#include "internal/priceguard/notifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/peer_text.h"
#include "internal/devicemanager/device.h"

namespace loadwarden::priceguard {
namespace {

namespace notification = brackenfold::notification;
using base::Error;
using base::Fail;
using base::Result;

// Stored records are found again through this name. Changing it would leave them behind, and a
// session already told of would be told again.
constexpr const char* kNotificationsBucket = "notifications";

// Both pointers refer to string literals, so the pair can be copied freely and owns nothing.
struct lifecycleNames {
  const char* push;
  const char* timeline;
};

// The push and timeline event names of a lifecycle, plain and smart; none for another lifecycle.
std::optional<lifecycleNames> namesOf(const devicemanager::SessionLifecycle& lifecycle,
                                      bool smart) {
  if (lifecycle == devicemanager::SessionLifecycleStarted)
    return smart ? lifecycleNames{"smart_charging_started", "charger_smart_session_started"}
                 : lifecycleNames{"charging_started", "charger_session_started"};
  if (lifecycle == devicemanager::SessionLifecycleFinished)
    return smart ? lifecycleNames{"smart_charging_finished", "charger_smart_session_finished"}
                 : lifecycleNames{"charging_finished", "charger_session_finished"};
  // The caller takes this as nothing to tell and returns success, so an event such as "paused" is
  // ignored without an error.
  return std::nullopt;
}

// Reachable outside this file only as a Notifier, through NewNotifier. The collaborators are fixed
// at construction; what changes between calls lives in the database.
class notifier final : public Notifier {
 public:
  notifier(std::shared_ptr<ConfigService> cfg,
           std::shared_ptr<notification::Notification> notificationManager,
           std::shared_ptr<notification::Timeline> timelineManager,
           std::shared_ptr<EnergyPriceManager> priceManager, std::shared_ptr<Manager> manager,
           std::shared_ptr<devicemanager::Store> deviceStore,
           std::shared_ptr<brackenfold::database::Database> db,
           std::shared_ptr<schedule::Scheduler> scheduler, const base::Clock& clock)
      : cfg_(std::move(cfg)),
        notificationManager_(std::move(notificationManager)),
        timelineManager_(std::move(timelineManager)),
        priceManager_(std::move(priceManager)),
        manager_(std::move(manager)),
        deviceStore_(std::move(deviceStore)),
        db_(brackenfold::database::NewDomainDatabase(kServiceName, std::move(db))),
        scheduler_(std::move(scheduler)),
        clock_(clock) {}

  Result<void> ChargingSessionLifecycleChanged(
      const devicemanager::SessionLifecycleEvent& event) override {
    // `charger` borrows from `device`, so `device` has to stay in scope until the last use below.
    // The cast gives null both for an unknown device and for one that is no car charger.
    const auto device = deviceStore_->GetDeviceByID(event.DeviceID);
    const auto* charger = dynamic_cast<const devicemanager::CarCharger*>(device.get());
    if (charger == nullptr) return {};
    const auto names = namesOf(event.Lifecycle, isSmartCharging(*charger));
    if (!names) return {};
    // Formatted once, so the push text, its "session_energy" property and the timeline entry
    // agree. 12.3456 becomes "12.35" and 0 becomes "0.00".
    const std::string energy = fmt::format("{:.2f}", event.Energy);
    if (auto r = sendPush(names->push, event.DeviceID, *charger, energy); !r) return r;
    return timelineManager_->Event({.EventName = names->timeline,
                                    .MessageContent = energy,
                                    .DeviceID = event.DeviceID,
                                    .DeviceName = charger->Name()});
  }

  Result<void> ChargingSessionPostponed(const schedule::ScalingLog& log) override {
    // Taken before the charger and its record are read and held while the push goes out, so
    // postponements of different chargers also wait for each other.
    std::unique_lock lock(lock_);
    const auto charger = deviceStore_->GetLoadBalancingCapableCarChargerByID(log.DeviceID);
    if (!charger || charger->Category() != devicemanager::DeviceCategoryCarCharging) return {};
    const base::Time session = charger->SessionStartedAt();
    // No session is running, so there is nothing to postpone. Leaving here also keeps an unset
    // start from being compared with the unset session of a device that has no record.
    if (session.IsZero()) return {};

    auto status = getNotificationStatus(log.DeviceID);
    if (!status) {
      return Fail(Error::Wrap(status.error(),
                              "price guard notifier: failed to get notification status for "
                              "device ID {}",
                              log.DeviceID));
    }
    // The start time serves as the session's identity. This check precedes the span lookup, so a
    // repeated postponement in a told session succeeds even when its span is gone.
    if (status->ChargingSessionPostponedSessionID == session) return {};

    const auto span = scheduler_->ActiveSchedule().Find({schedule::FilterSpanByIDs({log.SpanID})});
    if (!span)
      return Fail("price guard notifier: failed to find span with ID {}",
                  base::QuotePeerText(log.SpanID));
    // The push comes before the record. Stored first, the record would mark the session as told
    // even if the push then failed.
    if (auto r = sendChargingSessionPostponedNotification(*charger, *span); !r) return r;

    status->ChargingSessionPostponedNotifiedAt = clock_.Now();
    // The start read at the top is stored, not a fresh reading, so the record names the session
    // that was checked and told.
    status->ChargingSessionPostponedSessionID = session;
    if (auto r = setNotificationStatus(*status); !r) {
      return Fail(Error::Wrap(
          r.error(), "price guard notifier: failed to set notification status for device ID {}",
          log.DeviceID));
    }
    return {};
  }

 private:
  // Loadwarden is enabled and one of its guards controls the charger.
  bool isSmartCharging(const devicemanager::CarCharger& charger) const {
    // The guards' device lists can still name the charger while loadwarden is disabled, so the
    // switch is checked first and the plain event names are used.
    if (!cfg_->GetLoadwardenEnabled()) return false;
    // Kept in a local so that the search and end() work on the same list.
    const auto controlled = cfg_->GetLoadwardenControlledDevices();
    return std::ranges::find(controlled, charger.ID()) != controlled.end();
  }

  Result<void> sendPush(const std::string& name, std::int64_t deviceID,
                        const devicemanager::CarCharger& charger, const std::string& energy) {
    trelkit::Props props{{"session_energy", energy}};
    // A zero time means there is no departure to tell. The property is then left out altogether
    // rather than sent empty.
    if (const base::Time departure = manager_->GetActiveDepartureTime(deviceID);
        !departure.IsZero())
      props.Set("departure_time", departure.FormatRFC3339());
    return notificationManager_->EventWithProps({.EventName = name,
                                                 .MessageContent = energy,
                                                 .DeviceID = deviceID,
                                                 .DeviceName = charger.Name()},
                                                std::move(props));
  }

  Result<void> sendChargingSessionPostponedNotification(
      const devicemanager::LoadBalancingCapableCarCharger& charger, const schedule::Span& span) {
    // The schedule is needed only for its timezone, yet without one the method fails before
    // anything is sent, and the caller stores no record.
    auto prices = priceManager_->ActivePriceSchedule();
    if (!prices) {
      return Fail(Error::Wrap(prices.error(),
                              "price guard notifier: failed to get active price schedule to "
                              "retrieve the timezone"));
    }
    const auto& zone = (*prices)->Timezone;
    // Changes only the zone the time is written in, not the instant: a span ending at 01:00 UTC
    // reads 02:00+01:00 in Oslo. Without a zone the span's own is kept.
    const base::Time until = zone ? span.To.In(*zone) : span.To;
    if (auto r = notificationManager_->Event({.EventName = "charging_session_postponed",
                                              .MessageContent = until.FormatRFC3339(),
                                              .DeviceID = charger.ControllerID(),
                                              .DeviceName = charger.Name()});
        !r) {
      return Fail(Error::Wrap(r.error(),
                              "price guard notifier: failed to send charging session postponed "
                              "notification for device ID {}",
                              charger.ControllerID()));
    }
    return {};
  }

  // A device without a record reads as one that was never notified.
  Result<notificationStatus> getNotificationStatus(std::int32_t deviceID) const {
    notificationStatus status{.DeviceID = deviceID};
    // Only a failed read is an error. A missing key leaves `status` as initialised, with the
    // device ID set and both times unset.
    if (auto r = db_->Get(kNotificationsBucket, std::to_string(deviceID), status); !r)
      return Fail(r.error());
    return status;
  }

  Result<void> setNotificationStatus(const notificationStatus& status) {
    return db_->Set(kNotificationsBucket, std::to_string(status.DeviceID), status);
  }

  const std::shared_ptr<ConfigService> cfg_;
  const std::shared_ptr<notification::Notification> notificationManager_;
  const std::shared_ptr<notification::Timeline> timelineManager_;
  const std::shared_ptr<EnergyPriceManager> priceManager_;
  const std::shared_ptr<Manager> manager_;
  const std::shared_ptr<devicemanager::Store> deviceStore_;
  // The domain view of the database, not the one passed in; bucket names used here are relative to
  // it.
  const std::shared_ptr<brackenfold::database::Database> db_;
  const std::shared_ptr<schedule::Scheduler> scheduler_;
  const base::Clock& clock_;
  std::shared_mutex lock_;  // held for writing around a postponement
};

}  // namespace

std::shared_ptr<Notifier> NewNotifier(
    std::shared_ptr<ConfigService> cfg,
    std::shared_ptr<notification::Notification> notificationManager,
    std::shared_ptr<notification::Timeline> timelineManager,
    std::shared_ptr<EnergyPriceManager> priceManager, std::shared_ptr<Manager> manager,
    std::shared_ptr<devicemanager::Store> deviceStore,
    std::shared_ptr<brackenfold::database::Database> db,
    std::shared_ptr<schedule::Scheduler> scheduler, const base::Clock& clock) {
  return std::make_shared<notifier>(std::move(cfg), std::move(notificationManager),
                                    std::move(timelineManager), std::move(priceManager),
                                    std::move(manager), std::move(deviceStore), std::move(db),
                                    std::move(scheduler), clock);
}

}  // namespace loadwarden::priceguard
