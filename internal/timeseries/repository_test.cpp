/*
 * Runs the meter history against an InfluxDB server shared through InfluxdEnvironment. The fixture
 * resets that server before a test, builds a client from its address and credentials, and hands it
 * to NewRepository. A test then seeds points as text with times in seconds, reads them back
 * through the repository, and compares units, directions, order and values with hand-worked
 * results. The last test needs no server: it points a client at an unused address to check the
 * errors of an unreachable database and the calls that send nothing.
 */
#include "internal/timeseries/repository.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "base/log.h"
#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::timeseries {
namespace {

namespace series = ampwise::series;
namespace unit = ampwise::unit;
using base::Time;
using testing::Influxd;
using testing::InfluxdEnvironment;

// Gives a test a freshly reset server and a repository that reads from it. A fatal failure in
// SetUp keeps the test body from running, so the bodies use db_ and history_ without checking
// them.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = InfluxdEnvironment::Server();
    ASSERT_NE(db_, nullptr);
    // The server outlives a single test, and one test drops the database "historian". Seed writes
    // to that database straight after this, so the reset has to leave it present and empty
    // whatever ran before.
    ASSERT_TRUE(db_->Reset());
    auto client = NewHTTPClient(
        {.address = db_->Url(), .username = db_->User(), .password = db_->Password()});
    ASSERT_TRUE(client);
    history_ = NewRepository(*client);
  }
  // The assertion returns from Seed alone: a refused write marks the test as failed, but its body
  // goes on and reads whatever is there.
  void Seed(std::string_view lines) { ASSERT_TRUE(db_->Write("historian", "gen_raw", lines)); }

  // Borrowed from InfluxdEnvironment; the fixture never deletes it.
  Influxd* db_ = nullptr;
  std::shared_ptr<series::Repository> history_;
};

// Reduces a measurement to pairs of whole seconds and value, in the order of its series, so that
// comparing two lists checks the order of the points as well as their content.
std::vector<std::pair<std::int64_t, double>> Points(const series::Measurement& m) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& p : m.series) out.emplace_back(p.time.Unix(), p.value);
  return out;
}

// Both bounds are exclusive, and readings in different units of one meter and direction join one
// series in watts: 1.5 kW becomes 1500 and 0.002 MW becomes 2000. The VA row must vanish without
// failing the call.
TEST_F(RepositoryTest, PowerHistoryInBaseUnitsPerDeviceAndDirection) {
  Seed(
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=999 100\n"  // at `from`: out
      "electricity_meter_power,dev_id=5,unit=kW,dir=import value=1.5 120\n"
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=1000 110\n"
      "electricity_meter_power,dev_id=7,unit=MW,dir=EXPORT value=0.002 115\n"  // not "export"
      "electricity_meter_power,dev_id=5,unit=W,dir=export value=300 125\n"
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=2000 130\n"
      "electricity_meter_power,dev_id=5,unit=VA,dir=import value=5 140\n"     // not a power unit
      "electricity_meter_power,dev_id=8,unit=W,dir=import value=5 140\n"      // not asked for
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=999 200\n");  // at `to`: out
  // The end is 200.9 s, yet the point at 200 must stay out: the bound counts in whole seconds.
  // Compared with its fraction, it would let that point in.
  auto ms = history_->PowerMeasurements(Time::Unix(100), Time::Unix(200, 900'000'000), {5, 7});
  ASSERT_TRUE(ms) << ms.error().Text();
  ASSERT_EQ(ms->size(), 3u);
  // The measurements come ordered by the time of their first point: 110 for meter 5 import, 115
  // for meter 7, 125 for meter 5 export.
  const series::Measurement& a = *(*ms)[0];
  const series::Measurement& b = *(*ms)[1];
  const series::Measurement& c = *(*ms)[2];
  EXPECT_EQ(a.device_id, 5);
  EXPECT_EQ(a.direction, series::DirectionImport);
  EXPECT_EQ(a.unit, unit::Unit(unit::Power("W")));
  EXPECT_EQ(a.name, "");
  // The kW point at 120 was written before the W point at 110; the merged series is sorted by time
  // all the same.
  EXPECT_EQ(Points(a),
            (std::vector<std::pair<std::int64_t, double>>{{110, 1000}, {120, 1500}, {130, 2000}}));
  EXPECT_EQ(b.device_id, 7);
  EXPECT_EQ(b.direction, series::DirectionImport);
  EXPECT_EQ(Points(b), (std::vector<std::pair<std::int64_t, double>>{{115, 2000}}));
  EXPECT_EQ(c.device_id, 5);
  EXPECT_EQ(c.direction, series::DirectionExport);
  EXPECT_EQ(Points(c), (std::vector<std::pair<std::int64_t, double>>{{125, 300}}));
}

// Energy has kWh as its base unit, not Wh: 250 Wh reads as 0.25 and 0.5 MWh as 500. Power comes
// first in the answer although the energy points were written first.
TEST_F(RepositoryTest, MeasurementsArePowerThenEnergyInKilowattHours) {
  Seed(
      "electricity_meter_energy,dev_id=5,unit=Wh,dir=import value=250 150\n"
      "electricity_meter_energy,dev_id=5,unit=MWh,dir=import value=0.5 160\n"
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=10 150\n");
  auto ms = history_->Measurements(Time::Unix(100), Time::Unix(200), {5});
  ASSERT_TRUE(ms) << ms.error().Text();
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0]->unit, unit::Unit(unit::Power("W")));
  EXPECT_EQ((*ms)[1]->unit, unit::Unit(unit::Energy("kWh")));
  EXPECT_EQ(Points(*(*ms)[1]),
            (std::vector<std::pair<std::int64_t, double>>{{150, 0.25}, {160, 500}}));
}

