/*
 * Runs scheduler calls against an in-memory working set, rs_, and keeps beside it what tests ask
 * about afterwards. A changing call takes mu_, passes through begin, which notes its name and may
 * hand back a scripted error, and then applies the change to rs_. Ensure, expire and revert-to
 * calls store their arguments before begin, so a failed attempt is still listed; added spans,
 * given-back devices and kept befores are stored after it, so there a failed attempt leaves no
 * trace.
 */
#include "internal/schedule/testing/fake_scheduler.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "internal/schedule/effective_control.h"
#include "internal/schedule/records.h"

namespace loadwarden::schedule::testing {

using base::Result;

// Replaces all held spans without verifying them and without an entry in Calls, unlike
// AddScheduleSpan.
void FakeScheduler::SetSpans(Spans spans) {
  std::lock_guard lock(mu_);
  rs_.Spans = std::move(spans);
}

void FakeScheduler::SetActions(BalancingActions actions) {
  std::lock_guard lock(mu_);
  rs_.Actions = std::move(actions);
}

void FakeScheduler::SetEffectiveSchedule(schedule::EffectiveSchedule s) {
  std::lock_guard lock(mu_);
  effective_ = std::move(s);
}

void FakeScheduler::MarkChanged(const std::vector<std::int64_t>& ids) {
  std::lock_guard lock(mu_);
  changed_.insert(ids.begin(), ids.end());
}

// The ids come from a set, so they are ascending and without duplicates: marking {5, 3} and then
// {3} gives {3, 5} once, and the next call gives an empty list. Only MarkChanged fills the set;
// changing spans or actions does not.
std::vector<std::int64_t> FakeScheduler::TakeChanged() {
  std::lock_guard lock(mu_);
  std::vector<std::int64_t> out(changed_.begin(), changed_.end());
  changed_.clear();
  return out;
}

// A second error for the same operation replaces the first instead of queueing behind it. The name
// must equal the string the method passes to begin; otherwise the error stays held and no call
// fails.
void FakeScheduler::FailNext(const std::string& op, base::Error e) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, std::move(e));
}

// The caller holds mu_, as this does not lock. The name is recorded before the lookup, so Calls
// lists failed calls too. The error is copied out before the erase destroys it, and the erase
// makes it fail one call only.
std::optional<base::Error> FakeScheduler::begin(const std::string& op) {
  calls_.push_back(op);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  base::Error e = it->second;
  failures_.erase(it);
  return e;
}

std::vector<std::string> FakeScheduler::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
Spans FakeScheduler::AddedSpans() const {
  std::lock_guard lock(mu_);
  return added_;
}
std::vector<FakeScheduler::EnsureSpansCall> FakeScheduler::EnsuredSpans() const {
  std::lock_guard lock(mu_);
  return ensuredSpans_;
}
std::vector<FakeScheduler::EnsureActionsCall> FakeScheduler::EnsuredActions() const {
  std::lock_guard lock(mu_);
  return ensuredActions_;
}
std::vector<FakeScheduler::ExpireCall> FakeScheduler::Expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}
std::vector<FakeScheduler::RevertToCall> FakeScheduler::RevertTos() const {
  std::lock_guard lock(mu_);
  return revertTos_;
}
std::vector<std::shared_ptr<EligibleDevicesProvider>> FakeScheduler::Providers() const {
  std::lock_guard lock(mu_);
  return providers_;
}

BalancingActions FakeScheduler::ActiveBalancingActions() const {
  std::lock_guard lock(mu_);
  return rs_.Actions;
}

Spans FakeScheduler::ActiveSchedule() const {
  std::lock_guard lock(mu_);
  // Sorts a copy, so the order held in rs_ stays as it was.
  Spans out = rs_.Spans;
  out.sort();
  return out;
}

