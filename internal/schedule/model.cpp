/*
 * Builds, checks, compares and selects the spans and balancing actions of a schedule. An override
 * request is checked by its own Verify and turned into a pending span by NewSpan. Verify functions
 * stop at the first failed check and return its error. Span filters are closures owning their
 * values, which Filter and Find apply together, so a span must pass each one given. Spans that
 * touch and share a subject can be joined by mergeAdjacent, which works on a copy. Nothing here
 * takes a lock, so callers sharing a list must guard it themselves.
 */
#include "internal/schedule/model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "base/clock.h"
#include "base/peer_text.h"
#include "base/random.h"
#include "brackenfold/config/validate.h"
#include "internal/schedule/list_helpers.h"

namespace loadwarden::schedule {

namespace {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;

struct TierRank {
  std::string_view tier;
  int priority;
};
// A higher number wins: guardianship (4) overrides override (3) but yields to forced_override (5).
// Ranks start at 1, which leaves 0 for an unknown tier.
constexpr std::array<TierRank, 6> kTierRanks{{{"optimization", 1},
                                              {"flexibility", 2},
                                              {"override", 3},
                                              {"guardianship", 4},
                                              {"forced_override", 5},
                                              {"balance", 6}}};

// Balance spans are made by the balance guard's own ensure path, never by a verified request.
constexpr std::array<std::string_view, 5> kVerifiedTiers{"optimization", "flexibility", "override",
                                                         "guardianship", "forced_override"};
// Narrower than kVerifiedTiers: an override request for guardianship, say, is refused although a
// span of that tier passes.
constexpr std::array<std::string_view, 2> kOverrideTiers{"override", "forced_override"};
constexpr std::array<std::string_view, 3> kSpanTypes{"keep_scaled_up", "keep_scaled_down",
                                                     "skip_control"};

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalid); }

// Matches the exact text, so an empty value is refused with the rest. The value comes from the
// caller and is quoted before it goes into the error text.
template <std::size_t N>
Result<void> CheckOneOf(std::string_view what, std::string_view value,
                        const std::array<std::string_view, N>& allowed) {
  if (contains(allowed, value)) return {};
  return Fail(Invalid(fmt::format("scheduler: invalid {} {}, allowed values are: {}", what,
                                  base::QuotePeerText(value), fmt::join(allowed, ", "))));
}

// The checks a span and an override request share, up to where the request adds its length.
Result<void> CheckSubjectAndWindow(std::int64_t deviceID, const base::Time& from,
                                   const base::Time& to) {
  if (deviceID == 0) return Fail(Invalid("scheduler: device ID must be set"));
  // Unset times are refused before the comparison below, which would otherwise let a zero from
  // through as an early instant.
  if (from.IsZero() || to.IsZero()) return Fail(Invalid("scheduler: from and to must be set"));
  if (from.After(to)) return Fail(Invalid("scheduler: from must be before to"));
  return {};
}

// Kept apart from CheckSubjectAndWindow because both callers check the tier in between, each
// against its own list.
Result<void> CheckTypeAndSource(std::string_view type, std::string_view source) {
  if (auto r = CheckOneOf("span type", type, kSpanTypes); !r) return r;
  if (source.empty()) return Fail(Invalid("scheduler: source must be set"));
  return {};
}

// In UTC one instant gives one text whatever zone t carries. With the time in front, keys sort by
// time, and the id separates records of the same instant.
std::string RecordKey(const base::Time& t, std::string_view id) {
  return fmt::format("{}_{}", t.UTC().FormatRFC3339(), id);
}

}  // namespace

// An unknown tier gets 0 and so ranks below each known one.
int Priority(std::string_view tier) {
  for (const auto& r : kTierRanks)
    if (r.tier == tier) return r.priority;
  return 0;
}

// Strictly higher: a tier does not override itself, and of two unknown tiers (0 and 0) neither
// overrides the other.
bool Overrides(std::string_view tier, std::string_view other) {
  return Priority(tier) > Priority(other);
}

// ---- Span ----

