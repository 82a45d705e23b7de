/*
 * Checks the current map's queries, both directions between modes and phases, and the JSON form of
 * a current map. The tables spell modes and grids as plain text instead of using the constants, so
 * they also hold the constants to their wire names.
 */
#include "internal/charger/phase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace loadwarden::charger {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(Currents, Orderings) {
  Currents empty;
  EXPECT_EQ(empty.Max(), 0);
  EXPECT_EQ(empty.Min(), 0);
  EXPECT_EQ(empty.MinFor({PhaseL1, PhaseL2}), 0);
  EXPECT_TRUE(empty.Descending().empty());

  Currents c{{PhaseL1, 5}, {PhaseL2, 9}, {PhaseL3, 8}};
  EXPECT_EQ(c.Max(), 9);
  EXPECT_EQ(c.Min(), 5);
  EXPECT_EQ(c.MinFor({PhaseL2, PhaseL3}), 8);
  EXPECT_THAT(c.Descending(), ElementsAre(PhaseL2, PhaseL3, PhaseL1));

  // An absent phase counts as nothing available, not as "no limit".
  Currents noL2{{PhaseL1, 10}, {PhaseL3, 12}};
  EXPECT_EQ(noL2.MinFor({PhaseL2}), 0);
  EXPECT_EQ(noL2.MinFor({PhaseL1, PhaseL3}), 10);

  // With negative values alone, a maximum that started from 0 would wrongly give 0 instead of -1.
  Currents negative{{PhaseL1, -3}, {PhaseL2, -1}};
  EXPECT_EQ(negative.Max(), -1);
  EXPECT_EQ(negative.Min(), -3);
}

TEST(PhaseModel, PhasesOfAMode) {
  struct Case {
    std::string mode;
    std::vector<Phase> phases;
    std::int64_t powerOf16A;
  };
  const std::vector<Phase> all{PhaseL1, PhaseL2, PhaseL3};
  // One phase at 16 A is 16 * 230 = 3680 W, and the other rows are two or three times that. The
  // last two rows show that an empty or unknown mode counts as three phases.
  for (const auto& c : std::vector<Case>{{"NL1", {PhaseL1}, 3680},
                                         {"NL2", {PhaseL2}, 3680},
                                         {"NL3", {PhaseL3}, 3680},
                                         {"L1L2", {PhaseL1, PhaseL2}, 7360},
                                         {"L2L3", {PhaseL2, PhaseL3}, 7360},
                                         {"L3L1", {PhaseL1, PhaseL3}, 7360},
                                         {"NL1L2L3", all, 11040},
                                         {"L1L2L3", all, 11040},
                                         {"", all, 11040},
                                         {"N", all, 11040}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(PhaseModeToPhases(PhaseMode(c.mode)), c.phases);
    EXPECT_EQ(ExpectedPower(16, PhaseMode(c.mode)), c.powerOf16A);
  }
}

TEST(PhaseModel, ModeServingPhases) {
  struct Case {
    std::string grid;
    std::vector<Phase> phases;
    std::string mode;
  };
  // Phases given in another order still find their mode, but the set must match exactly: L1, L1,
  // L2 has the right size for a three-phase mode and still gives none, because L3 is missing. An
  // unknown or empty grid has no mode for any of the phases tried.
  for (const auto& c : std::vector<Case>{
           {"TN", {PhaseL1, PhaseL2, PhaseL3}, "NL1L2L3"},
           {"TN", {PhaseL3, PhaseL1, PhaseL2}, "NL1L2L3"},
           {"TN", {PhaseL1}, "NL1"},
           {"TN", {PhaseL2}, "NL2"},
           {"TN", {PhaseL3}, "NL3"},
           {"TN", {PhaseL1, PhaseL2}, ""},
           {"IT", {PhaseL1, PhaseL2, PhaseL3}, "L1L2L3"},
           {"TT", {PhaseL1, PhaseL2}, "L1L2"},
           {"TT", {PhaseL3, PhaseL2}, "L2L3"},
           {"IT", {PhaseL3, PhaseL1}, "L3L1"},
           {"IT", {PhaseL1}, ""},
           {"TT", {PhaseL1, PhaseL1, PhaseL2}, ""},
           {"XX", {PhaseL1}, ""},
           {"", {PhaseL1, PhaseL2, PhaseL3}, ""},
       }) {
    SCOPED_TRACE(c.grid + " " + std::to_string(c.phases.size()));
    EXPECT_EQ(phasesToPhaseMode(GridType(c.grid), c.phases), PhaseMode(c.mode));
  }
}

// L2 is absent from the map and must stay absent in the text; written as 0 it would come back as
// an extra entry and the round trip would no longer compare equal.
TEST(PhaseModel, CurrentsTravelByPhaseName) {
  Currents c{{PhaseL1, 1.5}, {PhaseL3, 2}};
  auto text = base::json::Write(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"L1":1.5,"L3":2})");
  auto back = base::json::Read<Currents>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace loadwarden::charger
