#include "internal/timeseries/repository.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/timeseries/rows.h"

namespace loadwarden::timeseries {
namespace {

namespace series = ampwise::series;
namespace unit = ampwise::unit;
using base::Error;
using base::Fail;
using base::Result;
using base::Time;
using Ids = std::vector<std::int64_t>;

constexpr const char* kDatabase = "historian";
constexpr const char* kRetentionPolicy = "gen_raw";
constexpr const char* kPowerMeasurement = "electricity_meter_power";
constexpr const char* kEnergyMeasurement = "electricity_meter_energy";

// The items go in as they are: ids are integers and unit names come from the factor table, so
// neither can change the statement.
std::string inInt(std::string_view name, const Ids& ids) {
  std::vector<std::string> items;
  for (auto id : ids) items.push_back(fmt::format("{} = '{}'", name, id));
  return fmt::format("({})", fmt::join(items, " or "));
}

std::string inString(std::string_view name, const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  for (const auto& t : texts) items.push_back(fmt::format("{} = '{}'", name, t));
  return fmt::format("({})", fmt::join(items, " or "));
}

class repository final : public series::Repository {
 public:
  explicit repository(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  Result<series::Measurements> AmperageMeasurements(Time, Time, const Ids&) override {
    return series::Measurements{};  // the history holds no current readings
  }

  Result<series::Measurements> PowerMeasurements(Time from, Time to, const Ids& ids) override {
    if (ids.empty()) return series::Measurements{};
    auto ms = getMeasurements(kPowerMeasurement, from, to, unit::GetUnits<unit::Power>(),
                              unit::Power("W"), ids);
    if (!ms)
      return Fail(Error::Wrap(ms.error(), "repository: failed to retrieve the power measurements"));
    return ms;
  }

  Result<series::Measurements> EnergyMeasurements(Time from, Time to, const Ids& ids) override {
    if (ids.empty()) return series::Measurements{};
    auto ms = getMeasurements(kEnergyMeasurement, from, to, unit::GetUnits<unit::Energy>(),
                              unit::Energy("kWh"), ids);
    if (!ms)
      return Fail(
          Error::Wrap(ms.error(), "repository: failed to retrieve the energy measurements"));
    return ms;
  }

  Result<series::Measurements> Measurements(Time from, Time to, const Ids& ids) override {
    if (ids.empty()) return series::Measurements{};
    auto power = PowerMeasurements(from, to, ids);
    if (!power) return power;
    auto energy = EnergyMeasurements(from, to, ids);
    if (!energy) return energy;
    power->insert(power->end(), energy->begin(), energy->end());
    return power;
  }

  Result<series::Values> PowerMaximumValues(const Ids& ids) override {
    if (ids.empty()) return series::Values{};
    auto vs =
        getMaximumValues(kPowerMeasurement, unit::GetUnits<unit::Power>(), unit::Power("W"), ids);
    if (!vs)
      return Fail(
          Error::Wrap(vs.error(), "repository: failed to retrieve maximum power for devices"));
    return vs;
  }

 private:
  Result<series::Measurements> getMeasurements(std::string_view measurement, Time from, Time to,
                                               const unit::Units& units, const unit::Unit& base,
                                               const Ids& ids) {
    auto rows = query(fmt::format(
        "SELECT time, value, dev_id, unit, dir FROM {} WHERE {} AND time > {}s AND time < {}s "
        "AND {} ORDER BY time ASC",
        measurement, inInt("dev_id", ids), from.Unix(), to.Unix(),
        inString("unit", units.Strings())));
    if (!rows)
      return Fail(Error::Wrap(rows.error(), "repository: failed to retrieve measurements"));

    series::Measurements out;
    for (const Row& row : *rows) {
      auto m = ParseMeasurement(row, units);
      if (!m) return Fail(Error::Wrap(m.error(), "repository: failed to parse a measurement row"));
      const series::Value& v = m->value;
      out.Add(v.device_id, m->time, v.unit.Normalize(v.value), base, v.direction, "");
    }
    return out;
  }

  Result<series::Values> getMaximumValues(std::string_view measurement, const unit::Units& units,
                                          const unit::Unit& base, const Ids& ids) {
    auto rows =
        query(fmt::format("SELECT MAX(value) as value, dev_id, unit, dir FROM {} WHERE {} AND {} "
                          "GROUP BY dev_id, unit, dir",
                          measurement, inInt("dev_id", ids), inString("unit", units.Strings())));
    if (!rows)
      return Fail(Error::Wrap(rows.error(), "repository: failed to retrieve maximum values"));

    series::Values out;
    for (const Row& row : *rows) {
      auto v = ParseValue(row, units);
      if (!v) return Fail(Error::Wrap(v.error(), "repository: failed to parse a value row"));
      double value = v->unit.Normalize(v->value);
      // The same device and direction reported in several units: keep the largest.
      if (auto seen = out.Find(v->device_id, base, v->direction))
        value = std::max(seen->value, value);
      out.Add(v->device_id, value, base, v->direction);
    }
    return out;
  }

  Result<std::vector<Row>> query(std::string command) {
    auto answer = client_->Query({.command = std::move(command),
                                  .database = kDatabase,
                                  .retention_policy = kRetentionPolicy,
                                  .precision = "s"});
    if (!answer) return Fail(Error::Wrap(answer.error(), "repository: failed to execute a query"));
    if (std::string text = answer->Error(); !text.empty())
      return Fail(Error::Wrap(Error(std::move(text)), "repository: query returned an error"));
    return ExtractRows(*answer);
  }

  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<series::Repository> NewRepository(std::shared_ptr<Client> client) {
  return std::make_shared<repository>(std::move(client));
}

}  // namespace loadwarden::timeseries