Result<void> Span::Verify() const {
  // SpanID, Status and Context are not checked, so a span fresh from NewSpan, still without an ID,
  // can pass.
  if (auto r = CheckSubjectAndWindow(DeviceID, From, To); !r) return r;
  if (auto r = CheckOneOf("tier", Tier, kVerifiedTiers); !r) return r;
  return CheckTypeAndSource(Type, Source);
}

// Depends on From, so the key changes when extend moves the start earlier.
std::string Span::key() const { return RecordKey(From, SpanID); }

// Leaves out the window, SpanID and Status: spans that differ in these still count as the same
// subject and can be merged.
bool Span::hasSameSubject(const Span& o) const {
  return DeviceID == o.DeviceID && Tier == o.Tier && Context == o.Context && Type == o.Type &&
         Revert == o.Revert && Source == o.Source;
}

bool Span::isSameSpan(const Span& o) const {
  // The window first: it tells most spans apart without comparing texts.
  return From == o.From && To == o.To && hasSameSubject(o);
}

// The ends must meet exactly: 10-11 and 11-12 are adjacent, 10-11:30 and 11-12 are not. The
// subject is not compared.
bool Span::isAdjacent(const Span& o) const { return To == o.From || From == o.To; }

// Can widen the window but not shrink it. A gap between the two windows would be covered as well,
// so mergeAdjacent calls this for touching spans.
void Span::extend(const base::Time& from, const base::Time& to) {
  if (from.Before(From)) From = from;
  if (to.After(To)) To = to;
}

// Checks nothing and sets no SpanID; the span starts out pending.
Span NewSpan(std::int64_t deviceID, base::Time from, base::Time to, Tier tier, SpanContext context,
             SpanType type, std::string source, bool revert) {
  Span s;
  s.DeviceID = deviceID;
  s.From = std::move(from);
  s.To = std::move(to);
  s.Tier = std::move(tier);
  s.Context = std::move(context);
  s.Type = std::move(type);
  s.Source = std::move(source);
  s.Revert = revert;
  s.Status = SpanStatusPending;
  return s;
}

// ---- Spans ----

Spans Spans::Filter(const std::vector<SpanFilter>& filters) const {
  return keepIf(*this, [&](const Span& s) { return passesAll(filters, s); });
}

// Returns a copy of the first match, so changing it leaves the list as it was; findIndex gives the
// position for changes in place.
std::optional<Span> Spans::Find(const std::vector<SpanFilter>& filters) const {
  if (auto i = findIndex(filters)) return (*this)[*i];
  return std::nullopt;
}

std::optional<std::size_t> Spans::findIndex(const std::vector<SpanFilter>& filters) const {
  for (std::size_t i = 0; i < size(); ++i)
    if (passesAll(filters, (*this)[i])) return i;
  return std::nullopt;
}

Result<void> Spans::Verify() const {
  for (const Span& s : *this)
    if (auto r = s.Verify(); !r) return r;
  return {};
}

Spans Spans::mergeAdjacent() const {
  // The result's spans by the instants where they start and end: a span looks only at those it
  // could touch, not at every span before it (the price guard hands over a day of slots on each
  // cycle). Of the candidates the earliest in the result wins, as a scan from the front would.
  struct Ends {
    std::vector<std::size_t> starting, ending;
  };
  // Kept in step with out: index i is listed under the current From and To of out[i].
  std::map<base::Time, Ends> ends;
  auto enter = [&](std::size_t i, const Span& s) {
    ends[s.From].starting.push_back(i);
    ends[s.To].ending.push_back(i);
  };
  auto leave = [&](std::size_t i, const Span& s) {
    std::erase(ends[s.From].starting, i);
    std::erase(ends[s.To].ending, i);
  };
  Spans out;
  out.reserve(size());
  // With one subject, 10-11, 11-12 and 12-13 become 10-13: the second extends the first to 10-12,
  // and the third then finds that new end at 12.
  for (const Span& s : *this) {
    std::optional<std::size_t> into;
    auto consider = [&](const base::Time& at, std::vector<std::size_t> Ends::*side) {
      auto e = ends.find(at);
      if (e == ends.end()) return;
      // Keeps the lowest matching index over both calls of consider, so the order of those calls
      // does not matter.
      for (std::size_t j : e->second.*side)
        if ((!into || j < *into) && out[j].hasSameSubject(s)) into = j;
    };
    consider(s.From, &Ends::ending);
    consider(s.To, &Ends::starting);
    if (!into) {
      // out.size() is the index s is about to get, so this must come before the push_back.
      enter(out.size(), s);
      out.push_back(s);
      continue;
    }
    Span& m = out[*into];
    // Must run before extend: leave looks the span up by its old ends, and after the change the
    // old entries would stay behind. The merged span keeps the SpanID and Status of the earlier
    // one.
    leave(*into, m);
    m.extend(s.From, s.To);
    enter(*into, m);
  }
  return out;
}