Result<void> FakeScheduler::AddScheduleSpan(Span& span) {
  std::lock_guard lock(mu_);
  if (auto e = begin("AddScheduleSpan")) return base::Fail(*e);
  // An invalid span is refused after begin, so the attempt shows in Calls but not in AddedSpans.
  if (auto r = span.Verify(); !r) return base::Fail(base::Error::Wrap(r.error(), kInvalidSpan));
  rs_.addSpan(span);
  // Copied after addSpan, so that the record has the id the span was given there.
  added_.push_back(span);
  return {};
}

Result<void> FakeScheduler::CleanUpBalancingActions(const std::string& source,
                                                    const std::vector<std::int64_t>& deviceIDs) {
  std::lock_guard lock(mu_);
  if (auto e = begin("CleanUpBalancingActions")) return base::Fail(*e);
  rs_.cleanUpBalancingActions(source, deviceIDs);
  return {};
}

Result<void> FakeScheduler::GiveBackChargers(const std::vector<std::int64_t>& deviceIDs) {
  std::lock_guard lock(mu_);
  if (auto e = begin("GiveBackChargers")) return base::Fail(*e);
  givenBack_.push_back(deviceIDs);
  // Restore actions stay, and so do the actions of devices not listed. An empty list removes
  // nothing but is still recorded in GivenBack.
  std::erase_if(rs_.Actions, [&](const BalancingAction& a) {
    return a.Source != RestoreSource &&
           std::find(deviceIDs.begin(), deviceIDs.end(), a.DeviceID) != deviceIDs.end();
  });
  return {};
}

std::vector<std::vector<std::int64_t>> FakeScheduler::GivenBack() const {
  std::lock_guard lock(mu_);
  return givenBack_;
}

Result<void> FakeScheduler::KeepChargerBefore(const BalancingAction& before) {
  std::lock_guard lock(mu_);
  if (auto e = begin("KeepChargerBefore")) return base::Fail(*e);
  // A later state for the same device is dropped without an error: 16 A kept first for device 3
  // stays when 6 A follows, since the second would already be the guards' doing.
  if (befores_.FilterDevices({before.DeviceID}).empty()) befores_.push_back(before);
  return {};
}

BalancingActions FakeScheduler::Befores() const {
  std::lock_guard lock(mu_);
  return befores_;
}

Result<void> FakeScheduler::WithdrawBalancingActions(const std::string& source,
                                                     const std::vector<std::int64_t>& deviceIDs) {
  std::lock_guard lock(mu_);
  if (auto e = begin("WithdrawBalancingActions")) return base::Fail(*e);
  // Source and device must both match, so another source's action for the same device stays in
  // force.
  std::erase_if(rs_.Actions, [&](const BalancingAction& a) {
    return a.Source == source &&
           std::find(deviceIDs.begin(), deviceIDs.end(), a.DeviceID) != deviceIDs.end();
  });
  return {};
}

std::vector<std::int64_t> FakeScheduler::ControlledDevices() const {
  std::lock_guard lock(mu_);
  return controlledDevices(rs_);
}

// Merged afresh from the device's held actions on each call, so it follows every change to them at
// once.
std::optional<schedule::EffectiveBalancingAction> FakeScheduler::EffectiveBalancingAction(
    std::int64_t deviceID) const {
  std::lock_guard lock(mu_);
  return mergeBalancingActions(rs_.Actions.FilterDevices({deviceID}));
}

schedule::EffectiveSchedule FakeScheduler::EffectiveSchedule() const {
  std::lock_guard lock(mu_);
  return effective_;
}

// Takes no lock itself: EffectiveSchedule locks mu_, and holding it here as well would deadlock.
void FakeScheduler::EffectiveScheduleInto(schedule::EffectiveSchedule& out) const {
  out = EffectiveSchedule();
}

std::optional<Span> FakeScheduler::EffectiveScheduleSpan(std::int64_t deviceID) const {
  std::lock_guard lock(mu_);
  return rs_.effectiveDeviceSpan(deviceID);
}

