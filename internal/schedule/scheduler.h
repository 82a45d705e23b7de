#pragma once
// The one place where the guards' control intents meet. Guards and user overrides put spans and
// balancing actions in; the guard cycle advances the schedule and takes out each device's
// effective span; the executor reports back the state to restore and the end of a span. Every
// change is persisted in the key-value database (domain "schedule": "schedule_spans" expiring one
// schedule retention after each save, "balancing_actions" and "charger_give_backs" without
// expiry), and changes of the spans and of a device's merged balancing action are announced on
// the event bus ("schedule_update", "schedule_processed"): the guard cycle runs on the
// announcement, so a guard's decision reaches the device without waiting for the cycle's next
// tick. A "schedule_update" names the devices whose effective span or action it changed
// (ScheduleUpdate), and the scheduler keeps them until the cycle takes them (TakeChanged), so the
// cycle an announcement sets off passes those alone, and one the bus drops for a full queue
// leaves its devices to the cycle of the next.
//
//   auto scheduler = NewScheduler(cfg, db, bus, store, env);     // loads the recent schedule
//   if (!scheduler) fatal(...);
//   Span s = NewSpan(7, now, now + 10min, TierGuardianship, "", SpanTypeKeepScaledDown,
//                    "max_guard", true);
//   auto r = (*scheduler)->AddScheduleSpan(s);                   // s now carries its id
//
// A failure to persist never undoes the change in memory: it is returned after the change was
// made and after the event was published; memory and database differ until the record is next
// written. The balancing actions are the exception: with a writer environment they are saved on
// a thread of their own after the change is announced, in the order of the changes, and a failure
// to save one is logged, not returned (an action is its guard's own decision, made again after a
// restart). While the disk is slow, only each record's last state waits for it, so the waiting
// writes stay as few as the records however often the guards decide. What a charger had before a
// guard changed it is saved before KeepChargerBefore returns; its give-back goes from the disk only
// after the restore that replaces it.
//
// Ownership: built once at start-up and shared. Thread-safe: one reader/writer lock guards the
// working set for the whole of each operation, and the providers' lock nests inside it. While
// holding them the scheduler calls only the configuration, the database, the event bus and the
// providers, none of which may call back into it. Everything handed out is a copy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/time.h"
#include "brackenfold/database/database.h"
#include "brackenfold/event/manager.h"
#include "internal/devicemanager/collections.h"
#include "internal/devicemanager/state.h"
#include "internal/devicemanager/store.h"
#include "internal/schedule/config_service.h"
#include "internal/schedule/model.h"

namespace loadwarden::schedule {

// What AddScheduleSpan wraps a refused span's reason in. Kept byte for byte, its misspelling
// included, for the hub's peers that receive it in an error reply.
inline constexpr char kInvalidSpan[] = "scheduler: provided shcedule span is invalid";

// The body of every "schedule_update": the devices whose effective span or merged balancing
// action the change made different, each once. A span that is only pending changes neither; the
// guard cycle's processing brings it into force.
struct ScheduleUpdate {
  std::vector<std::int64_t> DeviceIDs;

