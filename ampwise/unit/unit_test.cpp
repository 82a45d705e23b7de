/*
 * Pins down the rules for unit names: exact spelling, conversion by the table of the unit's own
 * quantity, and equality by type as well as text. The typed units and the type-erased Unit are
 * both exercised, because Unit takes its own path through the code for Base, Domain and Normalize.
 * The list functions are checked for their order and for empty input.
 */
#include "ampwise/unit/unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ampwise::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Unit, NormalizesIntoTheBaseUnit) {
  struct Case {
    // Typed units convert implicitly to Unit, so one table can mix energy, power, current and the
    // empty unit.
    Unit unit;
    double in, out;
  };
  for (const auto& c : {
           Case{Energy("GWh"), 0.002, 2000},
           Case{Energy("MWh"), 3, 3000},
           Case{Energy("kWh"), 4.5, 4.5},
           Case{Energy("Wh"), 1500, 1.5},
           Case{Power("GW"), 2, 2e9},
           Case{Power("MW"), 2.5, 2500000},
           Case{Power("kW"), 1.5, 1500},
           Case{Power("W"), 7, 7},
           Case{Amperage("A"), 16, 16},
           // Names outside the unit's own table, and names differing in case, are left as they are.
           Case{Power("w"), 7, 7},
           Case{Power("kw"), 3, 3},
           Case{Power("KW"), 3, 3},
           Case{Energy("W"), 5, 5},
           Case{Energy("V"), 5, 5},
           Case{Amperage("mA"), 500, 500},
           Case{Unit(), 9, 9},
       }) {
    SCOPED_TRACE(c.unit.String());
    // Compared to within a few rounding steps, as factors like 1e-3 are not exact in binary: 1500
    // Wh times 1e-3 should give 1.5 kWh.
    EXPECT_DOUBLE_EQ(c.unit.Normalize(c.in), c.out);
  }
}

TEST(Unit, DomainAndBaseDependOnTheTypeOnly) {
  EXPECT_EQ(Power("MW").Base(), Power("W"));
  // Base looks at the type alone, so text that is no unit name still leads to W.
  EXPECT_EQ(Power("nonsense").Base(), Power("W"));
  EXPECT_EQ(Energy("Wh").Base(), Energy("kWh"));
  EXPECT_EQ(Amperage("").Base(), Amperage("A"));
  EXPECT_EQ(Energy("W").Domain(), Domain::kEnergy);
  EXPECT_EQ(Power("kWh").Domain(), Domain::kPower);
  EXPECT_EQ(Amperage("x").Domain(), Domain::kAmperage);

  EXPECT_EQ(Unit(Power("kW")).Base(), Unit(Power("W")));
  EXPECT_EQ(Unit(Energy("MWh")).Domain(), Domain::kEnergy);
  EXPECT_TRUE(Unit().Base().IsEmpty());
}

TEST(Unit, EqualOnlyForSameTypeAndText) {
  EXPECT_EQ(Unit(Power("W")), Unit(Power("W")));
  EXPECT_NE(Unit(Power("W")), Unit(Power("kW")));
  EXPECT_NE(Unit(Energy("W")), Unit(Power("W")));
  // Both have the text "", but one holds the power quantity and the other holds none.
  EXPECT_NE(Unit(Power("")), Unit());
  EXPECT_EQ(Unit(), Unit());
  EXPECT_EQ(Unit().String(), "");
}

TEST(Unit, IsUnitComparesNamesExactly) {
  EXPECT_FALSE(IsUnit<Energy>("kwh"));
  EXPECT_FALSE(IsUnit<Energy>("W"));
  EXPECT_TRUE(IsUnit<Energy>("Wh"));
  EXPECT_TRUE(IsUnit<Power>("kW"));
  EXPECT_FALSE(IsUnit<Power>("KW"));
  EXPECT_FALSE(IsUnit<Power>("V"));
  EXPECT_TRUE(IsUnit<Amperage>("A"));
  EXPECT_FALSE(IsUnit<Amperage>(""));
}

TEST(Unit, FindTakesListOrder) {
  const std::vector<std::string> units{"kWh", "W", "kW"};
  // "kWh" is skipped as no power unit, and "W" wins over "kW" because it is listed earlier, not
  // because it is smaller.
  EXPECT_EQ(Find<Power>(units), "W");
  EXPECT_EQ(Find<Energy>(units), "kWh");
  EXPECT_EQ(Find<Amperage>(units), std::nullopt);
  EXPECT_EQ(Find<Power>({}), std::nullopt);

  EXPECT_TRUE(Contains<Power>(units));
  EXPECT_FALSE(Contains<Power>({"A"}));
  EXPECT_FALSE(Contains<Power>({}));
}

TEST(Unit, GetUnitsByAscendingFactor) {
  EXPECT_THAT(GetUnits<Power>().Strings(), ElementsAre("W", "kW", "MW", "GW"));
  EXPECT_THAT(GetUnits<Energy>().Strings(), ElementsAre("Wh", "kWh", "MWh", "GWh"));
  EXPECT_THAT(GetUnits<Amperage>().Strings(), ElementsAre("A"));
  EXPECT_THAT(Units().Strings(), IsEmpty());
  // The quantity must survive the conversion from Energy to Unit inside GetUnits.
  for (const auto& u : GetUnits<Energy>()) EXPECT_EQ(u.Domain(), Domain::kEnergy);
}

TEST(Unit, MatchIsExact) {
  const Units power = GetUnits<Power>();
  EXPECT_TRUE(power.Match("kw").IsEmpty());
  EXPECT_EQ(power.Match("kW"), Unit(Power("kW")));
  EXPECT_EQ(GetUnits<Energy>().Match("kWh"), Unit(Energy("kWh")));
  EXPECT_TRUE(Units().Match("W").IsEmpty());
}

TEST(Phase, NamesTheSupply) {
  EXPECT_EQ(PhaseL1.String(), "L1");
  EXPECT_EQ(PhaseL2.String(), "L2");
  EXPECT_EQ(PhaseL3.String(), "L3");
  EXPECT_EQ(Phase("L2"), PhaseL2);
  // Phases order by comparing their names as text.
  EXPECT_LT(PhaseL1, PhaseL2);
}

}  // namespace
}  // namespace ampwise::unit