Result<void> FakeScheduler::EnsureBalancingActions(const std::string& source,
                                                   BalancingActions actions) {
  std::lock_guard lock(mu_);
  // Recorded before SetSource, so a test sees the actions as the caller passed them.
  ensuredActions_.push_back({source, actions});
  if (auto e = begin("EnsureBalancingActions")) return base::Fail(*e);
  // The source is set before Verify, so the check sees the actions in the form they will be held.
  // Either failure returns before rs_ is touched.
  if (auto r = actions.SetSource(source); !r) return r;
  if (auto r = actions.Verify(); !r)
    return base::Fail(base::Error::Wrap(r.error(), "scheduler: invalid balancing action"));
  rs_.ensureBalancingActions(source, std::move(actions), clock_.Now());
  return {};
}

Result<void> FakeScheduler::EnsureScheduleSpans(const Tier& tier, const std::string& source,
                                                Spans spans, bool extend) {
  std::lock_guard lock(mu_);
  // Copies the spans, because they are moved into rs_ below.
  ensuredSpans_.push_back({tier, source, spans, extend});
  if (auto e = begin("EnsureScheduleSpans")) return base::Fail(*e);
  rs_.ensureSpansSchedule(tier, source, std::move(spans), clock_.Now(), extend);
  return {};
}

Result<void> FakeScheduler::ExpireScheduleSpan(const std::string& spanID, bool reverted, bool cut) {
  std::lock_guard lock(mu_);
  expired_.push_back({spanID, reverted, cut});
  if (auto e = begin("ExpireScheduleSpan")) return base::Fail(*e);
  rs_.expireSpan(spanID, reverted, clock_.Now(), cut);
  return {};
}

Result<std::vector<std::int64_t>> FakeScheduler::ProcessBalancingActions(
    const std::vector<std::int64_t>& deviceIDs) {
  std::lock_guard lock(mu_);
  if (auto e = begin("ProcessBalancingActions")) return base::Fail(*e);
  std::vector<std::int64_t> out;
  for (const BalancingAction& a : rs_.removeGhostBalancingActions(deviceIDs))
    if (std::ranges::find(out, a.DeviceID) == out.end()) out.push_back(a.DeviceID);
  return out;
}

Result<std::vector<std::int64_t>> FakeScheduler::ProcessScheduleSpans(
    const base::Time& now, const std::vector<std::int64_t>& deviceIDs) {
  std::lock_guard lock(mu_);
  if (auto e = begin("ProcessScheduleSpans")) return base::Fail(*e);
  std::vector<std::int64_t> out;
  for (const Span& s : rs_.processSpans(now, deviceIDs))
    if (std::ranges::find(out, s.DeviceID) == out.end()) out.push_back(s.DeviceID);
  // The cut-off is 48 hours before the caller's now, for example 3 March 12:00 for 5 March 12:00,
  // while the last argument is the fake's own clock. A test that moves only one of the two gets
  // differing times here. The ids in out were gathered before this, so truncation does not alter
  // the answer.
  rs_.truncateSpans(now.Add(-std::chrono::hours(48)), deviceIDs, clock_.Now());
  return out;
}

// Does not pass through begin, so it is absent from Calls and FailNext cannot make it fail.
void FakeScheduler::RegisterEligibleDevicesProvider(std::shared_ptr<EligibleDevicesProvider> p) {
  std::lock_guard lock(mu_);
  providers_.push_back(std::move(p));
}

Result<Spans> FakeScheduler::Schedule(const base::Time& from, const base::Time& to) const {
  std::lock_guard lock(mu_);
  // Only a span's start is tested against the range; its end plays no part.
  Spans out = rs_.Spans.Filter({[&](const Span& s) { return inKeyRange(s.From, from, to); }});
  out.sort();
  return out;
}

Result<void> FakeScheduler::SetScheduleSpanRevertTo(const std::string& spanID,
                                                    const devicemanager::StateValue& state) {
  std::lock_guard lock(mu_);
  // Recorded even when the call then fails, so RevertTos counts attempts, not changes made.
  revertTos_.push_back({spanID, state});
  if (auto e = begin("SetScheduleSpanRevertTo")) return base::Fail(*e);
  rs_.setRevertTo(spanID, state);
  return {};
}

}  // namespace loadwarden::schedule::testing
