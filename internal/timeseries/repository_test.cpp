#include "internal/timeseries/repository.h"

#include <gtest/gtest.h>

#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::timeseries {
namespace {

namespace series = ampwise::series;
namespace unit = ampwise::unit;
using base::Time;
using testing::Influxd;
using testing::InfluxdEnvironment;

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = InfluxdEnvironment::Server();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Reset());
    auto client = NewHTTPClient(
        {.address = db_->Url(), .username = db_->User(), .password = db_->Password()});
    ASSERT_TRUE(client);
    history_ = NewRepository(*client);
  }
  void Seed(std::string_view lines) { ASSERT_TRUE(db_->Write("historian", "gen_raw", lines)); }

  Influxd* db_ = nullptr;
  std::shared_ptr<series::Repository> history_;
};

std::vector<std::pair<std::int64_t, double>> Points(const series::Measurement& m) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& p : m.series) out.emplace_back(p.time.Unix(), p.value);
  return out;
}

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
  auto ms = history_->PowerMeasurements(Time::Unix(100), Time::Unix(200, 900'000'000), {5, 7});
  ASSERT_TRUE(ms) << ms.error().Text();
  ASSERT_EQ(ms->size(), 3u);
  const series::Measurement& a = *(*ms)[0];
  const series::Measurement& b = *(*ms)[1];
  const series::Measurement& c = *(*ms)[2];
  EXPECT_EQ(a.device_id, 5);
  EXPECT_EQ(a.direction, series::DirectionImport);
  EXPECT_EQ(a.unit, unit::Unit(unit::Power("W")));
  EXPECT_EQ(a.name, "");
  EXPECT_EQ(Points(a),
            (std::vector<std::pair<std::int64_t, double>>{{110, 1000}, {120, 1500}, {130, 2000}}));
  EXPECT_EQ(b.device_id, 7);
  EXPECT_EQ(b.direction, series::DirectionImport);
  EXPECT_EQ(Points(b), (std::vector<std::pair<std::int64_t, double>>{{115, 2000}}));
  EXPECT_EQ(c.device_id, 5);
  EXPECT_EQ(c.direction, series::DirectionExport);
  EXPECT_EQ(Points(c), (std::vector<std::pair<std::int64_t, double>>{{125, 300}}));
}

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

TEST_F(RepositoryTest, ABadCellFailsTheWholeCallWithTheNestedText) {
  Seed(
      "electricity_meter_power,dev_id=5,unit=W,dir=import value=\"abc\" 110\n"
      "electricity_meter_power,dev_id=6,unit=W,dir=import value=\"12\" 110\n");
  auto ms = history_->Measurements(Time::Unix(100), Time::Unix(200), {5, 6});
  ASSERT_FALSE(ms);
  EXPECT_EQ(ms.error().Text(),
            "repository: failed to retrieve the power measurements: repository: failed to parse a "
            "measurement row: failed to convert value abc to float for a column value: parsing "
            "\"abc\": invalid syntax");
  // A number held as text reads as the number.
  auto six = history_->PowerMeasurements(Time::Unix(100), Time::Unix(200), {6});
  ASSERT_TRUE(six) << six.error().Text();
  EXPECT_EQ(Points(*(*six)[0]), (std::vector<std::pair<std::int64_t, double>>{{110, 12}}));
}

TEST_F(RepositoryTest, AStatementErrorFailsTheCall) {
  ASSERT_TRUE(db_->Query("DROP DATABASE historian"));
  auto ms = history_->PowerMeasurements(Time::Unix(100), Time::Unix(200), {5});
  ASSERT_FALSE(ms);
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

TEST(Repository, InfluxDBDownNestsTheClientsErrorAndNoIdsAskNothing) {
  auto client = NewHTTPClient({.address = testing::UnusedAddress()});
  ASSERT_TRUE(client);
  auto history = NewRepository(*client);
  const Time from = Time::Unix(100), to = Time::Unix(200);

  auto energy = history->Measurements(from, to, {5});
  ASSERT_FALSE(energy);
  EXPECT_TRUE(energy.error().Is(base::ErrorKind::kUnavailable));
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
