#pragma once
// The scheduler's working set: the spans of the recent past, the present and the future, and
// every balancing action, with the rules by which spans start, end, merge, give way and
// disappear. Each operation changes the working set and reports which records changed, so that
// the scheduler persists exactly those.
//
//   recentSchedule rs;
//   rs.Spans = loaded;            // the stored spans keptAt(now - retention), by From
//   auto changed = rs.processSpans(now, known);         // save each
//   auto [updated, deleted, replacedKeys] = rs.truncateSpans(now - retention, known, now);
//
// The held order is significant: it decides ties between equally ranked records later on (the
// first held wins), so every operation keeps it exactly as described at the operation.
//
// The working set reads no clock: an operation that stamps a time takes it as `now`. Reported
// records are copies taken when the operation ends. Not thread-safe: the scheduler runs
// every operation under its own lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "internal/devicemanager/state.h"
#include "internal/schedule/model.h"

namespace loadwarden::schedule {

// Span records to write and to remove. A span may stand in both lists: it is saved, then its
// record removed. `replacedKeys` are record keys that a span left when its start moved; they go
// once the span's new record is saved.
struct spanChanges {
  Spans updated;
  Spans deleted;
  std::vector<std::string> replacedKeys;
};

struct actionChanges {
  BalancingActions added;
  BalancingActions removed;
};

class recentSchedule {
 public:
  schedule::Spans Spans;
  BalancingActions Actions;

  // Advances the status at `now` of every span whose device is among `deviceIDs` (the devices
  // the store knows), then lets revertible spans past their end go when another span of the
  // device makes the revert pointless, or, once past its end, when a span of the same tier and
  // source carries on after it and takes over its state to restore. The spans of a device missing
  // from the store wait as they are: a device that drops out of one inventory refresh comes back to
  // its spans. The changed spans, each once, in held order of their first change.
  schedule::Spans processSpans(const base::Time& now, const std::vector<std::int64_t>& deviceIDs);
  // Drops the spans whose To is at or before `cutoff`, except an active span that still waits
  // for its revert on a device among `deviceIDs`: the executor gives that device back first,
  // however short the retention. The dropped spans expire at `now`.
  spanChanges truncateSpans(const base::Time& cutoff, const std::vector<std::int64_t>& deviceIDs,
                            const base::Time& now);
  // Whether a stored span is held at start with the retention's `cutoff`: its To is after it, or
  // it is active and still waits for its revert (truncateSpans drops it at the first processing
  // if its device is unknown by then).
  static bool keptAt(const Span& s, const base::Time& cutoff);
  // Makes the complete wish of `source` for `tier` the held one: identical spans stay untouched,
  // with `extend` a longer span of the same subject widens the held one, other pending spans go
  // and other active spans end now; what is left of the wish is added.
  spanChanges ensureSpansSchedule(const Tier& tier, const std::string& source,
                                  schedule::Spans incoming, const base::Time& now, bool extend);
  // Gives `span` a new id and the status pending and holds a copy of it.
  void addSpan(Span& span);
  // Act on the first span with the id, of any status; nullopt when there is none.
  std::optional<Span> setRevertTo(const std::string& spanID, const devicemanager::StateValue& v);
  std::optional<Span> expireSpan(const std::string& spanID, bool reverted, const base::Time& now,
                                 bool cut);
  // The devices of the active spans, each once, in order of first appearance.
  std::vector<std::int64_t> scheduleSpansDevices() const;
  // The device's active span of the highest tier; the first held among equals.
  std::optional<Span> effectiveDeviceSpan(std::int64_t deviceID) const;

  // Makes `incoming` (each carrying `source`) the source's held actions; the source's actions
  // then stand behind every other source's when anything changed. An added action without an id
  // or a creation time gets one, created at `now`.
  actionChanges ensureBalancingActions(const std::string& source, BalancingActions incoming,
                                       const base::Time& now);
  // Withdraws the source's actions of devices not among `deviceIDs`; when any go, the source's
  // remaining actions stand before every other source's. The withdrawn actions.
  BalancingActions cleanUpBalancingActions(const std::string& source,
                                           const std::vector<std::int64_t>& deviceIDs);
  // Drops the actions of devices not among `deviceIDs`.
  BalancingActions removeGhostBalancingActions(const std::vector<std::int64_t>& deviceIDs);

 private:
  struct bucketResult {
    BalancingActions added;
    BalancingActions removed;
    BalancingActions kept;
  };
  static bucketResult ensureBalancingActionsInBucket(const BalancingActions& bucket,
                                                     BalancingActions& incoming,
                                                     const base::Time& now);

  // The first held active revertible span of `span`'s device, tier and source that goes on from
  // `span`'s end without a gap; it takes over `span`'s state to restore unless it holds one
  // already. After a gap the device is given back first.
  std::optional<std::size_t> successor(const Span& span) const;
  bool canSpanRevertBeSkipped(const Span& span) const;
  // Takes out the spans that fail `stays`, keeping the order of the rest, and expires them.
  template <typename P>
  spanChanges dropSpans(P stays, const base::Time& now);
  static spanChanges cleanUpSpans(schedule::Spans dropped, const base::Time& now);
  Span* findHeld(const std::string& spanID);
};

}  // namespace loadwarden::schedule
