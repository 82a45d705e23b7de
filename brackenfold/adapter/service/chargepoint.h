#pragma once
// The texts in which a charger's facts travel: its phase mode ("NL1", "NL2", "NL3", "L1L2",
// "L2L3", "L3L1", "L1L2L3", "NL1L2L3") and the earthing type of its grid ("TN", "TT", "IT").
// Any other text is carried as it stands.
#include "brackenfold/adapter/cache/cache.h"
#include "brackenfold/adapter/service/text.h"

namespace brackenfold::adapter::service::chargepoint {

using PhaseMode = Text<struct PhaseModeTag>;
using GridType = Text<struct GridTypeTag>;

// Reports of charger facts when they change, and at least every half hour by `clock`.
cache::ReportingStrategy DefaultReportingStrategy(const base::Clock& clock);

}  // namespace brackenfold::adapter::service::chargepoint
