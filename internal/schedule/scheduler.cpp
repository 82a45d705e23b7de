#include "internal/schedule/scheduler.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/peer_text.h"
#include "internal/schedule/effective_control.h"
#include "internal/schedule/list_helpers.h"
#include "internal/schedule/ordered_writer.h"
#include "internal/schedule/recent_schedule.h"
#include "internal/schedule/records.h"

namespace loadwarden::schedule {

namespace {

using base::Error;
using base::Fail;
using base::Result;
namespace event = brackenfold::event;

constexpr std::string_view kSpansBucket = "schedule_spans";
constexpr std::string_view kActionsBucket = "balancing_actions";
// What each charger a guard changed had before, keyed by its device id.
constexpr std::string_view kBeforesBucket = "charger_give_backs";
constexpr std::string_view kComponent = "scheduler";
// Every held span is listed in each active-schedule report and rewritten at each load; a user's
// overrides, which nothing else limits, are bounded so that the report stays far below what a
// receiver takes.
constexpr std::ptrdiff_t kMaxHeldOverrides = 1000;

bool isOverride(std::string_view tier) {
  return tier == TierOverride || tier == TierForcedOverride;
}

spanChanges Updated(Spans spans) {
  spanChanges c;
  c.updated = std::move(spans);
  return c;
}

// One write of the held actions or give-backs, kept in the order the changes were made.
struct pendingWrite {
  enum class Kind { kSetAction, kDeleteAction, kSetBefore, kDeleteBefore };
  Kind kind;
  BalancingAction action;

  bool ofAction() const { return kind == Kind::kSetAction || kind == Kind::kDeleteAction; }
  // Whether both write the same record.
  bool sameRecord(const pendingWrite& o) const {
    if (ofAction() != o.ofAction()) return false;
    return ofAction() ? action.key() == o.action.key() : action.DeviceID == o.action.DeviceID;
  }
};
using pendingWrites = std::vector<pendingWrite>;

// Saves the changes of the held actions in the order they were made. With an environment it
// saves them on a thread of its own, so that neither the announcement of a change nor the guard
// that made it waits on a disk sync; a failure is logged, and memory and database differ until
// the record is next written. What a stop leaves unsaved stays queued and is saved before the next
// write made inline (after the thread ended, every write is). An action lost that way is a guard's
// own decision, made again after a restart; a give-back owed is written through Durable, which
// returns once everything before it and it are saved.
//
// While the disk stalls, only each record's last state is kept waiting: a later write of a record
// takes the place of the one queued before it, and an action withdrawn before its first save
// reached the disk leaves nothing to write. So the queue holds at most one write per record held
// or to be deleted, however many decisions the guards make meanwhile, and neither blocks a guard
// nor drops a state the disk still lacks. A record keeps the earliest place of its writes: every
// other write stays after the writes queued before it, so a give-back is still deleted only once
// the restore that replaces it is saved.
class actionWriter {
 public:
  explicit actionWriter(std::shared_ptr<brackenfold::database::Database> db)
      : db_(std::move(db)),
        writer_({.write = [this](pendingWrite& w) { logFailure(write_(w)); },
                 .taken = [this](const pendingWrite& w) { handedOver({w}); }},
                "scheduler: balancing actions left unsaved at the stop") {}

  // Starts the thread; the writer outlives nothing it is handed, so the owner stops it first.
  void Start(base::Environment& env) { writer_.Start(env); }
  void Stop() { writer_.Stop(); }

  // The keys of the actions the disk holds when the writer starts.
  void Stored(const std::vector<std::string>& keys) {
    base::MutexLock lock(storedMu_);
    stored_.insert(keys.begin(), keys.end());
  }

  // Called in the order of the changes (under the scheduler's lock).
  void Enqueue(pendingWrites writes) {
    if (writes.empty()) return;
    if (!writer_.Enqueue([&](std::deque<pendingWrite>& queue, bool) {
          for (pendingWrite& w : writes) coalesce(queue, std::move(w));
        }))
      writer_.Flush();
  }

  // Saves everything queued, then `writes`, before it returns; the first failure of `writes`.
  Result<void> Durable(const pendingWrites& writes) {
    std::optional<Error> failed;
    const bool written = writer_.Flush([&] {
      handedOver(writes);
      for (const pendingWrite& w : writes)
        if (auto e = write_(w); e && !failed) failed = std::move(e);
    });
    if (!written)
      return Fail(Error("scheduler: balancing actions not saved: the service is stopping"));
    if (failed) return Fail(std::move(*failed));
    return {};
  }

