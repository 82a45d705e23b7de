#pragma once
// The records with which the guards state what they want of the devices: spans (keep a device
// scaled up, scaled down, or left alone over a window, with a tier that ranks it against other
// guards' spans) and balancing actions (a charger's target current and phase mode from one
// source), the merged per-device views of them, and the user's override request. Their JSON form
// is what the key-value database stores and what the reports send, so key order and omission
// rules are a stored format.
//
//   Span s = NewSpan(7, from, to, TierGuardianship, "", SpanTypeKeepScaledDown, "max_guard", true);
//   if (auto ok = s.Verify(); !ok) return ok;
//   Spans active = held.Filter({FilterSpanByDeviceIDs({7}), FilterSpanByStatuses({"active"})});
//
// Every record is a plain value with value equality: a copy shares nothing with its original
// (RevertTo included), and lists hold values. "Now" comes from the caller's clock. Values are
// thread-compatible; the scheduler guards the ones it holds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/devicemanager/state.h"

namespace loadwarden::schedule {

// The priority class of a span. A text outside the table ranks 0, below every tier in it.
using Tier = std::string;
inline const Tier TierOptimization = "optimization";       // price guard
inline const Tier TierFlexibility = "flexibility";         // produced by no component
inline const Tier TierOverride = "override";               // user overrides
inline const Tier TierGuardianship = "guardianship";       // max guard
inline const Tier TierForcedOverride = "forced_override";  // user overrides
inline const Tier TierBalance = "balance";                 // balance guard

int Priority(std::string_view tier);
// Strictly higher priority: equal tiers never override each other.
bool Overrides(std::string_view tier, std::string_view other);

using SpanStatus = std::string;
inline const SpanStatus SpanStatusPending = "pending";
inline const SpanStatus SpanStatusActive = "active";
inline const SpanStatus SpanStatusExpired = "expired";

using SpanType = std::string;
inline const SpanType SpanTypeKeepScaledUp = "keep_scaled_up";
inline const SpanType SpanTypeKeepScaledDown = "keep_scaled_down";
inline const SpanType SpanTypeSkipControl = "skip_control";

// Why a price guard span exists; empty for every other span.
using SpanContext = std::string;
inline const SpanContext SpanContextLowPrice = "low_price";
inline const SpanContext SpanContextHighPrice = "high_price";
inline const SpanContext SpanContextDeparture = "departure";
inline const SpanContext SpanContextFallback = "fallback";

struct Span {
  std::string SpanID;  // set by the scheduler when it accepts the span
  std::int64_t DeviceID = 0;
  base::Time From;
  base::Time To;
  schedule::Tier Tier;
  SpanContext Context;
  base::Time ContextTime;  // a charger's departure time for "departure"; zero otherwise
  SpanType Type;
  std::string Source;
  bool Revert = false;  // restore the state from before the span when it ends
  std::optional<devicemanager::StateValue> RevertTo;
  bool Reverted = false;
  SpanStatus Status;
  base::Time ActivatedAt;
  base::Time ExpiredAt;

  // The first failed check, in a fixed order: device, times, their order, tier (balance spans
  // never come this way), type, source.
  base::Result<void> Verify() const;
  // The record key: From as whole UTC seconds, "_", the id; keys sort by start second.
  std::string key() const;
  bool isRevertible() const { return Revert && !Reverted; }
  // Same device, tier, context, type, revert flag and source, and the same window as instants.
  bool isSameSpan(const Span& o) const;
  // As isSameSpan without the window.
  bool hasSameSubject(const Span& o) const;
  // One window ends where the other begins.
  bool isAdjacent(const Span& o) const;
  // Widens the window to cover [from, to]; never narrows it.
  void extend(const base::Time& from, const base::Time& to);

  friend bool operator==(const Span&, const Span&) = default;
};

// A new pending span without id, revert state or times other than its window.
Span NewSpan(std::int64_t deviceID, base::Time from, base::Time to, Tier tier, SpanContext context,
             SpanType type, std::string source, bool revert);

using SpanFilter = std::function<bool(const Span&)>;

class Spans : public std::vector<Span> {
 public:
  using std::vector<Span>::vector;