// The maximum has to be taken after conversion. Meter 6 has 2500 W and 3.2 kW: by bare number 2500
// would win, in watts the answer is 3200. For meter 5, 4000 W beats 3.2 kW, and its export of 700
// is kept apart from the import.
TEST_F(RepositoryTest, MaximumPowerPerDeviceUnitAndDirection) {
  Seed(
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=4000 100\n"
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=3900 101\n"
      "electricity_meter_power,dev_id=5,unit=kW,dir=import value=3.2 102\n"
      "electricity_meter_power,dev_id=5,unit=W,dir=export value=700 103\n"
      "electricity_meter_power,dev_id=6,unit=W,dir=import value=2500 104\n"
      "electricity_meter_power,dev_id=6,unit=kW,dir=import value=3.2 105\n");
  auto vs = history_->PowerMaximumValues({5, 6});
  ASSERT_TRUE(vs) << vs.error().Text();
  ASSERT_EQ(vs->size(), 3u);
  const unit::Unit watt = unit::Power("W");
  EXPECT_EQ(series::GetValue(vs->Find(5, watt, series::DirectionImport)), 4000);
  EXPECT_EQ(series::GetValue(vs->Find(5, watt, series::DirectionExport)), 700);
  EXPECT_EQ(series::GetValue(vs->Find(6, watt, series::DirectionImport)), 3200);
}