  friend bool operator==(const ScheduleUpdate&, const ScheduleUpdate&) = default;
};

// A guard that offers devices for loadwarden to control.
class EligibleDevicesProvider {
 public:
  virtual ~EligibleDevicesProvider() = default;
  virtual devicemanager::Controllers GetEligibleDevices() const = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Copies of every held action, in held order.
  virtual BalancingActions ActiveBalancingActions() const = 0;
  // Copies of every held span of every status, by From.
  virtual Spans ActiveSchedule() const = 0;
  // Verifies the span and refuses one that overlaps a pending or active span of its device and
  // tier, and a user override when 1,000 are held already; then gives it its id and the status
  // pending, holds a copy, saves it and announces it. A guard's hold down ends as pauseEnd says.
  virtual base::Result<void> AddScheduleSpan(Span& span) = 0;
  // Withdraws the source's actions of devices not among `deviceIDs`, and gives each such charger
  // back (as GiveBackChargers does, without touching the other sources' actions); announces a
  // change.
  virtual base::Result<void> CleanUpBalancingActions(
      const std::string& source, const std::vector<std::int64_t>& deviceIDs) = 0;
  // Withdraws every guard's actions of the devices and, for each load-balancing charger of the
  // store that a guard's command changed (KeepChargerBefore) and that lacks what it had before,
  // holds an action of source RestoreSource asking for it: the current and phase mode it had,
  // its full current (its maximum, else its supported maximum) and its three-phase mode (when it
  // can switch to it) where one was never reported. A charger no guard changed gets nothing. The
  // action is saved like any other, so a restart carries it out; it merges with the guards'
  // actions like theirs, and ProcessBalancingActions withdraws it once the charger has what it
  // asks for. Announces a change.
  virtual base::Result<void> GiveBackChargers(const std::vector<std::int64_t>& deviceIDs) = 0;
  // Keeps what the charger had before a guard's command first changes it, as the target of its
  // give-back: `before`'s device, current and phase mode (0 and empty where never reported).
  // Kept once, across a restart too, until the give-back is held; a charger that owes one
  // already keeps its earlier state.
  virtual base::Result<void> KeepChargerBefore(const BalancingAction& before) = 0;
  // The devices with something to execute: those with an active span, then those with only
  // balancing actions; each once. The configuration plays no part.
  virtual std::vector<std::int64_t> ControlledDevices() const = 0;
  // The devices every "schedule_update" named since the last call, each once, by id; the next
  // call answers only those announced after this one.
  virtual std::vector<std::int64_t> TakeChanged() = 0;
  // The merge of the device's held actions; none without actions.
  virtual std::optional<schedule::EffectiveBalancingAction> EffectiveBalancingAction(
      std::int64_t deviceID) const = 0;
  // One line per controller of the device store, by device id; only the devices loadwarden
  // controls (enabled, offered by a provider and configured by a guard) carry their control.
  virtual schedule::EffectiveSchedule EffectiveSchedule() const = 0;
  // The same into `out`, whose lines it replaces and whose room it keeps: a caller asking on
  // every guard cycle keeps one list's memory instead of fresh pages for each answer.
  virtual void EffectiveScheduleInto(schedule::EffectiveSchedule& out) const = 0;
  // A copy of the device's effective span.
  virtual std::optional<Span> EffectiveScheduleSpan(std::int64_t deviceID) const = 0;
  // Makes `actions` the complete list of the source's charger targets; announces a change only
  // when it changed some device's merged action (a restated wish changes none).
  virtual base::Result<void> EnsureBalancingActions(const std::string& source,
                                                    BalancingActions actions) = 0;
  // Makes `spans` the complete wish of the source for the tier, unverified; announces a change.
  virtual base::Result<void> EnsureScheduleSpans(const Tier& tier, const std::string& source,
                                                 Spans spans, bool extend) = 0;
  // Expires the span now (with `cut` it also ends now); an id not held changes nothing.
  virtual base::Result<void> ExpireScheduleSpan(const std::string& spanID, bool reverted,
                                                bool cut) = 0;
  // Withdraws the actions of devices not among `deviceIDs` (every device the store knows), and
  // the restores whose chargers have what they ask for; the devices of the withdrawn actions,
  // each once.
  virtual base::Result<std::vector<std::int64_t>> ProcessBalancingActions(
      const std::vector<std::int64_t>& deviceIDs) = 0;
  // One step of the guard cycle: advances the statuses at `now` of the spans of devices among
  // `deviceIDs` (every device the store knows; the spans of the others wait as they are), drops
  // old spans but those still waiting for a revert of a known device, saves, and announces
  // "schedule_processed" every time. The devices whose spans it advanced, each once.
  virtual base::Result<std::vector<std::int64_t>> ProcessScheduleSpans(
      const base::Time& now, const std::vector<std::int64_t>& deviceIDs) = 0;
  // Kept weakly: the caller owns the provider, which may itself hold this scheduler.
  virtual void RegisterEligibleDevicesProvider(std::shared_ptr<EligibleDevicesProvider> p) = 0;
  // The stored spans whose start second is at or after `from`'s and, unless `to` is zero, before
  // `to`'s, read from the database, by From. Takes no lock.
  virtual base::Result<Spans> Schedule(const base::Time& from, const base::Time& to) const = 0;
  // Keeps a copy of `state` as the span's state to restore; an id not held changes nothing.
  virtual base::Result<void> SetScheduleSpanRevertTo(const std::string& spanID,
                                                     const devicemanager::StateValue& state) = 0;
  // Withdraws the source's actions of the devices, giving nothing back; announces a change.
  virtual base::Result<void> WithdrawBalancingActions(
      const std::string& source, const std::vector<std::int64_t>& deviceIDs) = 0;
};

// Loads the spans starting from one recent-schedule retention before now and every balancing
// action. A stored record that cannot be read as a span or an action is logged and skipped, so
// that one damaged record cannot keep the service from starting. `clock` (the environment's wall
// clock in the service) tells now to the spans and actions the scheduler stamps; it outlives the
// scheduler. With `writer` (which outlives the scheduler) the balancing actions are saved on a
// thread of it, which a stop ends after saving what it can within 1.5 s; what is left waits, ahead
// of the later saves, which are made inline; without, inline. While a stop lasts, writes end 1.5 s
// after it: KeepChargerBefore fails then ("scheduler: balancing actions not saved: the service is
// stopping") rather than say a give-back is saved that is not.
base::Result<std::shared_ptr<Scheduler>> NewScheduler(
    std::shared_ptr<ConfigService> cfg, std::shared_ptr<brackenfold::database::Database> db,
    std::shared_ptr<brackenfold::event::Manager> eventManager,
    std::shared_ptr<devicemanager::Store> deviceStore, const base::Clock& clock,
    base::Environment* writer = nullptr);

}  // namespace loadwarden::schedule
