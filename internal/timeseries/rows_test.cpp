/*
 * Checks the row readers on hand-built answers, with no server or client involved. The first test
 * fixes how an answer is flattened into rows. The second runs a table of single cells through the
 * four basic readers and compares either the value or the full error text. The third starts from
 * one good meter row and damages one cell at a time, to show which failure ParseMeasurement
 * reports and which odd directions it still accepts.
 */
#include "internal/timeseries/rows.h"

#include <gtest/gtest.h>

namespace loadwarden::timeseries {
namespace {

namespace series = ampwise::series;
namespace unit = ampwise::unit;

// A number cell carries its digits as text too, so a case can hold numbers that fit no integer or
// double type.
Cell Number(std::string text) { return {Cell::Kind::kNumber, std::move(text)}; }
Cell Text(std::string text) { return {Cell::Kind::kText, std::move(text)}; }
// Named makers rather than braces in the tables: GCC 12 at -O3 takes a braced Cell inside an array
// of cases for an uninitialised string.
Cell Of(Cell::Kind kind, std::string text = "") { return {kind, std::move(text)}; }

// A reader's result as text, so that one table covers every reader.
template <typename T, typename F>
base::Result<std::string> AsText(const base::Result<T>& r, F text) {
  // An error passes through unchanged, so that its text can be compared in place of a value.
  if (!r) return base::Fail(r.error());
  return text(*r);
}

// Covers the three levels ExtractRows walks: two rows in one series, a second series in the same
// result, and a second result. Tags and series names must leave no trace in the rows.
TEST(Rows, MapEveryValueRowToItsSeriesColumnsInOrder) {
  Response r;
  r.results.push_back(
      {.statement_id = 0,
       .series = {{.name = "a",
                   .tags = {{"dev_id", "5"}},
                   .columns = {"time", "value"},
                   .values = {{Number("1"), Number("10")}, {Number("2"), Number("20")}}},
                  {.name = "b", .columns = {"x"}, .values = {{Text("y")}}}}});
  r.results.push_back(
      {.statement_id = 1, .series = {{.columns = {"z"}, .values = {{Number("3")}}}}});
  auto rows = ExtractRows(r);
  // Two rows from "a", one from "b" and one from the second statement: 2 + 1 + 1.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("value").text, "10");
  EXPECT_EQ(rows[1].at("time").text, "2");
  EXPECT_FALSE(rows[1].contains("dev_id"));  // tags are not columns
  EXPECT_EQ(rows[2].at("x").text, "y");
  EXPECT_EQ(rows[3].at("z").text, "3");
}

// The cases pair each reader with cells it takes and cells it must refuse. Those at the edge:
// 9223372036854775808 is one above the largest 64-bit integer, "4.0" is whole in value but not in
// form, and "nan" parses as a double yet is not finite.
TEST(Rows, ReadersTakeTheirKindsAndNameWhatTheyRefuse) {
  enum Reader { kTime, kString, kInt, kFloat };
  struct Case {
    Reader reader;
    Cell cell;
    std::string want;  // the value read, or the error text
    bool ok;
  };
  const Case cases[] = {
      {kTime, Number("1700000000"), "2023-11-14T22:13:20Z", true},
      {kTime, Number("1.5"),
       "failed to convert value 1.5 to time for a column c: parsing \"1.5\": invalid syntax",
       false},
      {kTime, Text("1700000000"), "column c: expected a number, got text", false},
      {kString, Number("12.5"), "12.5", true},
      {kString, Text("import"), "import", true},
      {kString, Of(Cell::Kind::kNull), "column c: expected a number or a text, got null", false},
      {kString, Of(Cell::Kind::kBool, "true"), "column c: expected a number or a text, got boolean",
       false},
      {kInt, Number("12"), "12", true},
      {kInt, Text("12"), "12", true},
      {kInt, Text("-3"), "-3", true},
      {kInt, Text("x"),
       "failed to convert value x to integer for a column c: parsing \"x\": invalid syntax", false},
      {kInt, Number("4.0"),
       "failed to convert value 4.0 to integer for a column c: parsing \"4.0\": invalid syntax",
       false},
      {kInt, Number("9223372036854775808"),
       "failed to convert value 9223372036854775808 to integer for a column c: parsing "
       "\"9223372036854775808\": value out of range",
       false},
      {kFloat, Number("1.5"), "1.5", true},
      {kFloat, Text("2500"), "2500", true},
      {kFloat, Text("nan"),
       "failed to convert value nan to float for a column c: parsing \"nan\": invalid syntax",
       false},
      {kFloat, Text("1.5kW"),
       "failed to convert value 1.5kW to float for a column c: parsing \"1.5kW\": invalid syntax",
       false},
      {kFloat, Of(Cell::Kind::kArray, "[1]"), "column c: expected a number or a text, got array",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell.text);
    // The column is named "c" in all cases, which is why the expected errors speak of "column c".
    Row row{{"c", c.cell}};
    base::Result<std::string> got;
    switch (c.reader) {
      case kTime:
        // Formatting the time as a date also proves the unit: 1700000000 gives a day in 2023 only
        // when read as seconds.
        got = AsText(ExtractTime("c", row), [](const base::Time& t) { return t.FormatRFC3339(); });
        break;
      case kString:
        got = ExtractString("c", row);
        break;
      case kInt:
        got = AsText(ExtractInt("c", row), [](auto v) { return std::to_string(v); });
        break;
      case kFloat:
        got = AsText(ExtractFloat64("c", row), [](auto v) { return fmt::format("{}", v); });
        break;
    }
    // Fatal and first, so that a wrong outcome prints the value or error received before the texts
    // are compared.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Text());
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
  // An absent column is a different failure from a null cell, which the table covers.
  EXPECT_EQ(ExtractInt("dev_id", Row{}).error().Text(), "column dev_id was not found in the row");
}

// The good row mixes numbers and texts the way an answer does: time and value as numbers, the tags
// as texts.
TEST(Rows, ParseAMeterRowOrNameTheFirstBadCell) {
  const auto power = unit::GetUnits<unit::Power>();
  Row row{{"time", Number("100")},
          {"value", Number("1.5")},
          {"dev_id", Text("12")},
          {"unit", Text("kW")},
          {"dir", Text("export")}};
  auto m = ParseMeasurement(row, power);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->time, base::Time::Unix(100));
  // 1.5 and kW, not 1500 and W: parsing does not convert.
  EXPECT_EQ(m->value.value, 1.5);
  EXPECT_EQ(m->value.device_id, 12);
  EXPECT_EQ(m->value.unit, unit::Unit(unit::Power("kW")));
  EXPECT_EQ(m->value.direction, series::DirectionExport);

  // Near misses of "export" must read as import and not fail, the empty text among them.
  for (std::string dir : {"EXPORT", "", "import", "out"}) {
    Row r = row;
    r["dir"] = Text(dir);
    EXPECT_EQ(ParseMeasurement(r, power)->value.direction, series::DirectionImport) << dir;
  }
  // A point written without "dir" comes back with null there: an import too.
  Row noDir = row;
  // Overwrites the cell and keeps the column: a row without any "dir" entry would be refused
  // instead.
  noDir["dir"] = Cell{};
  auto imported = ParseMeasurement(noDir, power);
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->value.direction, series::DirectionImport);

