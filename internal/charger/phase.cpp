/*
 * Translates between phase modes and sets of phases, and answers questions about per-phase current
 * maps. The two directions are not inverses: PhaseModeToPhases accepts any mode and falls back to
 * all three phases, while phasesToPhaseMode gives the empty mode unless one serves the phases
 * exactly. ExpectedPower builds on the first, so it inherits that fallback. The lists of known
 * values are built once on first use and handed out by reference.
 */
#include "internal/charger/phase.h"

#include <algorithm>
#include <ranges>

namespace loadwarden::charger {

const std::vector<Phase>& AllPhases() {
  static const std::vector<Phase> phases{PhaseL1, PhaseL2, PhaseL3};
  return phases;
}

const std::vector<PhaseMode>& PhaseModes() {
  static const std::vector<PhaseMode> modes{PhaseModeNL1L2L3, PhaseModeNL1,    PhaseModeNL2,
                                            PhaseModeNL3,     PhaseModeL1L2L3, PhaseModeL1L2,
                                            PhaseModeL2L3,    PhaseModeL3L1};
  return modes;
}

const std::vector<GridType>& GridTypes() {
  static const std::vector<GridType> grids{GridTypeTN, GridTypeTT, GridTypeIT};
  return grids;
}

bool IsKnownPhaseMode(const PhaseMode& mode) {
  return std::ranges::find(PhaseModes(), mode) != PhaseModes().end();
}

bool IsKnownGridType(const GridType& grid) {
  return std::ranges::find(GridTypes(), grid) != GridTypes().end();
}

double Currents::Max() const {
  // Taking the maximum of an empty range is undefined, so the empty map is answered first.
  if (empty()) return 0;
  return std::ranges::max(*this | std::views::values);
}

double Currents::Min() const {
  if (empty()) return 0;
  return std::ranges::min(*this | std::views::values);
}

double Currents::MinFor(const std::vector<Phase>& phases) const {
  if (empty() || phases.empty()) return 0;
  double least = 0;
  bool first = true;
  for (const Phase& p : phases) {
    auto it = find(p);
    // An absent phase takes part as 0 instead of being skipped, so with L1 at 10 and no L2, asking
    // for both gives 0.
    double v = it == end() ? 0 : it->second;
    // The first value is taken whatever it is; comparing it with the initial 0 would turn the
    // least of 5 and 9 into 0.
    if (first || v < least) least = v;
    first = false;
  }
  return least;
}

std::vector<Phase> Currents::Descending() const {
  std::vector<std::pair<Phase, double>> entries(begin(), end());
  // The sort is stable, so phases with equal current keep the map's key order and the result is
  // repeatable.
  std::ranges::stable_sort(entries,
                           [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Phase> out;
  out.reserve(entries.size());
  for (auto& [p, v] : entries) out.push_back(p);
  return out;
}

std::vector<Phase> PhaseModeToPhases(const PhaseMode& mode) {
  if (mode == PhaseModeNL1) return {PhaseL1};
  if (mode == PhaseModeNL2) return {PhaseL2};
  if (mode == PhaseModeNL3) return {PhaseL3};
  if (mode == PhaseModeL1L2) return {PhaseL1, PhaseL2};
  if (mode == PhaseModeL2L3) return {PhaseL2, PhaseL3};
  if (mode == PhaseModeL3L1) return {PhaseL1, PhaseL3};
  return AllPhases();
}

namespace {

// Tests presence only, in any order. Callers check the size first, which rules out extra phases
// and duplicates: L1, L1, L2 has three entries but lacks L3.
bool Holds(const std::vector<Phase>& phases, std::initializer_list<Phase> wanted) {
  return std::ranges::all_of(
      wanted, [&](const Phase& p) { return std::ranges::find(phases, p) != phases.end(); });
}

}  // namespace

PhaseMode phasesToPhaseMode(const GridType& grid, const std::vector<Phase>& phases) {
  if (grid == GridTypeTN) {
    if (phases.size() == 3 && Holds(phases, {PhaseL1, PhaseL2, PhaseL3})) return PhaseModeNL1L2L3;
    if (phases.size() == 1) {
      if (phases[0] == PhaseL1) return PhaseModeNL1;
      if (phases[0] == PhaseL2) return PhaseModeNL2;
      if (phases[0] == PhaseL3) return PhaseModeNL3;
    }
    // Two phases have no mode on this grid, so the caller gets the empty mode.
    return {};
  }
  if (grid == GridTypeIT || grid == GridTypeTT) {
    if (phases.size() == 3 && Holds(phases, {PhaseL1, PhaseL2, PhaseL3})) return PhaseModeL1L2L3;
    if (phases.size() == 2) {
      if (Holds(phases, {PhaseL1, PhaseL2})) return PhaseModeL1L2;
      if (Holds(phases, {PhaseL2, PhaseL3})) return PhaseModeL2L3;
      if (Holds(phases, {PhaseL3, PhaseL1})) return PhaseModeL3L1;
    }
  }
  return {};
}

std::int64_t ExpectedPower(std::int64_t current, const PhaseMode& mode) {
  // An unknown or empty mode counts three phases, so 16 A gives 16 * 230 * 3 = 11040 W.
  return current * 230 * static_cast<std::int64_t>(PhaseModeToPhases(mode).size());
}

}  // namespace loadwarden::charger
