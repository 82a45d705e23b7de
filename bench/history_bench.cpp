// The device store's history refresh against a real influxd: the power and energy history of ten
// meters over the last 24 hours, then their maximum powers, as a refresh asks for them. Prints the
// time of one refresh and the peak resident memory of the process during it, for 100,000 and
// 400,000 stored points (about one and five readings a second across the meters).
//
//   build/bench/bench/history_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/timeseries/client.h"
#include "internal/timeseries/repository.h"
#include "internal/timeseries/testing/influxd.h"

namespace {

namespace ts = loadwarden::timeseries;
constexpr int kMeters = 10;
constexpr std::int64_t kDay = 24 * 3600;

ts::testing::Influxd* Server() {
  static auto server = ts::testing::Influxd::Start();
  return server ? server->get() : nullptr;
}

// Peak resident memory since the last ResetPeak, in bytes.
double PeakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
  return 0;
}

// Makes the peak start again from what the process holds now (Linux 4.0 and later).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `points` readings spread evenly over the day: half power, half energy, across the meters.
bool Seed(ts::testing::Influxd& db, std::int64_t points, std::int64_t now) {
  const std::int64_t perSeries = points / (2 * kMeters);
  const std::int64_t step = std::max<std::int64_t>(1, (kDay - 2) / perSeries);
  std::string lines;
  for (const char* measurement : {"electricity_meter_power", "electricity_meter_energy"}) {
    const char* unit = measurement[18] == 'p' ? "W" : "kWh";
    for (int meter = 1; meter <= kMeters; ++meter) {
      for (std::int64_t i = 0; i < perSeries; ++i) {
        lines += fmt::format("{},dev_id={},unit={},dir=import value={} {}\n", measurement, meter,
                             unit, 1000 + (i % 5000), now - kDay + 1 + i * step);
        if (lines.size() > (4 << 20)) {  // batches keep the seeding's own memory small
          if (!db.Write("historian", "gen_raw", lines)) return false;
          lines.clear();
        }
      }
    }
  }
  return lines.empty() || db.Write("historian", "gen_raw", lines).has_value();
}

void BM_HistoryRefresh(benchmark::State& state) {
  ts::testing::Influxd* db = Server();
  if (db == nullptr) return state.SkipWithError("influxd could not be started");
  if (!db->Reset()) return state.SkipWithError("influxd could not be reset");
  const std::int64_t now = base::SystemClock::Instance().Now().Unix();
  if (!Seed(*db, state.range(0), now)) return state.SkipWithError("seeding failed");
  auto client =
      ts::NewHTTPClient({.address = db->Url(), .username = db->User(), .password = db->Password()});
  if (!client) return state.SkipWithError(client.error().Text().c_str());
  auto history = ts::NewRepository(*client);
  std::vector<std::int64_t> ids;
  for (int meter = 1; meter <= kMeters; ++meter) ids.push_back(meter);

  ResetPeak();
  const double before = PeakResident();
  std::size_t read = 0;
  for (auto _ : state) {
    auto ms = history->Measurements(base::Time::Unix(now - kDay), base::Time::Unix(now + 1), ids);
    auto vs = history->PowerMaximumValues(ids);
    if (!ms || !vs) return state.SkipWithError("the refresh failed");
    read = 0;
    for (const auto& m : *ms) read += m->series.size();
    benchmark::DoNotOptimize(vs);
  }
  state.counters["points_read"] = static_cast<double>(read);
  state.counters["peak_rss_MB"] = PeakResident() / 1e6;
  state.counters["peak_rss_growth_MB"] = (PeakResident() - before) / 1e6;
}

BENCHMARK(BM_HistoryRefresh)
    ->Arg(100'000)
    ->Arg(400'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
