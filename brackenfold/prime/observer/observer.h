#pragma once
// A cached copy of selected inventory components (for the service: the devices), so that the
// device model does not ask the hub's central service on every read.
//
//   auto obs = observer::New(client, events, config, {"device"}, env);
//   auto devices = (*obs)->GetDevices();   // refreshes first when a refresh is due
//   // the "evt.pd7.notify" route:  HandleNotification(**obs, message)
//   // the task list:               TaskObserver(*obs)
//   events->Subscribe("device_manager_device_change_handler", 10, {WaitForDeviceChange()});
//
// The cache is filled by one get request and refreshed whole when it is older than the integrity
// interval (read once, at construction, measured on the steady clock) or a patch failed; in
// between, every change notification is patched in. Each refresh and each patch is announced on
// the event bus in the domain "prime", class "observer", with a RefreshEvent or a ComponentEvent
// as payload.
//
// Thread-safe. One lock serialises every refresh and read for its whole length, the central
// service's answer (up to the client's time-out) and the publication of the event included;
// publishing never blocks. Notifications are decoded on the caller's thread and queued: they are
// applied in the order Update was called, by one thread of the observer's own or by the next read,
// whichever comes first, so a refresh in progress never lets a later notification overtake an
// earlier one. Notifications of components that are not observed take no lock. Lists handed out
// are new lists of the shared, read-only cached records.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/event/event.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/prime/client.h"
#include "brackenfold/prime/envelopes.h"
#include "brackenfold/prime/records.h"
#include "brackenfold/task/task.h"
#include "trelkit/message.h"

namespace brackenfold::prime::observer {

inline constexpr std::string_view kDomain = "prime";
inline constexpr std::string_view kClass = "observer";

// After every refresh: the observer's component list, whatever changed.
struct RefreshEvent {
  std::vector<std::string> Components;
  friend bool operator==(const RefreshEvent&, const RefreshEvent&) = default;
};

// After every patch: the notification's component and command, and the record's id.
struct ComponentEvent {
  std::string Component;
  std::string Command;  // "add", "edit" or "delete"
  std::int64_t ID = 0;
  friend bool operator==(const ComponentEvent&, const ComponentEvent&) = default;
};

// The observer's view of the configuration.
class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // The age after which the cache is refreshed whole; kFallbackIntegrityInterval when missing.
  virtual base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;
  // Each refreshes first when a refresh is due; a failed refresh fails the read.
  virtual base::Result<Areas> GetAreas() = 0;
  virtual base::Result<Devices> GetDevices() = 0;
  virtual base::Result<Rooms> GetRooms() = 0;
  virtual base::Result<Things> GetThings() = 0;
  // Refreshes when forced or due.
  virtual base::Result<void> Refresh(bool force) = 0;
  // Queues the patch of one change notification, without waiting for a refresh in progress; a
  // notification of a component that is not observed changes nothing. An "add" or "edit" without
  // a record fails, as does one whose record does not decode; a failed patch makes the next read
  // refresh the whole cache.
  virtual base::Result<void> Update(const Notify& notify) = 0;
};

// `components` among "device", "thing", "room", "area"; "prime observer: unsupported component {}"
// for another. Nothing is fetched here. The integrity interval is read from `config` now; one that
// is not positive would refresh at every read, so kFallbackIntegrityInterval takes its place with
// a warning. The steady clock of `env`, which outlives the observer, times the refreshes.
inline constexpr base::Duration kFallbackIntegrityInterval = std::chrono::hours(24);
base::Result<std::shared_ptr<Observer>> New(std::shared_ptr<Client> client,
                                            std::shared_ptr<event::Manager> events,
                                            const ConfigService& config,
                                            std::vector<std::string> components,
                                            base::Environment& env);

// The handler of the "evt.pd7.notify" route of the central service (topic
// pt:j1/mt:evt/rt:app/rn:corlund/ad:1, service "corlund"): applies the notification and answers
// nothing. Its failures are for the router to log, never to answer.
base::Result<void> HandleNotification(Observer& observer, const trelkit::Message& message);

// Refreshes when due and logs a failure ("observer: failed to refresh").
void HandleRefreshing(Observer& observer);
// Runs HandleRefreshing every 5 minutes, and at start.
task::Task TaskRefreshing(std::shared_ptr<Observer> observer);
std::vector<task::Task> TaskObserver(std::shared_ptr<Observer> observer);

// A RefreshEvent whose components include `component`.
event::Filter WaitForRefresh(std::string component);
// A ComponentEvent of `component` and, when commands are given, of one of them.
event::Filter WaitForComponent(std::string component, std::vector<std::string> commands = {});
// A "prime" event of a refresh of the devices, or of a device added, deleted or edited.
event::Filter WaitForDeviceChange();

}  // namespace brackenfold::prime::observer
