/*
 * Checks the schedule records against literal expectations: tier ranking, the order in which
 * faults are reported, span predicates and list operations, record keys and the exact JSON text.
 * Most span tests start from one well-formed span, change a field or two and compare the outcome,
 * so a failure points at the changed field. Error texts, keys and JSON are compared with literals
 * because clients and stored data depend on the bytes, so a deliberate change of wording, key
 * order or omission rule has to be made here too. No state passes between tests; times are spelled
 * out, so no result hangs on the current time.
 */
#include "internal/schedule/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "internal/schedule/testing/store_fixture.h"

namespace loadwarden::schedule {
namespace {

using namespace std::chrono_literals;
using base::Time;
using base::Zone;

using testing::At;

// The baseline span, 10:00 to 11:00, which passes Verify unchanged. Several expectations below
// rely on its exact values, such as the one-hour window and the revert flag, so changing it shifts
// other tests.
Span Valid() {
  return NewSpan(7, At(10), At(11), TierGuardianship, "", SpanTypeKeepScaledDown, "max_guard",
                 true);
}

// Maps success to the empty string, so a table can state "passes" and "fails with this text" in
// one column.
std::string ErrorText(const base::Result<void>& r) { return r ? "" : r.error().Text(); }

TEST(Tier, PriorityAndOverrides) {
  struct Case {
    std::string tier, other;
    bool overrides;
  };
  // The unknown tiers show the ranking at its floor: optimization beats "unknown", while "unknown"
  // against "" is 0 against 0 and, being equal, gives false.
  for (const auto& c : {Case{"balance", "guardianship", true}, Case{"override", "override", false},
                        Case{"optimization", "unknown", true}, Case{"unknown", "", false},
                        Case{"forced_override", "balance", false}}) {
    SCOPED_TRACE(c.tier + " over " + c.other);
    EXPECT_EQ(Overrides(c.tier, c.other), c.overrides);
  }
  EXPECT_EQ(Priority("unknown"), 0);
  EXPECT_EQ(Priority(TierBalance), 6);
}

// Cases that break two fields settle the order of the checks: the expected text is that of the
// earlier check, so reordering the checks in Verify fails here even if each one still works.
TEST(SpanVerify, ReportsTheFirstFault) {
  struct Case {
    const char* name;
    std::function<void(Span&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"valid", [](Span&) {}, ""},
      {"from equal to", [](Span& s) { s.To = s.From; }, ""},
      {"no device and no source",
       [](Span& s) {
         s.DeviceID = 0;
         s.Source = "";
       },
       "scheduler: device ID must be set"},
      {"zero to and bad tier",
       [](Span& s) {
         // A zero To also lies before From, yet the "must be set" text is expected, so the zero
         // check has to run before the order check.
         s.To = Time();
         s.Tier = "x";
       },
       "scheduler: from and to must be set"},
      {"to a nanosecond early",
       [](Span& s) {
         // One nanosecond is enough to fail, while the equal-ends case above passes: the window
         // may be empty but not negative, and the comparison must not round to seconds.
         s.To = s.From.Add(-1ns);
         s.Type = "x";
       },
       "scheduler: from must be before to"},
      {"balance tier",
       [](Span& s) {
         // The balance tier is a known one with the top priority, yet it is refused with the same
         // message as an unknown text and is missing from the allowed values.
         s.Tier = TierBalance;
         s.Source = "";
       },
       "scheduler: invalid tier balance, allowed values are: optimization, flexibility, override, "
       "guardianship, forced_override"},
      {"bad type",
       [](Span& s) {
         s.Type = "boost";
         s.Source = "";
       },
       "scheduler: invalid span type boost, allowed values are: keep_scaled_up, keep_scaled_down, "
       "skip_control"},
      {"no source", [](Span& s) { s.Source = ""; }, "scheduler: source must be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Span s = Valid();
    c.change(s);
    EXPECT_EQ(ErrorText(s.Verify()), c.error);
  }
  Spans list{Valid(), Valid(), Valid()};
  // The list check goes span by span: the second span's missing source is reported although the
  // third lacks a device, which ranks earlier within a single span.
  list[1].Source = "";
  list[2].DeviceID = 0;
  EXPECT_EQ(ErrorText(list.Verify()), "scheduler: source must be set");
  EXPECT_TRUE(Spans{}.Verify());
}

TEST(OverrideSpanRequestVerify, LimitsLengthAndTiers) {
  struct Case {
    const char* name;
    std::function<void(OverrideSpanRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases{
      {"24 hours", [](OverrideSpanRequest&) {}, ""},
      {"24 hours and 1 ns", [](OverrideSpanRequest& r) { r.To = r.To.Add(1ns); },
       "scheduler: duration of the override cannot be longer than 24 hours"},
      {"too long and bad tier",
       [](OverrideSpanRequest& r) {
         // At 25 hours with a tier that is not allowed, the length is reported, so it is checked
         // before the tier.
         r.To = r.To.Add(1h);
         r.Tier = TierGuardianship;
       },
       "scheduler: duration of the override cannot be longer than 24 hours"},
      {"guardianship", [](OverrideSpanRequest& r) { r.Tier = TierGuardianship; },
       "scheduler: invalid tier guardianship, allowed values are: override, forced_override"},
      {"from after to", [](OverrideSpanRequest& r) { std::swap(r.From, r.To); },
       "scheduler: from must be before to"},
      {"no type", [](OverrideSpanRequest& r) { r.Type = ""; },
       "scheduler: invalid span type , allowed values are: keep_scaled_up, keep_scaled_down, "
       "skip_control"},
      {"no source", [](OverrideSpanRequest& r) { r.Source = ""; }, "scheduler: source must be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, exactly 24 hours long, so the limit itself is accepted and one
    // case's change cannot leak into the next.
    OverrideSpanRequest r{
        7, At(10), At(10).Add(24h), TierForcedOverride, "", SpanTypeSkipControl, "app"};
    c.change(r);
    EXPECT_EQ(ErrorText(r.Verify()), c.error);
  }
  OverrideSpanRequest r{7, At(10), At(11), TierOverride, "low_price", SpanTypeKeepScaledUp, "app"};
  // Comparing whole records also covers what the request does not carry: the new span must be
  // pending, without an id and with revert off.
  EXPECT_EQ(r.Span(), NewSpan(7, At(10), At(11), TierOverride, "low_price", SpanTypeKeepScaledUp,
                              "app", false));
}

TEST(SpanPredicates, SubjectWindowAndFilters) {
  Span a = Valid(), b = Valid();
  b.From = At(11);
  b.To = At(12);
  EXPECT_TRUE(a.hasSameSubject(b));
  EXPECT_FALSE(a.isSameSpan(b));
  EXPECT_TRUE(a.isAdjacent(b));
  EXPECT_TRUE(b.isAdjacent(a));
  // The windows 10-11 and 11-12 touch at 11:00 only, which counts as adjacent and not as
  // overlapping.
  EXPECT_FALSE(FilterSpanIfOverlapping(a)(b));
  Span c = b;
  // Starting at 10:59 gives one shared minute. That turns the pair into an overlap and ends the
  // adjacency, since neither window now begins where the other ends.
  c.From = At(10, 59);
  EXPECT_TRUE(FilterSpanIfOverlapping(a)(c));
  EXPECT_FALSE(a.isAdjacent(c));

  Span same = a;
  same.From = a.From.In(Zone::Fixed(3600));  // one instant, another offset
  EXPECT_TRUE(a.isSameSpan(same));
  // Each change is applied to a new copy, so every one of these fields must by itself be enough to
  // make the subject differ.
  for (auto change : std::vector<std::function<void(Span&)>>{
           [](Span& s) { s.Revert = false; }, [](Span& s) { s.Context = SpanContextLowPrice; },
           [](Span& s) { s.Source = "price_guard"; }, [](Span& s) { s.DeviceID = 8; }}) {
    Span d = a;
    change(d);
    EXPECT_FALSE(a.hasSameSubject(d));
  }

  // The span ends exactly at 11:00, the boundary: "older" includes it and "newer" does not, so for
  // one given time a span passes exactly one of the two filters.
  EXPECT_TRUE(FilterSpanIfOlderThan(At(11))(a));
  EXPECT_FALSE(FilterSpanIfNewerThan(At(11))(a));
  EXPECT_TRUE(FilterSpanIfNewerThan(At(10, 59))(a));
  EXPECT_TRUE(FilterSpanIfRevertible()(a));
  a.Reverted = true;
  EXPECT_FALSE(FilterSpanIfRevertible()(a));
}

TEST(SpanPredicates, ExtendOnlyWidens) {
  Span s = Valid();
  // A window inside the present one changes nothing; the second call moves both ends outward.
  s.extend(At(10, 30), At(10, 40));
  EXPECT_EQ(s.From, At(10));
  EXPECT_EQ(s.To, At(11));
  s.extend(At(9), At(12));
  EXPECT_EQ(s.From, At(9));
  EXPECT_EQ(s.To, At(12));
}

TEST(SpansList, FilterFindAndSort) {
  Spans list;
  for (int i = 0; i < 4; ++i) {
    Span s = Valid();
    s.SpanID = "s" + std::to_string(i);
    s.DeviceID = i % 2 == 0 ? 7 : 8;
    // Starts run backwards from 12:00 for s0 to 9:00 for s3, so sorting has real work to do.
    // Devices alternate, with s0 and s2 on 7.
    s.From = At(12 - i);
    list.push_back(s);
  }
  list[2].From = list[1].From;  // equal starts keep their order
  auto sevens = list.Filter({FilterSpanByDeviceIDs({7})});
  ASSERT_EQ(sevens.size(), 2u);
  EXPECT_EQ(sevens[1].SpanID, "s2");
  EXPECT_EQ(list.Filter().size(), 4u);
  // Filters combine as "and": s0 is excluded by id and s1 by device, which leaves s2 as the first
  // match.
  EXPECT_EQ(list.Find({FilterSpanOutByIDs({"s0"}), FilterSpanByDeviceIDs({7})})->SpanID, "s2");
  EXPECT_FALSE(list.Find({FilterSpanByTiers({TierBalance})}));
  // The result follows list order, not the order of the ids given: s1 at index 1 is found before
  // s3.
  EXPECT_EQ(list.findIndex({FilterSpanByIDs({"s3", "s1"})}), 1u);
  list.sort();
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.SpanID);
  // The starts are 9, 11, 11 and 12. A sort that is not stable could swap s1 and s2.
  EXPECT_THAT(ids, ::testing::ElementsAre("s3", "s1", "s2", "s0"));
}

TEST(SpansList, MergeAdjacentInOnePass) {
  auto window = [](int from, int to) {
    Span s = Valid();
    s.From = At(from);
    s.To = At(to);
    return s;
  };
  auto windows = [](const Spans& list) {
    std::vector<std::pair<int, int>> out;
    for (const auto& s : list) out.emplace_back(s.From.Hour(), s.To.Hour());
    return out;
  };
  using P = std::pair<int, int>;
  // The merged span is compared again as it grows: 10-11 takes in 11-12 and becomes 10-12, which
  // then touches 12-13.
  EXPECT_THAT(windows(Spans{window(10, 11), window(11, 12), window(12, 13)}.mergeAdjacent()),
              ::testing::ElementsAre(P{10, 13}));
  // When 11-12 arrives it touches both kept spans and widens the first to 10-12. The result now
  // touches 12-13, but a single pass does not go back to join them.
  EXPECT_THAT(windows(Spans{window(10, 11), window(12, 13), window(11, 12)}.mergeAdjacent()),
              ::testing::ElementsAre(P{10, 12}, P{12, 13}));
  Span other = window(11, 12);
  other.Type = SpanTypeKeepScaledUp;
  EXPECT_THAT(windows(Spans{window(10, 11), other}.mergeAdjacent()),
              ::testing::ElementsAre(P{10, 11}, P{11, 12}));
}

TEST(RecordKeys, WholeUtcSecondThenID) {
  Span s = Valid();
  s.SpanID = "id";
  // 10:15:30.7 at +01:00 is 09:15:30.7 UTC. The key expects second 30, so the fraction is cut, not
  // rounded up to 31.
  s.From = Time::Date(2024, 3, 5, 10, 15, 30, 700'000'000, Zone::Fixed(3600));
  EXPECT_EQ(s.key(), "2024-03-05T09:15:30Z_id");
  BalancingAction a = NewBalancingAction(7, "balance_guard", 6, devicemanager::PhaseMode("NL1"));
  a.ID = "a1";
  a.CreatedAt = s.From;
  EXPECT_EQ(a.key(), "2024-03-05T09:15:30Z_a1");
}

TEST(BalancingActionRecords, VerifyPrepareAndSource) {
  BalancingAction a = NewBalancingAction(7, "balance_guard", 6, devicemanager::PhaseMode("NL1"));
  EXPECT_TRUE(a.Verify());
  // The faults pile up from here: each step adds one that is checked earlier, so the reported text
  // moves from the current to the source to the device.
  a.TargetOfferedCurrent = 0;
  EXPECT_EQ(ErrorText(a.Verify()), "scheduler: limit amperage must be > 0");
  a.Source = "";
  EXPECT_EQ(ErrorText(a.Verify()), "scheduler: source must be set");
  a.DeviceID = 0;
  EXPECT_EQ(ErrorText(a.Verify()), "scheduler: device ID must be set");

  BalancingAction fresh = NewBalancingAction(7, "max_guard", 10, {});
  fresh.prepare(At(9));
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(fresh.ID.size(), 36u);
  EXPECT_EQ(fresh.CreatedAt, At(9));
  BalancingAction again = fresh;
  // A second call with a later time must leave both id and creation time alone, because the record
  // key is made from them.
  again.prepare(At(10));
  EXPECT_EQ(again, fresh);

  BalancingActions list{fresh, NewBalancingAction(8, "balance_guard", 16, {})};
  EXPECT_EQ(ErrorText(list.SetSource("")), "source cannot be empty");
  EXPECT_EQ(list[0].Source, "max_guard");
  EXPECT_EQ(list[1].Source, "balance_guard");
  ASSERT_TRUE(list.SetSource("max_guard"));
  EXPECT_EQ(list.FilterSource("max_guard").size(), 2u);
  EXPECT_EQ(list.FilterOutDevices({7}).at(0).DeviceID, 8);
  EXPECT_EQ(list.FilterDevices({7}).size(), 1u);
  EXPECT_TRUE(list.FilterOutSource("max_guard").empty());
}

TEST(RecordJson, GoldenBytes) {
  Span s = Valid();
  s.SpanID = "s1";
  s.From = Time::Date(2024, 3, 5, 10, 15, 30, 700'000'000, Zone::Fixed(3600));
  // The JSON keeps the offset and the fraction that the key drops. Empty context, revert_to and
  // reverted are left out, while zero times are written as year 1 because their fields have no
  // omission rule.
  EXPECT_EQ(
      *base::json::Write(s),
      R"({"span_id":"s1","device_id":7,"from":"2024-03-05T10:15:30.7+01:00",)"
      R"("to":"2024-03-05T11:00:00Z","tier":"guardianship","context_time":"0001-01-01T00:00:00Z",)"
      R"("type":"keep_scaled_down","source":"max_guard","revert":true,"status":"pending",)"
      R"("activated_at":"0001-01-01T00:00:00Z","expired_at":"0001-01-01T00:00:00Z"})");

  s.Context = SpanContextDeparture;
  s.ContextTime = At(18);
  s.RevertTo = devicemanager::NewStateValue("charging");
  s.Reverted = true;
  s.Status = SpanStatusExpired;
  auto text = base::json::Write(s);
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("tier":"guardianship","context":"departure",)"
                                          R"("context_time":"2024-03-05T18:00:00Z")"));
  EXPECT_THAT(*text, ::testing::HasSubstr(
                         R"("revert":true,"revert_to":{"type":"state","state":"charging"},)"
                         R"("reverted":true,"status":"expired")"));
  auto back = base::json::Read<Span>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // The offset, in seconds, is checked apart from the record, so reading must keep +01:00 and not
  // turn the time into UTC.
  EXPECT_EQ(back->From.Offset(), 3600);

  BalancingAction a = NewBalancingAction(7, "balance_guard", 16, devicemanager::PhaseMode("NL1"));
  a.ID = "a1";
  // An action without choices writes neither choices nor follows_phase, so its stored form is
  // limited to these six keys.
  EXPECT_EQ(*base::json::Write(a),
            R"({"id":"a1","source":"balance_guard","created_at":"0001-01-01T00:00:00Z",)"
            R"("device_id":7,"target_offered_current":16,"target_phase_mode":"NL1"})");

  EffectiveBalancingAction e{
      "a1", "a2", At(9), 7, 10, "max_guard", devicemanager::PhaseMode("NL1"), "balance_guard"};
  EXPECT_EQ(*base::json::Write(e),
            R"({"phase_mode_action_id":"a1","offered_current_action_id":"a2",)"
            R"("created_at":"2024-03-05T09:00:00Z","device_id":7,"target_offered_current":10,)"
            R"("target_offered_current_source":"max_guard","target_phase_mode":"NL1",)"
            R"("target_phase_mode_source":"balance_guard"})");

  EffectiveSchedule schedule(2);
  // The first line keeps its defaults and shows the shortest form, just device_id and controlled;
  // the second fills in the optional fields.
  schedule[0].DeviceID = 3;
  schedule[1].DeviceID = 7;
  schedule[1].Controlled = true;
  schedule[1].EffectiveSpanID = "s1";
  schedule[1].EffectiveControl = "optimizing_for_tariffs";
  schedule[1].EffectiveControlType = "throttling";
  schedule[1].EffectiveControlTimeContext = At(11);
  schedule[1].Spans = {Valid()};
  schedule[1].Actions = {a};
  schedule[1].EffectiveAction = e;
  auto lines = base::json::Write(schedule);
  // The start, the seam between spans and actions, and the end are matched separately, as the
  // nested records have their own exact checks above.
  EXPECT_THAT(*lines,
              ::testing::StartsWith(
                  R"([{"device_id":3,"controlled":false},{"device_id":7,"controlled":true,)"
                  R"("effective_span_id":"s1","effective_control":"optimizing_for_tariffs",)"
                  R"("effective_control_type":"throttling",)"
                  R"("effective_control_time_context":"2024-03-05T11:00:00Z","spans":[{)"));
  EXPECT_THAT(*lines, ::testing::HasSubstr(R"(}],"actions":[{"id":"a1")"));
  EXPECT_THAT(*lines, ::testing::EndsWith(R"("target_phase_mode_source":"balance_guard"}}])"));
  EXPECT_EQ(schedule.Find(7)->EffectiveSpanID, "s1");
  EXPECT_FALSE(schedule.Find(8));

  OverrideSpanRequest r{7, At(10), At(11), TierOverride, "", SpanTypeKeepScaledUp, "app"};
  EXPECT_EQ(*base::json::Write(r),
            R"({"device_id":7,"from":"2024-03-05T10:00:00Z","to":"2024-03-05T11:00:00Z",)"
            R"("tier":"override","type":"keep_scaled_up","source":"app"})");
}

}  // namespace
}  // namespace loadwarden::schedule
