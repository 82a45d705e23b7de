#pragma once
// Units of the readings meters report, their conversion into the base unit of their quantity, and
// the phases of the supply. Every reading the service keeps is held in a base unit: power in W,
// energy in kWh, current in A.
//
//   unit::Power p("kW");
//   double w = p.Normalize(2.5);                                  // 2500
//   auto name = unit::Find<unit::Energy>(meter_units);            // first energy unit listed
//   unit::Units all = unit::GetUnits<unit::Power>();              // W, kW, MW, GW
//   unit::Unit u = all.Match("kW");                               // Power "kW"; empty if none
//
// A unit value may hold any text; only the names of its own quantity's factor table convert, and
// names compare exactly, byte for byte ("kw" is not a power unit). A name that does not convert
// normalises to the value unchanged, so Normalize never fails.
//
// Values are immutable; every function here is pure and may be called from any thread.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ampwise::unit {

// The quantity a unit measures. No unit type of this package uses kVoltage.
enum class Domain : int { kEnergy = 0, kPower = 1, kVoltage = 2, kAmperage = 3 };

namespace detail {
// Whether `name` is in the factor table of `domain`.
bool IsUnitIn(Domain domain, std::string_view name);
// `value` times the factor of `name` in `domain`'s table; `value` when the name is not there.
double NormalizeIn(Domain domain, std::string_view name, double value);
// The names of `domain`'s table by ascending factor.
std::vector<std::string_view> NamesIn(Domain domain);
// The name whose factor is 1.
std::string_view BaseNameOf(Domain domain);
}  // namespace detail

// A unit type of one quantity: the text is the unit's name. Two units are equal when they are of
// the same type and hold the same text, so no Energy equals a Power.
template <Domain D>
class BasicUnit {
 public:
  static constexpr ampwise::unit::Domain kDomain = D;

  BasicUnit() = default;
  explicit BasicUnit(std::string name) : name_(std::move(name)) {}

  // The base unit of the quantity, whatever this unit's text.
  BasicUnit Base() const { return BasicUnit(std::string(detail::BaseNameOf(D))); }
  ampwise::unit::Domain Domain() const { return D; }
  double Normalize(double value) const { return detail::NormalizeIn(D, name_, value); }
  const std::string& String() const { return name_; }

  friend auto operator<=>(const BasicUnit&, const BasicUnit&) = default;

 private:
  std::string name_;
};

using Energy = BasicUnit<Domain::kEnergy>;
using Power = BasicUnit<Domain::kPower>;
using Amperage = BasicUnit<Domain::kAmperage>;

// Any unit, or none (the empty unit). Two units are equal when they are of the same type and hold
// the same text; the empty unit equals only the empty unit.
class Unit {
 public:
  Unit() = default;
  template <ampwise::unit::Domain D>
  Unit(const BasicUnit<D>& u) : domain_(D), name_(u.String()) {}  // NOLINT: any unit is a Unit

  bool IsEmpty() const { return !domain_.has_value(); }

  // Base and Domain of the unit held. The empty unit has no quantity: its Base is the empty unit
  // and its Domain kVoltage, the one no unit type uses.
  Unit Base() const;
  ampwise::unit::Domain Domain() const { return domain_.value_or(ampwise::unit::Domain::kVoltage); }
  // The empty unit returns `value` unchanged.
  double Normalize(double value) const;
  // The unit's name; "" for the empty unit.
  const std::string& String() const { return name_; }

  friend bool operator==(const Unit&, const Unit&) = default;

 private:
  std::optional<ampwise::unit::Domain> domain_;
  std::string name_;
};

// A list of units.
class Units : public std::vector<Unit> {
 public:
  using std::vector<Unit>::vector;

  // The first unit, in list order, whose name equals `name` exactly; the empty unit when none does.
  Unit Match(std::string_view name) const;
  // The name of every unit, in list order.
  std::vector<std::string> Strings() const;
};

// Whether `name` is a unit name of T's quantity.
template <typename T>
bool IsUnit(std::string_view name) {
  return detail::IsUnitIn(T::kDomain, name);
}

// The first text of `names`, in list order, that is a unit name of T's quantity; nullopt when
// none is.
template <typename T>
std::optional<std::string> Find(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (IsUnit<T>(n)) return n;
  return std::nullopt;
}

template <typename T>
bool Contains(const std::vector<std::string>& names) {
  return Find<T>(names).has_value();
}

// Every unit of T's quantity, by ascending factor (for Power: W, kW, MW, GW).
template <typename T>
Units GetUnits() {
  Units out;
  for (auto name : detail::NamesIn(T::kDomain)) out.emplace_back(T(std::string(name)));
  return out;
}

// One phase of the supply.
class Phase {
 public:
  Phase() = default;
  explicit Phase(std::string name) : name_(std::move(name)) {}
  const std::string& String() const { return name_; }
  friend auto operator<=>(const Phase&, const Phase&) = default;

 private:
  std::string name_;
};

// The phases in use, in this order.
inline const Phase PhaseL1{"L1"};
inline const Phase PhaseL2{"L2"};
inline const Phase PhaseL3{"L3"};

}  // namespace ampwise::unit
