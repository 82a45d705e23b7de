/*
 * Turns a decoded query answer into typed meter values. ExtractRows flattens the answer into maps
 * from column name to cell. A reader finds its cell through Take, which checks presence and kind,
 * then converts the cell's text with ParseInt or ParseFloat where a number is wanted. ParseValue
 * chains the readers for one meter reading and ParseMeasurement puts the time in front. Failures
 * travel back as results with the cause wrapped inside, and the first one ends the row.
 */
#include "internal/timeseries/rows.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/peer_text.h"

namespace loadwarden::timeseries {
namespace {

using ampwise::series::Direction;
using base::Error;
using base::ErrorKind;
using base::Fail;

// A number's conversion failure, the cause of the readers' own texts.
Error ConversionError(std::string_view text, std::errc ec) {
  // Only an overflow is told apart; trailing characters, empty text and non-finite numbers all
  // read as "invalid syntax". The text came from the server, so it goes through QuotePeerText
  // before it enters a message.
  return Error(
      fmt::format("parsing \"{}\": {}", base::QuotePeerText(text),
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"),
      ErrorKind::kInvalid);
}

base::Result<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use and still reports success: "4.0" would
  // give 4. Requiring the end of the text refuses it. An overflow such as 9223372036854775808
  // keeps its own code, since ec is then already set.
  if (ec == std::errc() && end != text.data() + text.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) return Fail(ConversionError(text, ec));
  return v;
}

base::Result<double> ParseFloat(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts "nan" and "inf" as numbers, hence the isfinite test: a NaN compares false
  // with everything and would upset a search for a maximum. Trailing text, as in "1.5kW", is
  // refused here too.
  if (ec == std::errc() && (end != text.data() + text.size() || !std::isfinite(v)))
    ec = std::errc::invalid_argument;
  if (ec != std::errc()) return Fail(ConversionError(text, ec));
  return v;
}

// The cell of `column`, when it is of one of the kinds the reader takes.
base::Result<const Cell*> Take(std::string_view column, const Row& row, bool texts_too) {
  auto it = row.find(column);
  if (it == row.end())
    return Fail(Error::Kind(ErrorKind::kNotFound, "column {} was not found in the row", column));
  // The result points into `row`, so it is valid only while the row lives and this entry stays in
  // it.
  const Cell& cell = it->second;
  if (cell.kind == Cell::Kind::kNumber || (texts_too && cell.kind == Cell::Kind::kText))
    return &cell;
  return Fail(Error::Kind(ErrorKind::kInvalid, "column {}: expected {}, got {}", column,
                          texts_too ? "a number or a text" : "a number", KindName(cell.kind)));
}

}  // namespace

// The statement and series a row came from are not kept. A row needs its own columns to say which
// meter it belongs to.
std::vector<Row> ExtractRows(const Response& response) {
  std::vector<Row> rows;
  for (const auto& result : response.results) {
    for (const auto& s : result.series) {
      for (const auto& values : s.values) {
        Row& row = rows.emplace_back();
        // Stops at the shorter of the two lists. A value list that is too short leaves its last
        // columns out of the row, and their readers then report them as not found.
        for (std::size_t i = 0; i < s.columns.size() && i < values.size(); ++i)
          row[s.columns[i]] = values[i];
      }
    }
  }
  return rows;
}

// Takes numbers alone, and whole ones: 1.5 fails in ParseInt instead of being rounded, and a date
// given as text is refused by its kind.
base::Result<base::Time> ExtractTime(std::string_view column, const Row& row) {
  auto cell = Take(column, row, /*texts_too=*/false);
  if (!cell) return Fail(cell.error());
  auto sec = ParseInt((*cell)->text);
  if (!sec)
    return Fail(Error::Wrap(sec.error(), "failed to convert value {} to time for a column {}",
                            base::QuotePeerText((*cell)->text), column));
  return base::Time::Unix(*sec);
}

base::Result<std::string> ExtractString(std::string_view column, const Row& row) {
  auto cell = Take(column, row, /*texts_too=*/true);
  if (!cell) return Fail(cell.error());
  // A number comes back exactly as the cell spelled it, 12.5 as "12.5", with no conversion in
  // between.
  return (*cell)->text;
}

// Texts are accepted because InfluxDB holds tag values as strings, so a meter id kept as a tag
// arrives as "5" and not as 5.
base::Result<std::int64_t> ExtractInt(std::string_view column, const Row& row) {
  auto cell = Take(column, row, /*texts_too=*/true);
  if (!cell) return Fail(cell.error());
  auto v = ParseInt((*cell)->text);
  if (!v)
    return Fail(Error::Wrap(v.error(), "failed to convert value {} to integer for a column {}",
                            base::QuotePeerText((*cell)->text), column));
  return v;
}

base::Result<double> ExtractFloat64(std::string_view column, const Row& row) {
  auto cell = Take(column, row, /*texts_too=*/true);
  if (!cell) return Fail(cell.error());
  auto v = ParseFloat((*cell)->text);
  if (!v)
    return Fail(Error::Wrap(v.error(), "failed to convert value {} to float for a column {}",
                            base::QuotePeerText((*cell)->text), column));
  return v;
}

base::Result<ampwise::unit::Unit> ExtractUnit(const Row& row, const ampwise::unit::Units& units) {
  auto name = ExtractString("unit", row);
  if (!name) return Fail(Error::Wrap(name.error(), "failed to extract unit from row"));
  ampwise::unit::Unit u = units.Match(*name);
  // An empty unit is how Match says that nothing fitted. The message lists the supported names, so
  // a log line alone shows why the row was refused.
  if (u.IsEmpty())
    return Fail(Error::Kind(ErrorKind::kInvalid,
                            "unit {} is not supported, supported units are: {}",
                            base::QuotePeerText(*name), fmt::join(units.Strings(), ", ")));
  return u;
}

base::Result<Direction> ExtractDirection(const Row& row) {
  // The server cannot store an empty tag: a point written without "dir" reads back as null,
  // which means what an empty text means.
  if (auto it = row.find("dir"); it != row.end() && it->second.kind == Cell::Kind::kNull)
    return ampwise::series::DirectionImport;
  // Null has to be caught before this call, as ExtractString refuses it. A row with no "dir"
  // column at all still fails here.
  auto text = ExtractString("dir", row);
  if (!text) return Fail(Error::Wrap(text.error(), "failed to extract direction from row"));
  // An exact comparison: "EXPORT" and "out" count as import.
  return *text == ampwise::series::DirectionExport.String() ? ampwise::series::DirectionExport
                                                            : ampwise::series::DirectionImport;
}

base::Result<ampwise::series::Value> ParseValue(const Row& row, const ampwise::unit::Units& units) {
  auto value = ExtractFloat64("value", row);
  if (!value) return Fail(value.error());
  auto id = ExtractInt("dev_id", row);
  if (!id) return Fail(id.error());
  auto u = ExtractUnit(row, units);
  if (!u) return Fail(u.error());
  auto dir = ExtractDirection(row);
  if (!dir) return Fail(dir.error());
  // The number stays in the unit it was read with: 1.5 with kW comes out as 1.5 and kW. Converting
  // to the base unit is left to the caller.
  return ampwise::series::Value{*value, *id, *std::move(u), *std::move(dir)};
}

base::Result<MeasurementRow> ParseMeasurement(const Row& row, const ampwise::unit::Units& units) {
  auto time = ExtractTime("time", row);
  // Checked before the rest, so a row with both a bad time and a bad value names the time.
  if (!time) return Fail(time.error());
  auto value = ParseValue(row, units);
  if (!value) return Fail(value.error());
  return MeasurementRow{*std::move(time), *std::move(value)};
}

}  // namespace loadwarden::timeseries