 private:
  void coalesce(std::deque<pendingWrite>& queue, pendingWrite w) {
    const auto queued =
        std::ranges::find_if(queue, [&](const pendingWrite& q) { return q.sameRecord(w); });
    if (queued == queue.end()) {
      queue.push_back(std::move(w));
    } else if (w.kind == pendingWrite::Kind::kDeleteAction &&
               queued->kind == pendingWrite::Kind::kSetAction && !everStored(w.action.key())) {
      queue.erase(queued);
    } else {
      *queued = std::move(w);
    }
  }

  bool everStored(const std::string& key) {
    base::MutexLock lock(storedMu_);
    return stored_.contains(key);
  }

  // Before `writes` are written: an action whose save is tried may be on the disk from then on.
  void handedOver(const pendingWrites& writes) {
    base::MutexLock lock(storedMu_);
    for (const pendingWrite& w : writes) {
      if (w.kind == pendingWrite::Kind::kSetAction) stored_.insert(w.action.key());
      if (w.kind == pendingWrite::Kind::kDeleteAction) stored_.erase(w.action.key());
    }
  }

  std::optional<Error> write_(const pendingWrite& w) {
    const std::string device = std::to_string(w.action.DeviceID);
    switch (w.kind) {
      case pendingWrite::Kind::kSetAction:
        if (auto r = db_->Set(kActionsBucket, w.action.key(), w.action); !r)
          return Error::Wrap(r.error(), "scheduler: failed to save balancing action {}",
                             base::QuotePeerText(w.action.ID));
        break;
      case pendingWrite::Kind::kDeleteAction:
        // An action whose save failed is as gone as it should be.
        if (auto r = db_->Delete(kActionsBucket, w.action.key());
            !r && !base::IsNotFound(r.error()))
          return Error::Wrap(r.error(), "scheduler: failed to delete balancing action {}",
                             base::QuotePeerText(w.action.ID));
        break;
      case pendingWrite::Kind::kSetBefore:
        if (auto r = db_->Set(kBeforesBucket, device, w.action); !r)
          return Error::Wrap(r.error(), "scheduler: failed to save the give-back of charger {}",
                             device);
        break;
      case pendingWrite::Kind::kDeleteBefore:
        if (auto r = db_->Delete(kBeforesBucket, device); !r && !base::IsNotFound(r.error()))
          return Error::Wrap(r.error(), "scheduler: failed to delete the give-back of charger {}",
                             device);
        break;
    }
    return std::nullopt;
  }

  static void logFailure(const std::optional<Error>& failed) {
    if (failed)
      base::log::Error("scheduler: failed to persist balancing actions",
                       {{"error", failed->Text()}});
  }

  const std::shared_ptr<brackenfold::database::Database> db_;
  base::Mutex storedMu_;  // taken inside the writer's locks
  // The keys of the actions that may be on the disk.
  std::set<std::string> stored_ LW_GUARDED_BY(storedMu_);
  orderedWriter<pendingWrite> writer_;  // last: stopped before the rest goes
};

class scheduler final : public Scheduler {
 public:
  scheduler(std::shared_ptr<ConfigService> cfg, std::shared_ptr<brackenfold::database::Database> db,
            std::shared_ptr<event::Manager> eventManager,
            std::shared_ptr<devicemanager::Store> deviceStore, const base::Clock& clock)
      : cfg_(std::move(cfg)),
        db_(std::move(db)),
        eventManager_(std::move(eventManager)),
        deviceStore_(std::move(deviceStore)),
        clock_(clock),
        writer_(db_) {}
  ~scheduler() override { writer_.Stop(); }

  // Saves the held actions on a thread of `env` from here on.
  void startWriter(base::Environment& env) { writer_.Start(env); }

  // Runs before the scheduler is shared, so it takes no lock. The records are keyed by their
  // start, but a span that began long ago may still be in force or wait for its device to be
  // given back: every record is read, and only what a processing would drop by age stays out.
  Result<void> load() LW_NO_THREAD_SAFETY_ANALYSIS {
    auto spans = schedule(base::Time(), base::Time(), Damaged::kSkip);
    if (!spans)
      return Fail(Error::Wrap(spans.error(), "scheduler: failed to get recent schedule spans"));
    const base::Time cutoff = clock_.Now().Add(-cfg_->GetScheduleRecentScheduleRetention());
    std::erase_if(*spans, [&](const Span& s) { return !recentSchedule::keptAt(s, cutoff); });
    auto actions = loadActions();
    if (!actions)
      return Fail(Error::Wrap(actions.error(), "scheduler: failed to get balancing actions"));
    auto befores = loadBefores();
    if (!befores) return Fail(Error::Wrap(befores.error(), "scheduler: failed to get give-backs"));
    rs_.Spans = std::move(*spans);
    rs_.Actions = std::move(*actions);
    for (BalancingAction& b : *befores) befores_.insert_or_assign(b.DeviceID, std::move(b));
    return {};
  }

