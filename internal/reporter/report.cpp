#include "internal/reporter/report.h"

namespace loadwarden::reporter {

Report NewReport(const ActivationReport& report) {
  // The record has nothing a JSON writer can refuse (no floating-point numbers), so its text
  // always parses.
  auto text = base::json::Write(report);
  return Report{kActivationReportType, text ? base::json::OrderedValue::parse(*text, nullptr, false)
                                            : base::json::OrderedValue()};
}

}  // namespace loadwarden::reporter
