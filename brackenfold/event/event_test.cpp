/*
 * Pins down which events the filters accept, how far And and Or evaluate their lists, and how
 * payloads are shared, read and compared. The filter cases run from one table against three fixed
 * events, while the evaluation order is observed through filters that record their own calls.
 */
#include "brackenfold/event/event.h"

#include <gtest/gtest.h>

namespace brackenfold::event {
namespace {

// The vector member makes equality reach into nested data, which the payload cases below depend
// on.
struct Reading {
  std::string id;
  std::vector<double> values;
  friend bool operator==(const Reading&, const Reading&) = default;
};

// Has an id like Reading, so that a mismatch between the two can come only from the type.
struct Other {
  std::string id;
  friend bool operator==(const Other&, const Other&) = default;
};

TEST(EventFilters, AcceptAndReject) {
  const Event plain = New("schedule", "schedule_update");
  const Event reading = NewWithPayload("device_manager", "measurement", Reading{"1", {1.5, 2}});
  const Event other = NewWithPayload("device_manager", "measurement", Other{"1"});
  const Filter yes = [](const Event&) { return true; };
  const Filter no = [](const Event&) { return false; };
  struct Case {
    const char* name;
    Filter filter;
    // A reference to one of the events above, which outlive the table.
    const Event& event;
    bool accepts;
  };
  const Case cases[] = {
      {"domain equal", WaitForDomain("schedule"), plain, true},
      {"domain differs in case", WaitForDomain("Schedule"), plain, false},
      {"class equal", WaitForClass("schedule_update"), plain, true},
      {"class differs", WaitForClass("schedule"), plain, false},
      {"payload: distinct but equal record", WaitForPayload(Reading{"1", {1.5, 2}}), reading, true},
      {"payload: a nested element differs", WaitForPayload(Reading{"1", {1.5, 3}}), reading, false},
      {"payload: a list of other length", WaitForPayload(Reading{"1", {1.5}}), reading, false},
      {"payload: none", WaitForPayload(Reading{"1", {1.5, 2}}), plain, false},
      {"payload: another type with the same fields", WaitForPayload(Other{"1"}), reading, false},
      {"payload: other type, equal", WaitForPayload(Other{"1"}), other, true},
      {"And of none accepts", And({}), plain, true},
      {"Or of none rejects", Or({}), plain, false},
      {"And: all accept", And({yes, WaitForDomain("schedule")}), plain, true},
      {"And: one rejects", And({yes, no, yes}), plain, false},
      {"Or: one accepts", Or({no, WaitForClass("schedule_update")}), plain, true},
      {"Or: all reject", Or({no, no}), plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter(c.event), c.accepts);
  }
}

TEST(EventFilters, AndAndOrStopAtTheFirstAnswer) {
  std::vector<int> asked;
  // The returned filter outlives this call, so it copies the number and the answer; only the
  // shared record is held by reference.
  auto ask = [&](int i, bool answer) -> Filter {
    return [&asked, i, answer](const Event&) {
      asked.push_back(i);
      return answer;
    };
  };
  const Event e = New("d", "c");
  // The second filter settles the result, so the third is not called and the record stays at 1, 2.
  EXPECT_FALSE(And({ask(1, true), ask(2, false), ask(3, true)})(e));
  EXPECT_EQ(asked, (std::vector<int>{1, 2}));
  asked.clear();
  // The mirror case: 1 rejects, 2 accepts, and 3 is left unasked.
  EXPECT_TRUE(Or({ask(1, false), ask(2, true), ask(3, false)})(e));
  EXPECT_EQ(asked, (std::vector<int>{1, 2}));
}

TEST(EventPayload, IsSharedImmutableAndReadOnlyThroughItsType) {
  const Event e = NewWithPayload("device_manager", "state", Reading{"7", {1}});
  const Event copy = e;
  auto a = e.PayloadAs<Reading>();
  auto b = copy.PayloadAs<Reading>();
  ASSERT_NE(a, nullptr);
  // Compares addresses, not values: a copied payload would be equal but live elsewhere.
  EXPECT_EQ(a.get(), b.get()) << "copies share one payload";
  EXPECT_EQ(a->id, "7");
  EXPECT_EQ(e.PayloadAs<Other>(), nullptr);
  EXPECT_EQ(e.PayloadAs<std::string>(), nullptr);
  // An event without a payload gives null just as a wrong type does; HasPayload tells the two
  // apart.
  EXPECT_EQ(New("d", "c").PayloadAs<Reading>(), nullptr);
  EXPECT_FALSE(New("d", "c").HasPayload());
  EXPECT_TRUE(e.HasPayload());
  // Two empty payloads are equal, but an empty one never equals a filled one, whatever it holds.
  EXPECT_EQ(Payload(), Payload());
  EXPECT_FALSE(Payload() == Payload::Of(1));
  // An int and a long, both 1: the types are compared before the values, so no numeric conversion
  // makes them equal.
  EXPECT_FALSE(Payload::Of(1) == Payload::Of(1L)) << "values of different types never match";
}

}  // namespace
}  // namespace brackenfold::event