  BalancingActions ActiveBalancingActions() const override {
    base::ReaderLock lock(lock_);
    return rs_.Actions;
  }

  Spans ActiveSchedule() const override {
    base::ReaderLock lock(lock_);
    Spans out = rs_.Spans;
    out.sort();
    return out;
  }

  Result<void> AddScheduleSpan(Span& span) override {
    if (auto r = span.Verify(); !r) return Fail(Error::Wrap(r.error(), kInvalidSpan));
    base::MutexLock lock(lock_);
    if (span.Type == SpanTypeKeepScaledDown && !isOverride(span.Tier))
      span.To = pauseEnd(span, rs_.Spans);
    const auto heldOverrides =
        std::ranges::count_if(rs_.Spans, [](const Span& s) { return isOverride(s.Tier); });
    if (isOverride(span.Tier) && heldOverrides >= kMaxHeldOverrides) {
      return Fail(Error::Kind(base::ErrorKind::kInvalid,
                              "scheduler: cannot hold more than {} overrides", kMaxHeldOverrides));
    }
    if (rs_.Spans.Find({FilterSpanByDeviceIDs({span.DeviceID}), FilterSpanByTiers({span.Tier}),
                        FilterSpanByStatuses({SpanStatusActive, SpanStatusPending}),
                        FilterSpanIfOverlapping(span)}))
      return Fail(
          Error::Kind(base::ErrorKind::kInvalid,
                      "scheduler: provided span overlaps within tier '{}' with the existing "
                      "schedule",
                      base::QuotePeerText(span.Tier)));
    return changeControl({span.DeviceID}, [&]() LW_REQUIRES(lock_) -> madeChange {
      rs_.addSpan(span);
      return saveSpans(Updated({span}));
    });
  }

  Result<void> CleanUpBalancingActions(const std::string& source,
                                       const std::vector<std::int64_t>& deviceIDs) override {
    base::MutexLock lock(lock_);
    return changeControl(
        devicesOf(rs_.Actions.FilterSource(source)), [&]() LW_REQUIRES(lock_) -> madeChange {
          actionChanges changes{{}, rs_.cleanUpBalancingActions(source, deviceIDs)};
          if (changes.removed.empty()) return std::nullopt;
          // A charger that leaves a guard is not left at what the guard last gave it.
          std::vector<std::int64_t> givenBack;
          if (source != RestoreSource) holdRestores(devicesOf(changes.removed), changes, givenBack);
          saveActions(changes.added, changes.removed, givenBack);
          return Result<void>();
        });
  }

  Result<void> GiveBackChargers(const std::vector<std::int64_t>& deviceIDs) override {
    base::MutexLock lock(lock_);
    return changeControl(deviceIDs, [&]() LW_REQUIRES(lock_) -> madeChange {
      actionChanges changes;
      changes.removed = takeActions([&](const BalancingAction& a) {
        return a.Source != RestoreSource && contains(deviceIDs, a.DeviceID);
      });
      std::vector<std::int64_t> givenBack;
      holdRestores(deviceIDs, changes, givenBack);
      // A give-back let go of is saved even when no action changed.
      saveActions(changes.added, changes.removed, givenBack);
      if (changes.added.empty() && changes.removed.empty()) return std::nullopt;
      return Result<void>();
    });
  }

  Result<void> KeepChargerBefore(const BalancingAction& before) override {
    base::MutexLock lock(lock_);
    const std::int64_t id = before.DeviceID;
    if (befores_.contains(id) || heldRestore(id) != rs_.Actions.end()) return {};
    // Of no source: it is no action, only what the charger's restore will ask for.
    BalancingAction kept =
        NewBalancingAction(id, "", before.TargetOfferedCurrent, before.TargetPhaseMode);
    kept.prepare(clock_.Now());
    befores_.emplace(id, kept);
    // Saved before the guard's command that it precedes: nothing else could give the charger
    // back what it had after a restart.
    return writer_.Durable({{pendingWrite::Kind::kSetBefore, kept}});
  }