// One damaged point would otherwise fail every device refresh for as long as it is kept.
TEST_F(RepositoryTest, AnUnreadableRowIsLoggedWithItsMeterAndSkipped) {
  // Text values throughout: the server keeps one type per field.
  Seed(
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=\"abc\" 110\n"
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=\"7\" 120\n"
      "electricity_meter_power,dev_id=6,unit=W,dir=import value=\"12\" 110\n");
  // Has to exist before the read, since the skipped row is logged while the read runs.
  base::log::CapturingSink logs;
  auto ms = history_->Measurements(Time::Unix(100), Time::Unix(200), {5, 6});
  ASSERT_TRUE(ms) << ms.error().Text();
  // Meter 5 still has a measurement: the bad row at 110 is dropped alone and the good one at 120
  // stays.
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ(Points(*ms->Find(5, unit::Power("W"), series::DirectionImport, "")),
            (std::vector<std::pair<std::int64_t, double>>{{120, 7}}));
  // A number held as text reads as the number.
  EXPECT_EQ(Points(*ms->Find(6, unit::Power("W"), series::DirectionImport, "")),
            (std::vector<std::pair<std::int64_t, double>>{{110, 12}}));

  auto entries = logs.Entries();
  // One entry for the one bad row. The loop below filters by message, so other entries in the sink
  // do not disturb the check.
  ASSERT_EQ(logs.Count("repository: skipped a history row that cannot be read"), 1);
  for (const auto& e : entries) {
    if (e.message != "repository: skipped a history row that cannot be read") continue;
    EXPECT_EQ(e.level, base::log::Level::kWarning);
    // Fatal, because the lines below index both fields.
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].key, "meter");
    EXPECT_EQ(e.fields[0].value, "5");
    EXPECT_EQ(e.fields[1].value,
              "failed to convert value abc to float for a column value: parsing \"abc\": invalid "
              "syntax");
  }
}

// The server cannot store an empty tag: a point written without "dir" reads back with null.
TEST_F(RepositoryTest, APointWithoutDirectionIsAnImport) {
  // To the server, the points with and without "dir" are two separate series. The repository has
  // to join them into one import measurement, or meter 5 would come back with two for power.
  Seed(
      "electricity_meter_power,dev_id=5,unit=W value=900 110\n"
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=800 120\n"
      "electricity_meter_energy,dev_id=5,unit=kWh value=3 110\n");
  auto ms = history_->Measurements(Time::Unix(100), Time::Unix(200), {5});
  ASSERT_TRUE(ms) << ms.error().Text();
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ(Points(*ms->Find(5, unit::Power("W"), series::DirectionImport, "")),
            (std::vector<std::pair<std::int64_t, double>>{{110, 900}, {120, 800}}));
  EXPECT_EQ(Points(*ms->Find(5, unit::Energy("kWh"), series::DirectionImport, "")),
            (std::vector<std::pair<std::int64_t, double>>{{110, 3}}));
  auto vs = history_->PowerMaximumValues({5});
  ASSERT_TRUE(vs) << vs.error().Text();
  // 900 comes from the point without "dir", so the maximum must count that point as an import as
  // well.
  EXPECT_EQ(series::GetValue(vs->Find(5, unit::Power("W"), series::DirectionImport)), 900);
}

// Two days of history are read in pieces of time and of rows; every point is read exactly once,
// those on the edges of the pieces too, and a meter named twice is read once.
TEST_F(RepositoryTest, LongHistoryIsReadWholeAcrossPieces) {
  // 48 hours at one point per 30 s make 5760 steps and so 5761 points, both ends included. The
  // ends are written on purpose, so that a read with exclusive bounds has something to leave out.
  const std::int64_t from = 1'700'000'000;
  const std::int64_t to = from + 48 * 3600;
  std::string lines;
  std::vector<std::pair<std::int64_t, double>> want;
  for (std::int64_t t = from; t <= to; t += 30) {
    lines +=
        fmt::format("electricity_meter_power,dev_id=5,unit=W,dir=import value={} {}\n", t % 977, t);
    // Leaves out the two points on the bounds, so 5759 are expected. Comparing the full list shows
    // a point lost or doubled at the edge of a piece.
    if (t > from && t < to) want.emplace_back(t, static_cast<double>(t % 977));
  }
  Seed(lines);
  // The repeated 5 must not double the points or add a second measurement.
  auto ms = history_->PowerMeasurements(Time::Unix(from), Time::Unix(to), {5, 5});
  ASSERT_TRUE(ms) << ms.error().Text();
  ASSERT_EQ(ms->size(), 1u);
  EXPECT_EQ(Points(*(*ms)[0]), want);

  // Since the epoch: a few long windows, not one every six hours for fifty years.
  auto all = history_->PowerMeasurements(Time::Unix(0), Time::Unix(to + 1), {5});
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 1u);
  // Starting at 0 and ending at to + 1 brings in the two points the first read left out: 5759 + 2
  // = 5761.
  EXPECT_EQ((*all)[0]->series.size(), want.size() + 2);
}

