#pragma once
// Rows of a query answer and the readers that turn their cells into the meter history's values.
//
//   for (const Row& row : ExtractRows(answer)) {
//     auto m = ParseMeasurement(row, unit::GetUnits<unit::Power>());
//     if (!m) return Fail(Error::Wrap(m.error(), "repository: failed to parse a measurement row"));
//   }
//
// A row maps each column name of its series to the cell at that position; the series' tags are
// not added. The readers refuse a missing column and a cell of a kind they do not take, naming
// the column and the kind received.
//
// Pure functions; any thread.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ampwise/series/series.h"
#include "ampwise/unit/unit.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/timeseries/client.h"

namespace loadwarden::timeseries {

using Row = std::map<std::string, Cell, std::less<>>;

// Every row of every series of every statement result, in order.
std::vector<Row> ExtractRows(const Response& response);

// A number holding a whole number of seconds since the Unix epoch.
base::Result<base::Time> ExtractTime(std::string_view column, const Row& row);
// A number or a text, as its text.
base::Result<std::string> ExtractString(std::string_view column, const Row& row);
// A number or a text holding a decimal integer (64-bit).
base::Result<std::int64_t> ExtractInt(std::string_view column, const Row& row);
// A number or a text holding a finite decimal number.
base::Result<double> ExtractFloat64(std::string_view column, const Row& row);
// The "unit" column, matched among `units`.
base::Result<ampwise::unit::Unit> ExtractUnit(const Row& row, const ampwise::unit::Units& units);
// The "dir" column: export for exactly "export", import for any other text and for null.
base::Result<ampwise::series::Direction> ExtractDirection(const Row& row);

// "value", "dev_id", "unit" and "dir", in that order; the first failure is returned as it is.
base::Result<ampwise::series::Value> ParseValue(const Row& row, const ampwise::unit::Units& units);

struct MeasurementRow {
  base::Time time;
  ampwise::series::Value value;
};
// "time", then ParseValue.
base::Result<MeasurementRow> ParseMeasurement(const Row& row, const ampwise::unit::Units& units);

}  // namespace loadwarden::timeseries
