/*
 * Holds the schedule's spans and balancing actions in memory and works out how they change: spans
 * move from pending to active to expired, a new plan is merged with what is held, and old entries
 * are dropped. The methods alter the held lists in place and return copies of what changed, split
 * into updated, deleted and re-keyed entries, so that the caller can bring its records in line.
 * Nothing here takes a lock or reads a clock; the caller passes `now`. Pointers and indexes into
 * `Spans` hold only until the list is next changed.
 */
#include "internal/schedule/recent_schedule.h"

#include <algorithm>

#include "base/clock.h"
#include "base/random.h"

namespace loadwarden::schedule {

namespace {

// One span's status step at `now`; true when it changed.
bool processSpan(Span& s, const base::Time& now) {
  // A pending span whose end has passed expires without ever being active. Both ends count as
  // inside: at exactly `From` or exactly `To` it still becomes active.
  if (s.Status == SpanStatusPending) {
    if (s.To.Before(now)) {
      s.Status = SpanStatusExpired;
      s.ExpiredAt = now;
      return true;
    }
    if (!s.From.After(now)) {
      s.Status = SpanStatusActive;
      s.ActivatedAt = now;
      return true;
    }
    return false;
  }
  // A revertible span outlives its end until the executor has restored the device or the revert
  // turns out to be pointless.
  if (s.Status == SpanStatusActive && s.To.Before(now) && !s.isRevertible()) {
    s.Status = SpanStatusExpired;
    s.ExpiredAt = now;
    return true;
  }
  return false;
}

// Removes in constant time by moving the last element into the gap, so the order is lost and an
// index to the last element must be redirected to `i`. The check avoids moving an element onto
// itself.
template <typename L>
void SwapRemove(L& list, std::size_t i) {
  if (i + 1 != list.size()) list[i] = std::move(list.back());
  list.pop_back();
}

// Lists an index once, so that a span changed in both passes of processSpans is returned once.
void AddOnce(std::vector<std::size_t>& list, std::size_t i) {
  if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
}

template <typename L>
void Append(L& to, const L& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Span* recentSchedule::findHeld(const std::string& spanID) {
  for (Span& s : Spans)
    if (s.SpanID == spanID) return &s;
  return nullptr;
}

// Works in two passes. The first moves all spans by their times, so that a span starting now is
// already active when the second looks for something to take over from a revertible one that has
// ended.
schedule::Spans recentSchedule::processSpans(const base::Time& now,
                                             const std::vector<std::int64_t>& deviceIDs) {
  const SpanFilter known = FilterSpanByDeviceIDs(deviceIDs);
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < Spans.size(); ++i)
    if (known(Spans[i]) && processSpan(Spans[i], now)) changed.push_back(i);
  for (std::size_t i = 0; i < Spans.size(); ++i) {
    Span& s = Spans[i];
    // Past this line are active, revertible spans at or past their end. For a span 9:00 to 10:00,
    // a step at 10:00 sharp can end it only if its revert may be skipped; a successor is looked
    // for from the next step on.
    if (s.Status != SpanStatusActive || s.To.After(now) || !s.isRevertible() || !known(s)) continue;
    // At its very end a span hands over one step later, as one without revert would give way.
    if (auto next = s.To.Before(now) ? successor(s) : std::nullopt) {
      // A guard's spans follow one another (the price guard's hours): the state to give back is
      // the one from before the first of them, not the one the previous span left behind.
      if (Span& n = Spans[*next]; !n.RevertTo && s.RevertTo) {
        n.RevertTo = s.RevertTo;
        AddOnce(changed, *next);
      }
    } else if (!canSpanRevertBeSkipped(s)) {
      continue;
    }
    s.Status = SpanStatusExpired;
    s.ExpiredAt = now;
    // The span ends without the device having been restored: either the successor now carries the
    // state to give back, or another span makes the revert pointless.
    s.Reverted = false;
    AddOnce(changed, i);
  }
  // Copied only now, so that each span is returned with the outcome of both passes.
  schedule::Spans out;
  for (std::size_t i : changed) out.push_back(Spans[i]);
  return out;
}

// Finds a span that carries on without a gap: for one ending at 10:00, a span from 10:00 to 11:00
// qualifies and one from 10:30 does not. The first match in list order is taken.
std::optional<std::size_t> recentSchedule::successor(const Span& span) const {
  for (std::size_t i = 0; i < Spans.size(); ++i) {
    const Span& next = Spans[i];
    if (next.SpanID != span.SpanID && next.Status == SpanStatusActive && next.isRevertible() &&
        next.DeviceID == span.DeviceID && next.Tier == span.Tier && next.Source == span.Source &&
        !next.From.After(span.To) && next.To.After(span.To))
      return i;
  }
  return std::nullopt;
}

// Looks at the device's other active spans from the highest tier down. One that overrides this
// span settles it at once, equals are passed over, and the first one below decides. With none left
// the device has to be restored.
bool recentSchedule::canSpanRevertBeSkipped(const Span& span) const {
  schedule::Spans others =
      Spans.Filter({FilterSpanByDeviceIDs({span.DeviceID}),
                    FilterSpanByStatuses({SpanStatusActive}), FilterSpanOutByIDs({span.SpanID})});
  std::stable_sort(others.begin(), others.end(), [](const Span& a, const Span& b) {
    return Priority(a.Tier) > Priority(b.Tier);
  });
  for (const Span& o : others) {
    if (Overrides(o.Tier, span.Tier)) return true;
    if (Priority(o.Tier) == Priority(span.Tier)) continue;
    // The span in force after this one decides: a span that leaves the device alone means the
    // device must get its state back.
    return o.Type != SpanTypeSkipControl;
  }
  return false;
}

// Splits the spans by `stays` and returns the changes for those dropped; when all stay, the list
// is left untouched.
template <typename P>
spanChanges recentSchedule::dropSpans(P stays, const base::Time& now) {
  schedule::Spans kept, dropped;
  for (const Span& s : Spans) (stays(s) ? kept : dropped).push_back(s);
  if (dropped.empty()) return {};
  Spans = std::move(kept);
  return cleanUpSpans(std::move(dropped), now);
}

bool recentSchedule::keptAt(const Span& s, const base::Time& cutoff) {
  return s.To.After(cutoff) || (s.Status == SpanStatusActive && s.isRevertible());
}

spanChanges recentSchedule::truncateSpans(const base::Time& cutoff,
                                          const std::vector<std::int64_t>& deviceIDs,
                                          const base::Time& now) {
  const SpanFilter known = FilterSpanByDeviceIDs(deviceIDs);
  // A span ending after the cutoff stays whatever its device. One kept just for its outstanding
  // revert must also belong to a known device, since processSpans does not step the others.
  return dropSpans(
      [&](const Span& s) { return s.To.After(cutoff) || (keptAt(s, cutoff) && known(s)); }, now);
}

spanChanges recentSchedule::cleanUpSpans(schedule::Spans dropped, const base::Time& now) {
  spanChanges out;
  for (Span& s : dropped) {
    if (s.Status == SpanStatusExpired) continue;
    const bool wasPending = s.Status == SpanStatusPending;
    s.Reverted = false;
    s.Status = SpanStatusExpired;
    // A dropped pending span goes into both lists, first as expired and then as deleted, while one
    // that had expired before causes no change at all.
    s.ExpiredAt = now;
    out.updated.push_back(s);
    // Only spans that were in force leave a record behind.
    if (wasPending) out.deleted.push_back(s);
  }
  return out;
}

// Makes the held spans of one tier and source match the plan in `incoming`. A held span also found
// there stays as it is, one that may be extended grows, and of the rest pending ones are removed
// and active ones cut short. What is left of `incoming` is added as new.
spanChanges recentSchedule::ensureSpansSchedule(const Tier& tier, const std::string& source,
                                                schedule::Spans incoming, const base::Time& now,
                                                bool extend) {
  for (Span& s : incoming) {
    s.Tier = tier;
    s.Source = source;
  }
  incoming = incoming.mergeAdjacent();
  std::erase_if(incoming, [&](const Span& s) { return !s.To.After(now); });

  std::vector<std::size_t> existing;
  for (std::size_t i = 0; i < Spans.size(); ++i) {
    const Span& s = Spans[i];
    if (s.To.After(now) && s.Tier == tier && s.Source == source &&
        (s.Status == SpanStatusPending || s.Status == SpanStatusActive))
      existing.push_back(i);
  }

  spanChanges out;
  for (std::size_t k = 0; k < existing.size(); ++k) {
    Span& e = Spans[existing[k]];
    // The filters look at `e` in place: a filter made from it would copy the span on every turn.
    if (auto same = incoming.findIndex({[&](const Span& x) { return e.isSameSpan(x); }})) {
      // Taken out of the plan, so that it answers for one held span only and is not added again at
      // the end.
      SwapRemove(incoming, *same);
      continue;
    }
    if (extend) {
      // The two must truly overlap and the new one must end later: 9:00 to 11:00 grows with 10:00
      // to 12:00, but not with 11:00 to 12:00, which merely touches it.
      auto longer = incoming.findIndex({[&](const Span& x) {
        return e.hasSameSubject(x) && e.From.Before(x.To) && e.To.After(x.From) && x.To.After(e.To);
      }});
      if (longer) {
        // Extending can change the key, so the old one is reported for the caller to remove the
        // record under it.
        const std::string oldKey = e.key();
        e.extend(incoming[*longer].From, incoming[*longer].To);
        SwapRemove(incoming, *longer);
        if (e.key() != oldKey) out.replacedKeys.push_back(oldKey);
        out.updated.push_back(e);
        continue;
      }
    }
    if (e.Status == SpanStatusPending) {
      out.deleted.push_back(e);
      // With five spans and a removal at 1, the span at 4 moves to 1, so a waiting index 4 has to
      // become 1.
      const std::size_t at = existing[k], last = Spans.size() - 1;
      SwapRemove(Spans, at);
      // The moved span may still be waiting for its turn: follow it to its new place.
      for (std::size_t j = k + 1; j < existing.size(); ++j)
        if (existing[j] == last) existing[j] = at;
      continue;
    }
    // An active span is ended through its times and not its status, so that processSpans still
    // takes it through its revert.
    e.To = now;
    out.updated.push_back(e);
  }

  for (Span& s : incoming) {
    addSpan(s);
    out.updated.push_back(s);
  }
  return out;
}

// Writes the ID and status into the caller's span as well, so that the copy reported as updated
// matches the held one. Even a span already due starts as pending and is activated by the next
// processSpans.
void recentSchedule::addSpan(Span& span) {
  span.SpanID = base::NewUUID();
  span.Status = SpanStatusPending;
  Spans.push_back(span);
}

std::optional<Span> recentSchedule::setRevertTo(const std::string& spanID,
                                                const devicemanager::StateValue& v) {
  Span* s = findHeld(spanID);
  if (s == nullptr) return std::nullopt;
  s->RevertTo = v;
  return *s;
}

std::optional<Span> recentSchedule::expireSpan(const std::string& spanID, bool reverted,
                                               const base::Time& now, bool cut) {
  Span* s = findHeld(spanID);
  if (s == nullptr) return std::nullopt;
  s->Reverted = reverted;
  s->Status = SpanStatusExpired;
  s->ExpiredAt = now;
  // A span stopped early gets its real end, so that it no longer claims the time up to its planned
  // one.
  if (cut) s->To = now;
  return *s;
}

std::vector<std::int64_t> recentSchedule::scheduleSpansDevices() const {
  std::vector<std::int64_t> ids;
  for (const Span& s : Spans)
    if (s.Status == SpanStatusActive && std::find(ids.begin(), ids.end(), s.DeviceID) == ids.end())
      ids.push_back(s.DeviceID);
  return ids;
}

// A later span replaces the choice only if its tier overrides, so otherwise the first one held
// stays.
std::optional<Span> recentSchedule::effectiveDeviceSpan(std::int64_t deviceID) const {
  const Span* best = nullptr;
  for (const Span& s : Spans) {
    if (s.DeviceID != deviceID || s.Status != SpanStatusActive) continue;
    if (best == nullptr || Overrides(s.Tier, best->Tier)) best = &s;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

recentSchedule::bucketResult recentSchedule::ensureBalancingActionsInBucket(
    const BalancingActions& bucket, BalancingActions& incoming, const base::Time& now) {
  auto sameAs = [](const BalancingAction& a) {
    return [&a](const BalancingAction& b) { return a.hasSameTarget(b); };
  };
  bucketResult out;
  for (const BalancingAction& b : bucket) {
    auto& to = std::any_of(incoming.begin(), incoming.end(), sameAs(b)) ? out.kept : out.removed;
    to.push_back(b);
  }
  for (BalancingAction& a : incoming) {
    // `kept` grows as actions are added, so a second incoming action with the same target is
    // dropped too. Held actions win over incoming ones and keep their own data.
    if (std::any_of(out.kept.begin(), out.kept.end(), sameAs(a))) continue;
    a.prepare(now);
    out.kept.push_back(a);
    out.added.push_back(a);
  }
  return out;
}

actionChanges recentSchedule::ensureBalancingActions(const std::string& source,
                                                     BalancingActions incoming,
                                                     const base::Time& now) {
  BalancingActions others = Actions.FilterOutSource(source);
  bucketResult r = ensureBalancingActionsInBucket(Actions.FilterSource(source), incoming, now);
  // An unchanged source leaves the list and its order alone; otherwise its actions move to the
  // end.
  if (!r.added.empty() || !r.removed.empty()) {
    Append(others, r.kept);
    Actions = std::move(others);
  }
  return {std::move(r.added), std::move(r.removed)};
}

// Withdraws the source's actions for devices not in `ids` and returns them; other sources are
// untouched, unlike in removeGhostBalancingActions, which goes through all sources.
BalancingActions recentSchedule::cleanUpBalancingActions(const std::string& source,
                                                         const std::vector<std::int64_t>& ids) {
  BalancingActions bucket = Actions.FilterSource(source);
  BalancingActions withdrawn = bucket.FilterOutDevices(ids);
  if (withdrawn.empty()) return {};
  BalancingActions held = bucket.FilterDevices(ids);
  Append(held, Actions.FilterOutSource(source));
  Actions = std::move(held);
  return withdrawn;
}

BalancingActions recentSchedule::removeGhostBalancingActions(const std::vector<std::int64_t>& ids) {
  BalancingActions removed = Actions.FilterOutDevices(ids);
  if (!removed.empty()) Actions = Actions.FilterDevices(ids);
  return removed;
}

}  // namespace loadwarden::schedule
