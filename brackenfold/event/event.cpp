/*
 * Builds event filters as closures that own their strings and filter lists, so a filter stays
 * valid after the caller's arguments are gone. And evaluates through Accepts, so a combined filter
 * and a plain list of filters follow the same rule.
 */
#include "brackenfold/event/event.h"

#include <algorithm>

namespace brackenfold::event {

// The comparison is exact, letter case included: "Schedule" does not accept an event of domain
// "schedule".
Filter WaitForDomain(std::string domain) {
  return [domain = std::move(domain)](const Event& e) { return e.Domain() == domain; };
}

Filter WaitForClass(std::string cls) {
  return [cls = std::move(cls)](const Event& e) { return e.Class() == cls; };
}

bool Accepts(const std::vector<Filter>& filters, const Event& event) {
  return std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(event); });
}

Filter And(std::vector<Filter> filters) {
  return [filters = std::move(filters)](const Event& e) { return Accepts(filters, e); };
}

Filter Or(std::vector<Filter> filters) {
  return [filters = std::move(filters)](const Event& e) {
    return std::any_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(e); });
  };
}

}  // namespace brackenfold::event