  Result<void> WithdrawBalancingActions(const std::string& source,
                                        const std::vector<std::int64_t>& deviceIDs) override {
    base::MutexLock lock(lock_);
    return changeControl(deviceIDs, [&]() LW_REQUIRES(lock_) -> madeChange {
      std::vector<std::int64_t> keptIDs;
      for (const BalancingAction& a : rs_.Actions.FilterSource(source))
        if (!contains(deviceIDs, a.DeviceID)) keptIDs.push_back(a.DeviceID);
      auto withdrawn = rs_.cleanUpBalancingActions(source, keptIDs);
      if (withdrawn.empty()) return std::nullopt;
      saveActions({}, withdrawn);
      return Result<void>();
    });
  }

  std::vector<std::int64_t> ControlledDevices() const override {
    base::ReaderLock lock(lock_);
    return controlledDevices(rs_);
  }

  std::vector<std::int64_t> TakeChanged() override {
    base::MutexLock lock(lock_);
    std::vector<std::int64_t> out(changed_.begin(), changed_.end());
    changed_.clear();
    return out;
  }

  std::optional<schedule::EffectiveBalancingAction> EffectiveBalancingAction(
      std::int64_t deviceID) const override {
    base::ReaderLock lock(lock_);
    return mergeBalancingActions(rs_.Actions.FilterDevices({deviceID}),
                                 contains(powerBoundedDevices(), deviceID));
  }

  schedule::EffectiveSchedule EffectiveSchedule() const override {
    schedule::EffectiveSchedule out;
    EffectiveScheduleInto(out);
    return out;
  }

  void EffectiveScheduleInto(schedule::EffectiveSchedule& out) const override {
    out.clear();
    base::ReaderLock lock(lock_);
    const std::vector<std::int64_t> controlled = eligibleForControl();
    const std::vector<std::int64_t> bounded = powerBoundedDevices();
    if (!deviceStore_) return;
    const devicemanager::Controllers controllers = deviceStore_->GetControllers({});
    out.reserve(controllers.size());
    for (const auto& c : controllers) {
      if (!c) continue;
      const std::int64_t id = c->ControllerID();
      // A device no guard may control has a line of its id alone: its spans and actions would
      // be gathered for each of the household's devices on every change of the schedule.
      if (std::ranges::find(controlled, id) == controlled.end()) {
        out.emplace_back().DeviceID = id;
        continue;
      }
      out.push_back(newEffectiveDeviceSchedule(
          effectiveControllerOf(*c), rs_.effectiveDeviceSpan(id),
          rs_.Spans.Filter({FilterSpanByDeviceIDs({id}), FilterSpanByStatuses({SpanStatusActive})}),
          rs_.Actions.FilterDevices({id}), contains(bounded, id)));
    }
    const auto byID = [](const EffectiveDeviceSchedule& a, const EffectiveDeviceSchedule& b) {
      return a.DeviceID < b.DeviceID;
    };
    // A list already in id order is left as it is: the sort's buffer for a large household is
    // fresh memory from the system each time.
    if (!std::is_sorted(out.begin(), out.end(), byID))
      std::stable_sort(out.begin(), out.end(), byID);
  }

  std::optional<Span> EffectiveScheduleSpan(std::int64_t deviceID) const override {
    base::ReaderLock lock(lock_);
    return rs_.effectiveDeviceSpan(deviceID);
  }

  Result<void> EnsureBalancingActions(const std::string& source,
                                      BalancingActions actions) override {
    if (auto r = actions.SetSource(source); !r)
      return Fail(Error::Wrap(r.error(), "scheduler: failed to set source for balancing actions"));
    if (auto r = actions.Verify(); !r)
      return Fail(Error::Wrap(r.error(), "scheduler: invalid balancing action"));
    base::MutexLock lock(lock_);
    std::vector<std::int64_t> touched = devicesOf(rs_.Actions.FilterSource(source));
    for (std::int64_t id : devicesOf(actions)) touched.push_back(id);
    return changeControl(
        touched,
        [&]() LW_REQUIRES(lock_) -> madeChange {
          auto changes = rs_.ensureBalancingActions(source, std::move(actions), clock_.Now());
          if (changes.added.empty() && changes.removed.empty()) return std::nullopt;
          saveActions(changes.added, changes.removed);
          return Result<void>();
        },
        false);
  }

