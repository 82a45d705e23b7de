#include <chrono>

#include "brackenfold/adapter/service/chargepoint.h"
#include "brackenfold/adapter/service/numericmeter.h"

namespace brackenfold::adapter::service {
namespace {

using namespace std::chrono_literals;

const cache::ReportingStrategy& HalfHourly() {
  static const auto strategy = cache::ReportAtLeastEvery(30min);
  return strategy;
}

}  // namespace

const cache::ReportingStrategy& chargepoint::DefaultReportingStrategy() { return HalfHourly(); }
const cache::ReportingStrategy& numericmeter::DefaultReportingStrategy() { return HalfHourly(); }

std::vector<std::string> numericmeter::Strings(const Values& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.String());
  return out;
}

}  // namespace brackenfold::adapter::service