void Spans::sort() {
  // The held spans mostly stay in order between two cycles: a stable sort of them would move
  // every span for nothing.
  if (std::ranges::is_sorted(*this, {}, &Span::From)) return;
  // Compares From alone, so spans that start together keep their order.
  std::stable_sort(begin(), end(), [](const Span& a, const Span& b) { return a.From < b.From; });
}

// ---- Span filters ----

SpanFilter FilterSpanByIDs(std::vector<std::string> ids) {
  // An empty list matches no span here, while in FilterSpanOutByIDs it matches every span. The
  // other list filters below follow the same rule.
  return fieldIn(&Span::SpanID, std::move(ids));
}
SpanFilter FilterSpanOutByIDs(std::vector<std::string> ids) {
  return fieldIn(&Span::SpanID, std::move(ids), false);
}
SpanFilter FilterSpanByDeviceIDs(std::vector<std::int64_t> ids) {
  return fieldIn(&Span::DeviceID, std::move(ids));
}
SpanFilter FilterSpanOutByDeviceIDs(std::vector<std::int64_t> ids) {
  return fieldIn(&Span::DeviceID, std::move(ids), false);
}
SpanFilter FilterSpanByStatuses(std::vector<SpanStatus> statuses) {
  return fieldIn(&Span::Status, std::move(statuses));
}
SpanFilter FilterSpanByTiers(std::vector<Tier> tiers) {
  return fieldIn(&Span::Tier, std::move(tiers));
}
SpanFilter FilterSpanBySources(std::vector<std::string> sources) {
  return fieldIn(&Span::Source, std::move(sources));
}
// A span ending exactly at t counts as older. FilterSpanIfNewerThan is the exact opposite, so a
// span matches one of the two for the same t.
SpanFilter FilterSpanIfOlderThan(base::Time t) {
  return [t = std::move(t)](const Span& s) { return !s.To.After(t); };
}
SpanFilter FilterSpanIfNewerThan(base::Time t) {
  return [t = std::move(t)](const Span& s) { return s.To.After(t); };
}
SpanFilter FilterSpanIfAdjacent(Span other) {
  return [o = std::move(other)](const Span& s) { return o.isAdjacent(s); };
}
// Both comparisons are strict, so windows that merely touch do not overlap: for 10-11 and 11-12,
// 11 is not after 11.
SpanFilter FilterSpanIfOverlapping(Span other) {
  return
      [o = std::move(other)](const Span& s) { return o.From.Before(s.To) && o.To.After(s.From); };
}
SpanFilter FilterSpanIfSame(Span other) {
  return [o = std::move(other)](const Span& s) { return o.isSameSpan(s); };
}
SpanFilter FilterSpanIfSameSubject(Span other) {
  return [o = std::move(other)](const Span& s) { return o.hasSameSubject(s); };
}
SpanFilter FilterSpanIfRevertible() {
  return [](const Span& s) { return s.isRevertible(); };
}

// ---- Balancing actions ----

Result<void> BalancingAction::Verify() const {
  if (DeviceID == 0) return Fail(Invalid("scheduler: device ID must be set"));
  if (Source.empty()) return Fail(Invalid("scheduler: source must be set"));
  if (TargetOfferedCurrent <= 0) return Fail(Invalid("scheduler: limit amperage must be > 0"));
  return {};
}

// Fills in what is unset and leaves the rest, so a second call changes neither ID nor CreatedAt.
// key() is built from both, so call this before using it.
BalancingAction& BalancingAction::prepare(base::Time now) {
  if (ID.empty()) ID = base::NewUUID();
  if (CreatedAt.IsZero()) CreatedAt = now;
  return *this;
}