  Result<void> EnsureScheduleSpans(const Tier& tier, const std::string& source, Spans spans,
                                   bool extend) override {
    const base::Time now = clock_.Now();
    base::MutexLock lock(lock_);
    std::vector<std::int64_t> touched = devicesOf(spans);
    for (const Span& s : rs_.Spans)
      if (s.Tier == tier && s.Source == source) touched.push_back(s.DeviceID);
    return changeControl(touched, [&]() LW_REQUIRES(lock_) -> madeChange {
      auto changes = rs_.ensureSpansSchedule(tier, source, std::move(spans), now, extend);
      if (changes.updated.empty() && changes.deleted.empty()) return std::nullopt;
      return saveSpans(changes);
    });
  }

  Result<void> ExpireScheduleSpan(const std::string& spanID, bool reverted, bool cut) override {
    const base::Time now = clock_.Now();
    base::MutexLock lock(lock_);
    std::vector<std::int64_t> touched;
    for (const Span& s : rs_.Spans)
      if (s.SpanID == spanID) touched.push_back(s.DeviceID);
    return changeControl(touched, [&]() LW_REQUIRES(lock_) -> madeChange {
      auto span = rs_.expireSpan(spanID, reverted, now, cut);
      if (!span) return std::nullopt;
      return saveSpans(Updated({*span}));
    });
  }

  Result<std::vector<std::int64_t>> ProcessBalancingActions(
      const std::vector<std::int64_t>& deviceIDs) override {
    base::MutexLock lock(lock_);
    BalancingActions removed = rs_.removeGhostBalancingActions(deviceIDs);
    for (const BalancingAction& a : takeActions([&](const BalancingAction& a) {
           return a.Source == RestoreSource && restored(a, false);
         }))
      removed.push_back(a);
    saveActions({}, removed);
    return once(devicesOf(removed));
  }

  Result<std::vector<std::int64_t>> ProcessScheduleSpans(
      const base::Time& now, const std::vector<std::int64_t>& deviceIDs) override {
    base::MutexLock lock(lock_);
    spanChanges all = Updated(rs_.processSpans(now, deviceIDs));
    std::vector<std::int64_t> advanced = once(devicesOf(all.updated));
    const spanChanges aged = rs_.truncateSpans(now.Add(-cfg_->GetScheduleRecentScheduleRetention()),
                                               deviceIDs, clock_.Now());
    all.updated.insert(all.updated.end(), aged.updated.begin(), aged.updated.end());
    all.deleted.insert(all.deleted.end(), aged.deleted.begin(), aged.deleted.end());
    auto saved = saveSpans(all);
    publish("schedule_processed");
    if (!saved) return Fail(saved.error());
    return advanced;
  }

  void RegisterEligibleDevicesProvider(std::shared_ptr<EligibleDevicesProvider> p) override {
    base::MutexLock lock(providersLock_);
    providers_.push_back(std::move(p));
  }

  Result<Spans> Schedule(const base::Time& from, const base::Time& to) const override {
    return schedule(from, to, Damaged::kFail);
  }

  Result<void> SetScheduleSpanRevertTo(const std::string& spanID,
                                       const devicemanager::StateValue& state) override {
    base::MutexLock lock(lock_);
    auto span = rs_.setRevertTo(spanID, state);
    if (!span) return {};
    return saveSpans(Updated({*span}));
  }

 private:
  // Takes the held actions `take` picks out of the schedule and returns them.
  template <typename P>
  BalancingActions takeActions(P take) LW_REQUIRES(lock_) {
    BalancingActions taken = keepIf(rs_.Actions, take);
    std::erase_if(rs_.Actions, take);
    return taken;
  }

  // What gives the charger back what it had before a guard changed it: that current, else its
  // full current, and, when it can switch phases, that phase mode, else all its phases; none for
  // a device that is no load-balancing charger of the store or has no current to be given.
  std::optional<BalancingAction> restoreFor(const BalancingAction& before) const {
    if (!deviceStore_) return std::nullopt;
    auto charger = deviceStore_->GetLoadBalancingCapableCarChargerByID(before.DeviceID);
    if (!charger) return std::nullopt;
    const std::int64_t full =
        charger->MaxCurrent() > 0 ? charger->MaxCurrent() : charger->SupportedMaxCurrent();
    const std::int64_t current =
        before.TargetOfferedCurrent > 0 ? before.TargetOfferedCurrent : full;
    if (current <= 0) return std::nullopt;
    devicemanager::PhaseMode mode;
    if (charger->SupportsAdjustingPhaseMode()) {
      const devicemanager::PhaseMode all("NL1L2L3");
      const auto& modes = charger->SupportedPhaseModes();
      if (!before.TargetPhaseMode.String().empty())
        mode = before.TargetPhaseMode;
      else if (std::ranges::find(modes, all) != modes.end())
        mode = all;
    }
    return NewBalancingAction(before.DeviceID, RestoreSource, current, mode);
  }

