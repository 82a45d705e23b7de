#pragma once
// The phase model both power guards share: the phases a charger's phase mode uses, the mode that
// serves a set of phases on a grid, the power a current gives in a mode, and the per-phase current
// map with the operations the guards decide on.
//
//   Currents avail{{PhaseL1, 5}, {PhaseL2, 9}, {PhaseL3, 8}};
//   for (const Phase& p : avail.Descending()) ...                  // L2, L3, L1
//   PhaseMode m = phasesToPhaseMode(GridTypeTN, {PhaseL2});        // "NL2"
//   std::int64_t w = ExpectedPower(16, PhaseModeL1L2);             // 7360 W
//
// Everything here is a plain value or a pure function; thread-compatible.
#include <cstdint>
#include <map>
#include <vector>

#include "ampwise/unit/unit.h"
#include "base/json.h"
#include "base/time.h"
#include "internal/devicemanager/state.h"

namespace loadwarden::charger {

using Phase = ampwise::unit::Phase;
using ampwise::unit::PhaseL1;
using ampwise::unit::PhaseL2;
using ampwise::unit::PhaseL3;
using PhaseMode = devicemanager::PhaseMode;
using GridType = devicemanager::GridType;

inline const PhaseMode PhaseModeNL1L2L3{"NL1L2L3"};
inline const PhaseMode PhaseModeNL1{"NL1"};
inline const PhaseMode PhaseModeNL2{"NL2"};
inline const PhaseMode PhaseModeNL3{"NL3"};
inline const PhaseMode PhaseModeL1L2L3{"L1L2L3"};
inline const PhaseMode PhaseModeL1L2{"L1L2"};
inline const PhaseMode PhaseModeL2L3{"L2L3"};
inline const PhaseMode PhaseModeL3L1{"L3L1"};

inline const GridType GridTypeTN{"TN"};
inline const GridType GridTypeTT{"TT"};
inline const GridType GridTypeIT{"IT"};

// L1, L2, L3.
const std::vector<Phase>& AllPhases();
// The eight known modes, "NL1L2L3" first.
const std::vector<PhaseMode>& PhaseModes();
// "TN", "TT", "IT".
const std::vector<GridType>& GridTypes();
bool IsKnownPhaseMode(const PhaseMode& mode);
bool IsKnownGridType(const GridType& grid);

// Current in A per phase.
class Currents : public std::map<Phase, double> {
 public:
  using std::map<Phase, double>::map;

  // 0 for an empty map.
  double Max() const;
  double Min() const;
  // The least among `phases`, an absent phase counting as 0; 0 for an empty map.
  double MinFor(const std::vector<Phase>& phases) const;
  // The map's phases, largest value first.
  std::vector<Phase> Descending() const;
};

// When each phase was last read.
class CurrentsAt : public std::map<Phase, base::Time> {
 public:
  using std::map<Phase, base::Time>::map;
};

// The phases the mode uses on a three-phase connection: one for "NL1", "NL2", "NL3", a pair for
// "L1L2", "L2L3", "L3L1" ("L3L1" gives L1, L3), all three for anything else.
std::vector<Phase> PhaseModeToPhases(const PhaseMode& mode);
// The mode that serves exactly `phases` on `grid`: neutral modes on "TN", phase-to-phase modes on
// "IT" and "TT"; the empty mode when none does.
PhaseMode phasesToPhaseMode(const GridType& grid, const std::vector<Phase>& phases);
// W expected from `current` A in `mode`: 230 W per ampere and phase of PhaseModeToPhases.
std::int64_t ExpectedPower(std::int64_t current, const PhaseMode& mode);

}  // namespace loadwarden::charger

namespace loadwarden::charger::detail {
// A phase map travels as an object keyed by the phase name.
template <typename M>
struct PhaseMapCodec {
  using V = typename M::mapped_type;
  static void Write(base::json::Writer& w, const M& m) {
    std::map<std::string, V> byName;
    for (const auto& [p, v] : m) byName.emplace(p.String(), v);
    base::json::WriteValue(w, byName);
  }
  static base::Result<void> Read(const base::json::OrderedValue& v, M& out) {
    std::map<std::string, V> byName;
    if (auto r = base::json::ReadValue(v, byName); !r) return r;
    for (auto& [name, value] : byName) out.insert_or_assign(Phase(name), std::move(value));
    return {};
  }
  static void ReadNull(M& out) { out.clear(); }
  static bool IsEmpty(const M& m) { return m.empty(); }
};
}  // namespace loadwarden::charger::detail

template <>
struct base::json::Codec<loadwarden::charger::Currents>
    : loadwarden::charger::detail::PhaseMapCodec<loadwarden::charger::Currents> {};
template <>
struct base::json::Codec<loadwarden::charger::CurrentsAt>
    : loadwarden::charger::detail::PhaseMapCodec<loadwarden::charger::CurrentsAt> {};