// Many meters are read in a few queries, not one each: the answer is the one the meters asked
// for one by one would give, in the same order, ties on the first row's time broken by the id,
// and meters past the first query's share are read as well.
TEST_F(RepositoryTest, ManyMetersReadTogetherAsEachAlone) {
  Seed(
      "electricity_meter_power,dev_id=700,unit=W,dir=import value=1 110\n"
      "electricity_meter_power,dev_id=700,unit=W,dir=export value=2 110\n"
      "electricity_meter_power,dev_id=3,unit=kW,dir=import value=0.5 110\n"
      "electricity_meter_power,dev_id=3,unit=W,dir=import value=600 105\n"
      "electricity_meter_power,dev_id=20,unit=W,dir=import value=7 103\n"
      "electricity_meter_power,dev_id=20,unit=W,dir=import value=8 150\n"
      "electricity_meter_power,dev_id=251,unit=W,dir=export value=9 105\n"
      "electricity_meter_energy,dev_id=251,unit=Wh,dir=import value=500 120\n"
      "electricity_meter_energy,dev_id=3,unit=kWh,dir=import value=4 120\n"
      "electricity_meter_energy,dev_id=700,unit=kWh,dir=import value=5 101\n");
  // Asked for in descending order, so that an answer sorted by time and id cannot merely echo the
  // order of the request.
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1000; id >= 1; --id) ids.push_back(id);
  auto together = history_->Measurements(Time::Unix(100), Time::Unix(200), ids);
  ASSERT_TRUE(together) << together.error().Text();

  series::Measurements alone;
  // 1 and 1000, the two ends of the requested range, hold nothing either and must add nothing.
  for (std::int64_t id : {1, 3, 20, 251, 700, 1000}) {  // the others hold nothing
    for (auto read :
         {&series::Repository::PowerMeasurements, &series::Repository::EnergyMeasurements}) {
      auto ms = (*history_.*read)(Time::Unix(100), Time::Unix(200), {id});
      ASSERT_TRUE(ms) << ms.error().Text();
      alone.insert(alone.end(), ms->begin(), ms->end());
    }
  }
  // Compares by content, since the two reads return separate objects, and one unit at a time:
  // `alone` alternates power and energy meter by meter, while the joint answer has all power
  // first.
  auto describe = [](const series::Measurements& ms, const unit::Unit& u) {
    std::vector<std::tuple<std::int64_t, std::string, std::vector<std::pair<std::int64_t, double>>>>
        out;
    for (const auto& m : ms)
      if (m->unit == u) out.emplace_back(m->device_id, m->direction.String(), Points(*m));
    return out;
  };
  // Within each unit the order of the meters asked one by one in ascending order, once sorted
  // by first row: power 20 (103), 3 and 251 (105), 700 import and export (110).
  for (const unit::Unit& u : {unit::Unit(unit::Power("W")), unit::Unit(unit::Energy("kWh"))}) {
    auto want = describe(alone, u);
    // Stable because import and export of meter 700 share the key (110, 700): the sort has to keep
    // them in the order the single read gave, import first.
    std::ranges::stable_sort(want, std::less<>(), [](const auto& m) {
      return std::pair{std::get<2>(m).front().first, std::get<0>(m)};
    });
    EXPECT_EQ(describe(*together, u), want);
  }
  // Five for power (3, 20, 251, and 700 in two directions) and three for energy (3, 251, 700).
  ASSERT_EQ(together->size(), 8u);
  EXPECT_EQ((*together)[0]->device_id, 20);
  // Meter 3 follows with its 600 W at 105, then 0.5 kW at 110 as 500.
  EXPECT_EQ(Points(*(*together)[1]),
            (std::vector<std::pair<std::int64_t, double>>{{105, 600}, {110, 500}}));

  auto maxima = history_->PowerMaximumValues(ids);
  ASSERT_TRUE(maxima) << maxima.error().Text();
  const unit::Unit watt = unit::Power("W");
  // One for each pair of meter and direction that has power points; the ids without any add no
  // entry.
  EXPECT_EQ(maxima->size(), 5u);
  EXPECT_EQ(series::GetValue(maxima->Find(3, watt, series::DirectionImport)), 600);
  EXPECT_EQ(series::GetValue(maxima->Find(20, watt, series::DirectionImport)), 8);
  EXPECT_EQ(series::GetValue(maxima->Find(251, watt, series::DirectionExport)), 9);
  EXPECT_EQ(series::GetValue(maxima->Find(700, watt, series::DirectionImport)), 1);
  EXPECT_EQ(series::GetValue(maxima->Find(700, watt, series::DirectionExport)), 2);
}