  // Whether the charger has what its restore asks for; a charger gone from the store has nothing
  // left to be given. A current or phase mode it never reported is unknown: short of nothing
  // when a restore would be held (`unknownHeld`), and not yet given while one is held, since a
  // restarted store has heard nothing of the charger yet.
  bool restored(const BalancingAction& a, bool unknownHeld) const {
    auto charger =
        deviceStore_ ? deviceStore_->GetLoadBalancingCapableCarChargerByID(a.DeviceID) : nullptr;
    if (!charger) return true;
    const bool current = charger->OfferedCurrentAt().IsZero()
                             ? unknownHeld
                             : charger->OfferedCurrent() == a.TargetOfferedCurrent;
    const bool phases =
        a.TargetPhaseMode.String().empty() ||
        (charger->PhaseMode().String().empty() ? unknownHeld
                                               : charger->PhaseMode() == a.TargetPhaseMode);
    return current && phases;
  }

  BalancingActions::iterator heldRestore(std::int64_t id) LW_REQUIRES(lock_) {
    return std::ranges::find_if(rs_.Actions, [&](const BalancingAction& a) {
      return a.Source == RestoreSource && a.DeviceID == id;
    });
  }

  // Holds a restore for each of the chargers a guard changed that lacks what it had before, and
  // lets go of what it had (`givenBack`, whose records go after the restores' saves, so that a
  // charger owes its give-back on the disk until its restore is there); a charger that owes a
  // restore already keeps it.
  void holdRestores(const std::vector<std::int64_t>& ids, actionChanges& changes,
                    std::vector<std::int64_t>& givenBack) LW_REQUIRES(lock_) {
    for (std::int64_t id : ids) {
      auto before = befores_.find(id);
      if (before == befores_.end()) continue;
      auto restore = restoreFor(before->second);
      givenBack.push_back(id);
      befores_.erase(before);
      if (!restore || restored(*restore, true)) continue;
      if (auto held = heldRestore(id); held != rs_.Actions.end()) {
        changes.removed.push_back(*held);
        rs_.Actions.erase(held);
      }
      restore->prepare(clock_.Now());
      rs_.Actions.push_back(*restore);
      changes.added.push_back(*restore);
    }
  }

  // The devices whose merged action stays within any other guard's power: the balance guard
  // restates what the fuse allows at every decision, and a new wish that leaves the merge where it
  // was asks nothing of the executor, while announcing it ran a whole guard cycle for nothing.
  // Read once per pass over the devices, as every read copies the setting's list.
  std::vector<std::int64_t> powerBoundedDevices() const {
    return cfg_->GetMaxGuardControlledDevices();
  }

  // The providers' lock nests inside lock_.
  std::vector<std::int64_t> eligibleForControl() const LW_REQUIRES_SHARED(lock_) {
    if (!cfg_->GetLoadwardenEnabled()) return {};
    std::vector<devicemanager::Controllers> offered;
    {
      base::ReaderLock lock(providersLock_);
      for (const auto& weak : providers_)
        if (auto p = weak.lock()) offered.push_back(p->GetEligibleDevices());
    }
    return eligibleForControlDeviceIDs(offered, cfg_->GetLoadwardenControlledDevices());
  }

  Result<Spans> schedule(const base::Time& from, const base::Time& to, Damaged damaged) const {
    auto keys = keysOfRange(*db_, kSpansBucket, from, to);
    if (!keys)
      return Fail(Error::Wrap(keys.error(), "scheduler: failed to get schedule span keys {} {}",
                              to.IsZero() ? "from" : "to", from.FormatLong()));
    auto records = readRecords<Span>(
        *db_, kSpansBucket, *keys, damaged, kComponent, [](const Error& e, const std::string& key) {
          return Error::Wrap(e, "scheduler: failed to get schedule span {}",
                             base::QuotePeerText(key));
        });
    if (!records) return Fail(records.error());
    Spans out(std::make_move_iterator(records->begin()), std::make_move_iterator(records->end()));
    out.sort();
    return out;
  }