  // Copies of the spans that pass every filter, in order; no filter passes all.
  Spans Filter(const std::vector<SpanFilter>& filters = {}) const;
  std::optional<Span> Find(const std::vector<SpanFilter>& filters = {}) const;
  std::optional<std::size_t> findIndex(const std::vector<SpanFilter>& filters = {}) const;
  // The first span's Verify failure, unchanged.
  base::Result<void> Verify() const;
  // One pass: a span adjacent to a span of the same subject already in the result widens the
  // first such span and is dropped. Out-of-order input may stay unmerged although it touches.
  Spans mergeAdjacent() const;
  // By From, earliest first; equal starts keep their order.
  void sort();
};

SpanFilter FilterSpanByIDs(std::vector<std::string> ids);
SpanFilter FilterSpanOutByIDs(std::vector<std::string> ids);
SpanFilter FilterSpanByDeviceIDs(std::vector<std::int64_t> ids);
SpanFilter FilterSpanOutByDeviceIDs(std::vector<std::int64_t> ids);
SpanFilter FilterSpanByStatuses(std::vector<SpanStatus> statuses);
SpanFilter FilterSpanByTiers(std::vector<Tier> tiers);
SpanFilter FilterSpanBySources(std::vector<std::string> sources);
// To at or before t.
SpanFilter FilterSpanIfOlderThan(base::Time t);
// To after t.
SpanFilter FilterSpanIfNewerThan(base::Time t);
SpanFilter FilterSpanIfAdjacent(Span s);
// Windows that share more than a boundary.
SpanFilter FilterSpanIfOverlapping(Span s);
SpanFilter FilterSpanIfSame(Span s);
SpanFilter FilterSpanIfSameSubject(Span s);
SpanFilter FilterSpanIfRevertible();

// The source of the action that gives a charger its full current and phases back once a guard
// let go of it.
inline const std::string RestoreSource = "loadwarden";
// The source of the balance guard's actions and spans: the merge keeps its phases for the fuse,
// and an action stored before actions had a source is the balance guard's.
inline const std::string BalanceGuardSource = "balance_guard";

// One set of phases the fuse allows a charger and the current it allows on each of them, as the
// balance guard states it: the merge picks one within the power the other actions allow.
struct PhaseChoice {
  devicemanager::PhaseMode PhaseMode;
  std::int64_t Current = 0;  // A
  // The least current the other actions' power must allow on each of these phases, A; 0 takes
  // them within any power.
  std::int64_t LeastAllowed = 0;
  // Taken only once every guard that bounds the charger's power has said it.
  bool AwaitsPower = false;
  // The current kept while a guard that bounds the charger's power has not said it; 0 keeps
  // Current.
  std::int64_t UnboundCurrent = 0;

  friend bool operator==(const PhaseChoice&, const PhaseChoice&) = default;
};

struct BalancingAction {
  std::string ID;  // set by the scheduler when it accepts an action without one
  std::string Source;
  base::Time CreatedAt;
  std::int64_t DeviceID = 0;
  std::int64_t TargetOfferedCurrent = 0;  // A
  devicemanager::PhaseMode TargetPhaseMode;
  // What the fuse allows, best first, where the target is not all: the target is the first
  // choice. Empty for every other source and for a target that stands within any power.
  std::vector<PhaseChoice> Choices;
  // Among the one-phase choices, the one phase another action names comes first: a charger
  // leaving three phases goes where the other guard sends it, not twice.
  bool FollowsPhase = false;

  base::Result<void> Verify() const;
  // Gives the action an id and the creation time `now` where it has none.
  BalancingAction& prepare(base::Time now);
  // CreatedAt as whole UTC seconds, "_", the id.
  std::string key() const;
  // Same device, source, targets and choices: what the scheduler treats as one wish.
  bool hasSameTarget(const BalancingAction& o) const;

  friend bool operator==(const BalancingAction&, const BalancingAction&) = default;
};

BalancingAction NewBalancingAction(std::int64_t deviceID, std::string source,
                                   std::int64_t targetOfferedCurrent,
                                   devicemanager::PhaseMode targetPhaseMode);

class BalancingActions : public std::vector<BalancingAction> {
 public:
  using std::vector<BalancingAction>::vector;

