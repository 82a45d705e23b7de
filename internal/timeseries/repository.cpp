#include "internal/timeseries/repository.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/peer_text.h"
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
// A window's rows come in pieces anyway; the window keeps each query's work on the server small.
// A long retention gets longer windows rather than more of them. The default retention, a day, is
// one window: each window costs the server as much again as its rows (a day of a thousand meters
// took twice the time in windows of six hours).
constexpr std::int64_t kWindowSeconds = 24 * 3600;
constexpr std::int64_t kMostWindows = 16;
// About 50 bytes of answer a row: a piece stays well below a megabyte, decoded.
constexpr std::size_t kChunkRows = 1000;
// A household's meters in a few queries: each names up to this many.
constexpr std::size_t kBatchIds = 250;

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
  // Every meter of a batch in one query, a window of time at a time, and the answer read piece by
  // piece: the history of every meter over a day can run to hundreds of thousands of rows, and
  // only the points taken from them may stay in memory. Grouped by meter, each meter's rows come
  // as they would to a query of that meter alone.
  Result<series::Measurements> getMeasurements(std::string_view measurement, Time from, Time to,
                                               const unit::Units& units, const unit::Unit& base,
                                               const Ids& ids) {
    const std::string unitFilter = inString("unit", units.Strings());
    const std::int64_t first = from.Unix();
    const std::int64_t last = to.Unix();
    const std::int64_t window =
        std::max(kWindowSeconds, (last - first + kMostWindows - 1) / kMostWindows);
    series::Measurements out;
    // The measurement of each meter and direction (the units are all brought to `base`).
    std::map<std::pair<std::int64_t, std::string>, std::shared_ptr<series::Measurement>> found;
    for (const Ids& batch : batches(distinct(ids))) {
      // The windows split the open interval (first, last): each takes its upper bound but the
      // last, which stays open.
      for (std::int64_t lo = first; lo < last; lo += window) {
        const bool final = last - lo <= window;
        const std::int64_t hi = final ? last : lo + window;
        auto r = queryRows(
            fmt::format("SELECT time, value, dev_id, unit, dir FROM {} WHERE {} AND time > {}s AND "
                        "time {} {}s AND {} GROUP BY dev_id ORDER BY time ASC",
                        measurement, inInt("dev_id", batch), lo, final ? "<" : "<=", hi,
                        unitFilter),
            [&](const Row& row) {
              auto m = ParseMeasurement(row, units);
              if (!m) return skipRow(row, m.error());
              const series::Value& v = m->value;
              auto& into = found[{v.device_id, v.direction.String()}];
              if (!into) {
                into = std::make_shared<series::Measurement>(
                    series::Measurement{.series = {},
                                        .device_id = v.device_id,
                                        .unit = base,
                                        .direction = v.direction,
                                        .name = ""});
                out.push_back(into);
              }
              into->series.Add(m->time, v.unit.Normalize(v.value));
            });
        if (!r) return Fail(Error::Wrap(r.error(), "repository: failed to retrieve measurements"));
      }
    }
    // In the order of their first rows, a meter before the meters of higher ids on a tie, as the
    // meters asked one by one in ascending order gave them.
    std::ranges::stable_sort(out, std::less<>(), [](const auto& m) {
      return std::pair{m->series.empty() ? std::int64_t{0} : m->series.begin()->time.UnixNano(),
                       m->device_id};
    });
    return out;
  }

  Result<series::Values> getMaximumValues(std::string_view measurement, const unit::Units& units,
                                          const unit::Unit& base, const Ids& ids) {
    series::Values out;
    for (const Ids& batch : batches(distinct(ids))) {
      auto r = queryRows(
          fmt::format("SELECT MAX(value) as value, dev_id, unit, dir FROM {} WHERE {} AND {} "
                      "GROUP BY dev_id, unit, dir",
                      measurement, inInt("dev_id", batch), inString("unit", units.Strings())),
          [&](const Row& row) {
            auto v = ParseValue(row, units);
            if (!v) return skipRow(row, v.error());
            double value = v->unit.Normalize(v->value);
            // The same device and direction reported in several units: keep the largest.
            if (auto seen = out.Find(v->device_id, base, v->direction))
              value = std::max(seen->value, value);
            out.Add(v->device_id, value, base, v->direction);
          });
      if (!r) return Fail(Error::Wrap(r.error(), "repository: failed to retrieve maximum values"));
    }
    return out;
  }

  // One damaged point must not cost every device its list for as long as the point is kept.
  static void skipRow(const Row& row, const Error& why) {
    auto meter = ExtractString("dev_id", row);
    base::log::Warning(
        "repository: skipped a history row that cannot be read",
        {{"meter", base::QuotePeerText(meter ? *meter : "")}, {"error", why.Text()}});
  }

  // A statement names at most kBatchIds meters, so that its text stays a few kilobytes.
  static std::vector<Ids> batches(const Ids& ids) {
    std::vector<Ids> out;
    for (std::size_t at = 0; at < ids.size(); at += kBatchIds)
      out.emplace_back(
          ids.begin() + static_cast<std::ptrdiff_t>(at),
          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kBatchIds)));
    return out;
  }

  static Ids distinct(Ids ids) {
    std::ranges::sort(ids);
    auto [end, last] = std::ranges::unique(ids);
    ids.erase(end, last);
    return ids;
  }

  // Hands every row of the answer to `each` as its piece arrives.
  Result<void> queryRows(std::string command, const std::function<void(const Row&)>& each) {
    std::optional<Error> refused;
    auto takeRows = [&](const Response& chunk) -> Result<void> {
      if (std::string text = chunk.Error(); !text.empty()) {
        refused = Error::Wrap(Error(std::move(text)), "repository: query returned an error");
        return Fail(*refused);
      }
      for (const Row& row : ExtractRows(chunk)) each(row);
      return {};
    };
    const Query query{.command = std::move(command),
                      .database = kDatabase,
                      .retention_policy = kRetentionPolicy,
                      .precision = "s"};
    auto r = client_->QueryChunks(query, kChunkRows, takeRows);
    if (refused) return Fail(*std::move(refused));
    if (!r) return Fail(Error::Wrap(r.error(), "repository: failed to execute a query"));
    return {};
  }

  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<series::Repository> NewRepository(std::shared_ptr<Client> client) {
  return std::make_shared<repository>(std::move(client));
}

}  // namespace loadwarden::timeseries