// A statement that fails on the server must fail the call, not read as an empty history.
TEST_F(RepositoryTest, AStatementErrorFailsTheCall) {
  ASSERT_TRUE(db_->Query("DROP DATABASE historian"));
  auto ms = history_->PowerMeasurements(Time::Unix(100), Time::Unix(200), {5});
  ASSERT_FALSE(ms);
  // The text nests from the outermost step to the server's own message, so a change of wording at
  // any level shows up here.
  EXPECT_EQ(ms.error().Text(),
            "repository: failed to retrieve the power measurements: repository: failed to retrieve "
            "measurements: repository: query returned an error: database not found: historian");
  auto vs = history_->PowerMaximumValues({5});
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error().Text(),
            "repository: failed to retrieve maximum power for devices: repository: failed to "
            "retrieve maximum values: repository: query returned an error: database not found: "
            "historian");
}

// A plain TEST, as the fixture would demand a running server.
TEST(Repository, InfluxDBDownNestsTheClientsErrorAndNoIdsAskNothing) {
  auto client = NewHTTPClient({.address = testing::UnusedAddress()});
  // Building the client succeeds although nothing listens at the address; the failure appears with
  // the first query.
  ASSERT_TRUE(client);
  auto history = NewRepository(*client);
  const Time from = Time::Unix(100), to = Time::Unix(200);

  // Measurements reads power before energy, so the error names the power read and the energy read
  // adds nothing to the text.
  auto energy = history->Measurements(from, to, {5});
  ASSERT_FALSE(energy);
  // The kind has to survive the wrapping, so that callers can tell an unreachable database from
  // other failures.
  EXPECT_TRUE(energy.error().Is(base::ErrorKind::kUnavailable));
  // rfind with position 0 tests for a prefix: the text after "POST " depends on the address and
  // the system's error, so it is not compared.
  EXPECT_EQ(energy.error().Text().rfind(
                "repository: failed to retrieve the power measurements: repository: failed to "
                "retrieve measurements: repository: failed to execute a query: influxdb: POST ",
                0),
            0u)
      << energy.error().Text();
  auto max = history->PowerMaximumValues({5});
  ASSERT_FALSE(max);
  EXPECT_EQ(max.error().Text().rfind(
                "repository: failed to retrieve maximum power for devices: repository: failed to "
                "retrieve maximum values: repository: failed to execute a query: influxdb: POST ",
                0),
            0u)
      << max.error().Text();

  // Nothing is sent for no devices, and currents are never asked for: none of these can fail.
  EXPECT_TRUE(history->Measurements(from, to, {})->empty());
  EXPECT_TRUE(history->PowerMeasurements(from, to, {})->empty());
  EXPECT_TRUE(history->EnergyMeasurements(from, to, {})->empty());
  EXPECT_TRUE(history->PowerMaximumValues({})->empty());
  EXPECT_TRUE(history->AmperageMeasurements(from, to, {5})->empty());
}

}  // namespace
}  // namespace loadwarden::timeseries