std::string BalancingAction::key() const { return RecordKey(CreatedAt, ID); }

// Ignores ID and CreatedAt, so a newly made action asking for the same thing compares equal to an
// older one.
bool BalancingAction::hasSameTarget(const BalancingAction& o) const {
  return DeviceID == o.DeviceID && Source == o.Source &&
         TargetOfferedCurrent == o.TargetOfferedCurrent && TargetPhaseMode == o.TargetPhaseMode &&
         Choices == o.Choices && FollowsPhase == o.FollowsPhase;
}

// Leaves ID and CreatedAt for prepare. The source may be empty at first, but SetSource must fill
// it before Verify.
BalancingAction NewBalancingAction(std::int64_t deviceID, std::string source,
                                   std::int64_t targetOfferedCurrent,
                                   devicemanager::PhaseMode targetPhaseMode) {
  BalancingAction a;
  a.DeviceID = deviceID;
  a.Source = std::move(source);
  a.TargetOfferedCurrent = targetOfferedCurrent;
  a.TargetPhaseMode = std::move(targetPhaseMode);
  return a;
}

BalancingActions BalancingActions::FilterDevices(const std::vector<std::int64_t>& ids) const {
  return keepIf(*this, [&](const BalancingAction& a) { return contains(ids, a.DeviceID); });
}
BalancingActions BalancingActions::FilterOutDevices(const std::vector<std::int64_t>& ids) const {
  return keepIf(*this, [&](const BalancingAction& a) { return !contains(ids, a.DeviceID); });
}
BalancingActions BalancingActions::FilterSource(std::string_view source) const {
  return keepIf(*this, [&](const BalancingAction& a) { return a.Source == source; });
}
BalancingActions BalancingActions::FilterOutSource(std::string_view source) const {
  return keepIf(*this, [&](const BalancingAction& a) { return a.Source != source; });
}

Result<void> BalancingActions::SetSource(const std::string& source) {
  // Refused before the loop, so a failure leaves the actions unchanged. On success any earlier
  // source is overwritten.
  if (source.empty()) return Fail(Invalid("source cannot be empty"));
  for (BalancingAction& a : *this) a.Source = source;
  return {};
}

Result<void> BalancingActions::Verify() const {
  // An empty list passes; otherwise the first bad action decides the error.
  for (const BalancingAction& a : *this)
    if (auto r = a.Verify(); !r) return r;
  return {};
}

// ---- Effective records ----

std::optional<EffectiveDeviceSchedule> EffectiveSchedule::Find(std::int64_t deviceID) const {
  for (const auto& line : *this)
    if (line.DeviceID == deviceID) return line;
  return std::nullopt;
}

// ---- Override requests ----

Result<void> OverrideSpanRequest::Verify() const {
  if (auto r = CheckSubjectAndWindow(DeviceID, From, To); !r) return r;
  // Exactly 24 hours still passes. The window was checked above, so the difference is not negative
  // here.
  if (To.Sub(From) > std::chrono::hours(24))
    return Fail(Invalid("scheduler: duration of the override cannot be longer than 24 hours"));
  if (auto r = CheckOneOf("tier", Tier, kOverrideTiers); !r) return r;
  if (auto r = CheckTypeAndSource(Type, Source); !r) return r;
  // The caller's own texts are kept with the span, saved with every change of the schedule and
  // sent back in each report of it: bounded as a setting's free text is.
  static const auto kContext = brackenfold::config::FreeText("context");
  // Both validators are built on the first call that gets this far and reused afterwards; being
  // const statics, they are initialized once even with concurrent callers.
  static const auto kSource = brackenfold::config::FreeText("source");
  if (auto r = kContext(Context); !r) return r;
  return kSource(Source);
}

// Does not call Verify, so the request has to be checked first. The last argument sets Revert to
// false.
Span OverrideSpanRequest::Span() const {
  return NewSpan(DeviceID, From, To, Tier, Context, Type, Source, false);
}

}  // namespace loadwarden::schedule