  BalancingActions FilterDevices(const std::vector<std::int64_t>& ids) const;
  BalancingActions FilterOutDevices(const std::vector<std::int64_t>& ids) const;
  BalancingActions FilterSource(std::string_view source) const;
  BalancingActions FilterOutSource(std::string_view source) const;
  // An empty source fails with "source cannot be empty" and changes nothing.
  base::Result<void> SetSource(const std::string& source);
  base::Result<void> Verify() const;
};

// The merge of every action of one charger: the current and the phase mode may come from
// different actions.
struct EffectiveBalancingAction {
  std::string PhaseModeActionID;
  std::string OfferedCurrentActionID;
  base::Time CreatedAt;  // of the current's action
  std::int64_t DeviceID = 0;
  std::int64_t TargetOfferedCurrent = 0;
  std::string TargetOfferedCurrentSource;
  devicemanager::PhaseMode TargetPhaseMode;
  std::string TargetPhaseModeSource;

  friend bool operator==(const EffectiveBalancingAction&,
                         const EffectiveBalancingAction&) = default;
};

// What a device is being controlled for, and how, as the effective schedule names it.
using EffectiveControl = std::string;
using EffectiveControlType = std::string;

struct EffectiveDeviceSchedule {
  std::int64_t DeviceID = 0;
  bool Controlled = false;
  std::string EffectiveSpanID;
  schedule::EffectiveControl EffectiveControl;
  schedule::EffectiveControlType EffectiveControlType;
  std::optional<base::Time> EffectiveControlTimeContext;
  schedule::Spans Spans;
  BalancingActions Actions;
  std::optional<EffectiveBalancingAction> EffectiveAction;

  friend bool operator==(const EffectiveDeviceSchedule&, const EffectiveDeviceSchedule&) = default;
};

class EffectiveSchedule : public std::vector<EffectiveDeviceSchedule> {
 public:
  using std::vector<EffectiveDeviceSchedule>::vector;

  // A copy of the first line of the device.
  std::optional<EffectiveDeviceSchedule> Find(std::int64_t deviceID) const;
};

// The body of the add-override command.
struct OverrideSpanRequest {
  std::int64_t DeviceID = 0;
  base::Time From;
  base::Time To;
  schedule::Tier Tier;
  SpanContext Context;
  SpanType Type;
  std::string Source;

  // Like Span::Verify, but at most 24 hours long, only the two override tiers, and its context and
  // source free texts (at most 256 bytes, no control character): they come from outside.
  base::Result<void> Verify() const;
  // A pending span of the request, without revert.
  schedule::Span Span() const;

  friend bool operator==(const OverrideSpanRequest&, const OverrideSpanRequest&) = default;
};

}  // namespace loadwarden::schedule

// The lists travel as JSON arrays of their records.
namespace loadwarden::schedule::detail {
template <typename L>
struct ListCodec {
  using V = std::vector<typename L::value_type>;
  static void Write(base::json::Writer& w, const L& v) { base::json::WriteValue<V>(w, v); }
  static base::Result<void> Read(const base::json::OrderedValue& v, L& out) {
    return base::json::ReadValue<V>(v, out);
  }
  static void ReadNull(L& out) { out.clear(); }
  static bool IsEmpty(const L& v) { return v.empty(); }
};
}  // namespace loadwarden::schedule::detail

template <>
struct base::json::Codec<loadwarden::schedule::Spans>
    : loadwarden::schedule::detail::ListCodec<loadwarden::schedule::Spans> {};
template <>
struct base::json::Codec<loadwarden::schedule::BalancingActions>
    : loadwarden::schedule::detail::ListCodec<loadwarden::schedule::BalancingActions> {};
template <>
struct base::json::Codec<loadwarden::schedule::EffectiveSchedule>
    : loadwarden::schedule::detail::ListCodec<loadwarden::schedule::EffectiveSchedule> {};