  Result<BalancingActions> loadActions() {
    auto keys = db_->Keys(kActionsBucket);
    if (!keys)
      return Fail(Error::Wrap(keys.error(), "scheduler: failed to get balancing action keys"));
    auto records = readRecords<BalancingAction>(
        *db_, kActionsBucket, *keys, Damaged::kSkip, kComponent,
        [](const Error& e, const std::string& key) {
          return Error::Wrap(e, "scheduler: failed to get balancing action {}",
                             base::QuotePeerText(key));
        });
    if (!records) return Fail(records.error());
    writer_.Stored(*keys);
    BalancingActions actions(std::make_move_iterator(records->begin()),
                             std::make_move_iterator(records->end()));
    // Actions stored before actions had a source all came from the balance guard.
    BalancingActions sourceless;
    for (BalancingAction& a : actions) {
      if (!a.Source.empty()) continue;
      a.Source = BalanceGuardSource;
      sourceless.push_back(a);
    }
    if (auto r = writer_.Durable(actionWrites(sourceless, {}, {})); !r)
      return Fail(Error::Wrap(r.error(), "scheduler: failed to ensure balancing actions source"));
    return actions;
  }

  Result<std::vector<BalancingAction>> loadBefores() {
    auto keys = db_->Keys(kBeforesBucket);
    if (!keys) return Fail(Error::Wrap(keys.error(), "scheduler: failed to get give-back keys"));
    return readRecords<BalancingAction>(
        *db_, kBeforesBucket, *keys, Damaged::kSkip, kComponent,
        [](const Error& e, const std::string& key) {
          return Error::Wrap(e, "scheduler: failed to get give-back {}", base::QuotePeerText(key));
        });
  }

  // Saves, then removes the records the saved spans left behind, then the deleted spans; the
  // first failure ends it.
  Result<void> saveSpans(const spanChanges& changes) {
    const base::Duration retention = cfg_->GetScheduleScheduleRetention();
    for (const Span& s : changes.updated) {
      if (auto r = db_->SetWithExpiry(kSpansBucket, s.key(), s, retention); !r)
        return Fail(Error::Wrap(r.error(), "scheduler: failed to save span {}",
                                base::QuotePeerText(s.SpanID)));
    }
    for (const std::string& key : changes.replacedKeys) {
      auto r = db_->Delete(kSpansBucket, key);
      // A record that was never written (its save failed) is as gone as it should be.
      if (!r && !base::IsNotFound(r.error()))
        return Fail(Error::Wrap(r.error(), "scheduler: failed to delete span {}",
                                base::QuotePeerText(key.substr(key.find('_') + 1))));
    }
    for (const Span& s : changes.deleted) {
      if (auto r = db_->Delete(kSpansBucket, s.key()); !r)
        return Fail(Error::Wrap(r.error(), "scheduler: failed to delete span {}",
                                base::QuotePeerText(s.SpanID)));
    }
    return {};
  }

  static pendingWrites actionWrites(const BalancingActions& save, const BalancingActions& remove,
                                    const std::vector<std::int64_t>& givenBack) {
    pendingWrites out;
    for (const BalancingAction& a : save) out.push_back({pendingWrite::Kind::kSetAction, a});
    for (const BalancingAction& a : remove) out.push_back({pendingWrite::Kind::kDeleteAction, a});
    for (std::int64_t id : givenBack) {
      BalancingAction given;
      given.DeviceID = id;
      out.push_back({pendingWrite::Kind::kDeleteBefore, std::move(given)});
    }
    return out;
  }

  // Under lock_, so that the writes keep the order of the changes.
  void saveActions(const BalancingActions& save, const BalancingActions& remove,
                   const std::vector<std::int64_t>& givenBack = {}) LW_REQUIRES(lock_) {
    writer_.Enqueue(actionWrites(save, remove, givenBack));
  }

  // Called with the write lock held: publishing never blocks and handlers run on their own
  // threads, so no handler can wait on this lock while the bus waits on the handler.
  void publish(const std::string& cls) { eventManager_->Publish(event::New("schedule", cls)); }

  // What a pass of the device reads from the scheduler.
  struct deviceControl {
    std::int64_t id = 0;
    std::optional<Span> span;
    std::optional<schedule::EffectiveBalancingAction> action;

    friend bool operator==(const deviceControl&, const deviceControl&) = default;
  };

  // Each device once.
  std::vector<deviceControl> controlOf(const std::vector<std::int64_t>& ids) const
      LW_REQUIRES_SHARED(lock_) {
    const std::vector<std::int64_t> bounded = powerBoundedDevices();
    std::vector<deviceControl> out;
    for (std::int64_t id : once(ids)) {
      auto action = mergeBalancingActions(rs_.Actions.FilterDevices({id}), contains(bounded, id));
      // A guard restating its wish makes new records of the same targets: nothing to execute.
      if (action)
        action->PhaseModeActionID = action->OfferedCurrentActionID = {}, action->CreatedAt = {};
      out.push_back({id, rs_.effectiveDeviceSpan(id), std::move(action)});
    }
    return out;
  }