  struct Case {
    std::string column;
    Cell cell;
    std::string error;
  };
  // "kw" stands beside "VA" to show that unit names match by case. A wrong kind of cell gets the
  // prefix "failed to extract ..." for unit and direction, while value and time errors come back
  // bare.
  const Case bad[] = {
      {"unit", Text("VA"), "unit VA is not supported, supported units are: W, kW, MW, GW"},
      {"unit", Text("kw"), "unit kw is not supported, supported units are: W, kW, MW, GW"},
      {"unit", Of(Cell::Kind::kNull),
       "failed to extract unit from row: column unit: expected a number or a text, got null"},
      {"dir", Of(Cell::Kind::kBool, "true"),
       "failed to extract direction from row: column dir: expected a number or a text, got "
       "boolean"},
      {"value", Text("abc"),
       "failed to convert value abc to float for a column value: parsing \"abc\": invalid syntax"},
      {"time", Text("100"), "column time: expected a number, got text"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.error);
    // A fresh copy for each case, so that exactly one cell is bad and the error can come from no
    // other.
    Row r = row;
    r[c.column] = c.cell;
    auto got = ParseMeasurement(r, power);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // The value is read first: a row bad in two cells names the value.
  Row two = row;
  two["value"] = Text("abc");
  two["dev_id"] = Text("x");
  // Tests for a prefix: the start of the text is enough to tell the value's error from that of
  // "dev_id".
  EXPECT_EQ(ParseValue(two, power).error().Text().rfind("failed to convert value abc", 0), 0u);
}

}  // namespace
}  // namespace loadwarden::timeseries