template <>
struct base::json::Fields<loadwarden::schedule::Span> {
  using R = loadwarden::schedule::Span;
  static constexpr auto value = std::tuple{Field("span_id", &R::SpanID),
                                           Field("device_id", &R::DeviceID),
                                           Field("from", &R::From),
                                           Field("to", &R::To),
                                           Field("tier", &R::Tier),
                                           Field("context", &R::Context, kOmitEmpty),
                                           Field("context_time", &R::ContextTime),
                                           Field("type", &R::Type),
                                           Field("source", &R::Source),
                                           Field("revert", &R::Revert, kOmitEmpty),
                                           Field("revert_to", &R::RevertTo, kOmitEmpty),
                                           Field("reverted", &R::Reverted, kOmitEmpty),
                                           Field("status", &R::Status),
                                           Field("activated_at", &R::ActivatedAt),
                                           Field("expired_at", &R::ExpiredAt)};
};

template <>
struct base::json::Fields<loadwarden::schedule::PhaseChoice> {
  using R = loadwarden::schedule::PhaseChoice;
  static constexpr auto value =
      std::tuple{Field("phase_mode", &R::PhaseMode), Field("current", &R::Current),
                 Field("least_allowed", &R::LeastAllowed, kOmitEmpty),
                 Field("awaits_power", &R::AwaitsPower, kOmitEmpty),
                 Field("unbound_current", &R::UnboundCurrent, kOmitEmpty)};
};

template <>
struct base::json::Fields<loadwarden::schedule::BalancingAction> {
  using R = loadwarden::schedule::BalancingAction;
  static constexpr auto value =
      std::tuple{Field("id", &R::ID),
                 Field("source", &R::Source),
                 Field("created_at", &R::CreatedAt),
                 Field("device_id", &R::DeviceID),
                 Field("target_offered_current", &R::TargetOfferedCurrent),
                 Field("target_phase_mode", &R::TargetPhaseMode),
                 Field("choices", &R::Choices, kOmitEmpty),
                 Field("follows_phase", &R::FollowsPhase, kOmitEmpty)};
};

template <>
struct base::json::Fields<loadwarden::schedule::EffectiveBalancingAction> {
  using R = loadwarden::schedule::EffectiveBalancingAction;
  static constexpr auto value =
      std::tuple{Field("phase_mode_action_id", &R::PhaseModeActionID),
                 Field("offered_current_action_id", &R::OfferedCurrentActionID),
                 Field("created_at", &R::CreatedAt),
                 Field("device_id", &R::DeviceID),
                 Field("target_offered_current", &R::TargetOfferedCurrent),
                 Field("target_offered_current_source", &R::TargetOfferedCurrentSource),
                 Field("target_phase_mode", &R::TargetPhaseMode),
                 Field("target_phase_mode_source", &R::TargetPhaseModeSource)};
};

template <>
struct base::json::Fields<loadwarden::schedule::EffectiveDeviceSchedule> {
  using R = loadwarden::schedule::EffectiveDeviceSchedule;
  static constexpr auto value = std::tuple{
      Field("device_id", &R::DeviceID),
      Field("controlled", &R::Controlled),
      Field("effective_span_id", &R::EffectiveSpanID, kOmitEmpty),
      Field("effective_control", &R::EffectiveControl, kOmitEmpty),
      Field("effective_control_type", &R::EffectiveControlType, kOmitEmpty),
      Field("effective_control_time_context", &R::EffectiveControlTimeContext, kOmitEmpty),
      Field("spans", &R::Spans, kOmitEmpty),
      Field("actions", &R::Actions, kOmitEmpty),
      Field("effective_action", &R::EffectiveAction, kOmitEmpty)};
};

template <>
struct base::json::Fields<loadwarden::schedule::OverrideSpanRequest> {
  using R = loadwarden::schedule::OverrideSpanRequest;
  static constexpr auto value = std::tuple{Field("device_id", &R::DeviceID),
                                           Field("from", &R::From),
                                           Field("to", &R::To),
                                           Field("tier", &R::Tier),
                                           Field("context", &R::Context, kOmitEmpty),
                                           Field("type", &R::Type),
                                           Field("source", &R::Source)};
};