  // What a change of the held schedule hands back: none when it changed nothing, which is then
  // not announced; else the result of its save, returned once the change is announced.
  using madeChange = std::optional<Result<void>>;

  // Makes one change of the held schedule and announces what it changed of the control of the
  // `touched` devices (every device whose control the change may change), as announce says.
  template <typename Change>
  Result<void> changeControl(const std::vector<std::int64_t>& touched, Change change,
                             bool evenIfNone = true) LW_REQUIRES(lock_) {
    const std::vector<deviceControl> before = controlOf(touched);
    madeChange made = change();
    if (!made) return {};
    announce(before, evenIfNone);
    return *std::move(made);
  }

  // Announces the change as "schedule_update", naming the devices of `before` (their control
  // ahead of the change) whose control it changed, and keeps them for TakeChanged. The cycle
  // passes only those: a device whose control stands as it was has nothing new to execute, and
  // its pass would cost a thread and the scheduler's reads on every decision of every guard. The
  // devices are kept here rather than only carried by the event, since the bus drops an event
  // for a full queue: the cycle of any announcement still queued takes them too. A guard's
  // restated wish that changes no device's control is not announced at all (`evenIfNone` false):
  // the balance guard restates its choices at every main-meter report. Called with the write
  // lock held, as publish.
  void announce(const std::vector<deviceControl>& before, bool evenIfNone) LW_REQUIRES(lock_) {
    std::vector<std::int64_t> ids;
    for (const deviceControl& was : before) ids.push_back(was.id);
    // In the order of `before`, which lists each device once.
    const std::vector<deviceControl> now = controlOf(ids);
    ScheduleUpdate update;
    for (std::size_t i = 0; i < before.size(); ++i)
      if (now[i] != before[i]) update.DeviceIDs.push_back(before[i].id);
    if (update.DeviceIDs.empty() && !evenIfNone) return;
    changed_.insert(update.DeviceIDs.begin(), update.DeviceIDs.end());
    eventManager_->Publish(event::NewWithPayload("schedule", "schedule_update", std::move(update)));
  }

  template <typename L>
  static std::vector<std::int64_t> devicesOf(const L& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.DeviceID);
    return out;
  }

  static std::vector<std::int64_t> once(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    std::set<std::int64_t> seen;
    for (std::int64_t id : ids)
      if (seen.insert(id).second) out.push_back(id);
    return out;
  }

  const std::shared_ptr<ConfigService> cfg_;
  const std::shared_ptr<brackenfold::database::Database> db_;  // the domain "schedule"
  const std::shared_ptr<event::Manager> eventManager_;
  const std::shared_ptr<devicemanager::Store> deviceStore_;
  const base::Clock& clock_;

  mutable base::SharedMutex providersLock_;  // inside lock_ when both are held
  // Held weakly: the providers are guards built on this scheduler, and holding them would make a
  // cycle that keeps both, and the database under them, alive after their owner lets go.
  std::vector<std::weak_ptr<EligibleDevicesProvider>> providers_ LW_GUARDED_BY(providersLock_);

  mutable base::SharedMutex lock_;
  recentSchedule rs_ LW_GUARDED_BY(lock_);
  // What each charger a guard's command changed had before, until its give-back is held.
  std::map<std::int64_t, BalancingAction> befores_ LW_GUARDED_BY(lock_);
  // The devices announced since the cycle last took them.
  std::set<std::int64_t> changed_ LW_GUARDED_BY(lock_);
  actionWriter writer_;  // last: stopped before the rest goes
};

}  // namespace

Result<std::shared_ptr<Scheduler>> NewScheduler(std::shared_ptr<ConfigService> cfg,
                                                std::shared_ptr<brackenfold::database::Database> db,
                                                std::shared_ptr<event::Manager> eventManager,
                                                std::shared_ptr<devicemanager::Store> deviceStore,
                                                const base::Clock& clock,
                                                base::Environment* writer) {
  auto s = std::make_shared<scheduler>(
      std::move(cfg), brackenfold::database::NewDomainDatabase("schedule", std::move(db)),
      std::move(eventManager), std::move(deviceStore), clock);
  if (auto r = s->load(); !r)
    return Fail(Error::Wrap(r.error(), "scheduler: failed to initialize"));
  if (writer) s->startWriter(*writer);
  return s;
}

}  // namespace loadwarden::schedule
