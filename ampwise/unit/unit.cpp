/*
 * Answers every question about unit names from one constant table, scanned from the top. The
 * detail functions serve the header's templates, whose quantity is fixed by type, and Unit, which
 * passes on the quantity it holds at run time.
 */
#include "ampwise/unit/unit.h"

#include <algorithm>
#include <array>

namespace ampwise::unit {
namespace {

struct Factor {
  Domain domain;
  std::string_view name;
  double factor;
};

// Fixed at compile time, so it is complete before any code reads it.
constexpr std::array<Factor, 10> kFactors{{
    {Domain::kEnergy, "GWh", 1e6},
    {Domain::kEnergy, "MWh", 1e3},
    {Domain::kEnergy, "kWh", 1},
    {Domain::kEnergy, "Wh", 1e-3},
    {Domain::kPower, "GW", 1e9},
    {Domain::kPower, "MW", 1e6},
    {Domain::kPower, "kW", 1e3},
    {Domain::kPower, "W", 1},
    {Domain::kVoltage, "V", 1},
    {Domain::kAmperage, "A", 1},
}};

// Both quantity and name must match, so "W" asked for as energy gives null. The pointer leads into
// the static table and stays valid.
const Factor* Lookup(Domain domain, std::string_view name) {
  for (const auto& f : kFactors)
    if (f.domain == domain && f.name == name) return &f;
  return nullptr;
}

}  // namespace

namespace detail {

bool IsUnitIn(Domain domain, std::string_view name) { return Lookup(domain, name) != nullptr; }

double NormalizeIn(Domain domain, std::string_view name, double value) {
  const Factor* f = Lookup(domain, name);
  return f ? value * f->factor : value;
}

std::vector<std::string_view> NamesIn(Domain domain) {
  std::vector<const Factor*> fs;
  for (const auto& f : kFactors)
    if (f.domain == domain) fs.push_back(&f);
  // Pointers are sorted because the table itself is constant and lists larger units first.
  std::ranges::sort(fs, {}, &Factor::factor);
  std::vector<std::string_view> names;
  for (const Factor* f : fs) names.push_back(f->name);
  return names;
}

// Relies on each quantity having one row with factor 1; a second such row would be ignored in
// favour of the first.
std::string_view BaseNameOf(Domain domain) {
  for (const auto& f : kFactors)
    if (f.domain == domain && f.factor == 1) return f.name;
  return {};
}

}  // namespace detail

Unit Unit::Base() const {
  if (!domain_) return Unit();
  // Filled in by hand, since the quantity is known only at run time and cannot select a BasicUnit
  // type.
  Unit base;
  base.domain_ = domain_;
  base.name_ = detail::BaseNameOf(*domain_);
  return base;
}

double Unit::Normalize(double value) const {
  return domain_ ? detail::NormalizeIn(*domain_, name_, value) : value;
}

Unit Units::Match(std::string_view name) const {
  for (const auto& u : *this)
    if (u.String() == name) return u;
  return Unit();
}

std::vector<std::string> Units::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& u : *this) out.push_back(u.String());
  return out;
}

}  // namespace ampwise::unit
