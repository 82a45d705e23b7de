#pragma once
// The names of meter values, as the meter adapters write them.
#include <string>
#include <vector>

#include "brackenfold/adapter/cache/cache.h"
#include "brackenfold/adapter/service/text.h"

namespace brackenfold::adapter::service::numericmeter {

using Value = Text<struct ValueTag>;
using Values = std::vector<Value>;

// The same texts in the same order.
std::vector<std::string> Strings(const Values& values);

// Reports of meter values when they change, and at least every half hour by `clock`.
cache::ReportingStrategy DefaultReportingStrategy(const base::Clock& clock);

}  // namespace brackenfold::adapter::service::numericmeter
