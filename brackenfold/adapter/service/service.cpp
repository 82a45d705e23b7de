/*
 * Gives charger facts and meter values the same default reporting strategy, and turns a list of
 * meter value names into plain strings.
 */
#include <chrono>

#include "brackenfold/adapter/service/chargepoint.h"
#include "brackenfold/adapter/service/numericmeter.h"

namespace brackenfold::adapter::service {
namespace {

using namespace std::chrono_literals;

// The one place that sets the interval for both defaults. The strategy keeps a reference to
// `clock`, not a copy.
cache::ReportingStrategy HalfHourly(const base::Clock& clock) {
  return cache::ReportAtLeastEvery(30min, clock);
}

}  // namespace

cache::ReportingStrategy chargepoint::DefaultReportingStrategy(const base::Clock& clock) {
  return HalfHourly(clock);
}
cache::ReportingStrategy numericmeter::DefaultReportingStrategy(const base::Clock& clock) {
  return HalfHourly(clock);
}

std::vector<std::string> numericmeter::Strings(const Values& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.String());
  return out;
}

}  // namespace brackenfold::adapter::service
