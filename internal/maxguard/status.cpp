#include "internal/maxguard/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/clock.h"

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
namespace series = ampwise::series;

// Whole hours plus the rest as a fraction, so that a duration of exactly one hour is exactly 1.
double Hours(base::Duration d) {
  const auto whole = d / 1h;
  const auto rest = d % 1h;
  return static_cast<double>(whole) +
         static_cast<double>(rest.count()) / static_cast<double>(base::Duration(1h).count());
}

// Charger readings older than this carry nothing the baselines need.
constexpr base::Duration kChargerSeriesRetention = 2h;

// The limit is on the energy the house takes from the grid, which the hub's meter counts apart
// from what it gives back: a stretch of export adds nothing to the hour and takes nothing off it.
series::Series ImportOnly(const series::Series& s) {
  std::vector<series::Point> points = s.Points();
  for (auto& p : points) p.value = std::max(p.value, 0.0);
  return series::Series(std::move(points));
}

// The hour's energy at `now`. A series that does not reach back to the hour's start lost the
// readings before a start within the hour: the energy goes on from the kept one, with the kept
// reading standing until the next.
double HourEnergyOf(const series::Series& main, base::Time now, series::EstimationStrategy strategy,
                    const std::optional<HourEnergy>& kept) {
  const base::Time start = now.Truncate(1h);
  const bool lacking =
      kept && kept->At.Truncate(1h) == start && !kept->At.After(now) &&
      std::ranges::none_of(main, [&](const series::Point& p) { return !p.time.After(start); });
  if (!lacking) return series::EstimateHourEnergy(main, now, strategy);
  // The estimate stretches the kept reading back to the hour's start, which the kept energy
  // replaces. The stretch is taken off as the estimate counted it, so that no rounding of the
  // two takes the hour below the energy kept.
  const series::Point first{kept->At, std::max(kept->Power, 0.0)};
  std::vector<series::Point> points{first};
  for (const auto& p : main)
    if (p.time.After(kept->At)) points.push_back(p);
  const double stretched = series::EstimateHourEnergy(series::Series({first}), now, strategy);
  const double after =
      series::EstimateHourEnergy(series::Series(std::move(points)), now, strategy) - stretched;
  return kept->Energy + std::max(after, 0.0);
}

}  // namespace

base::Time EnergyStatus::hourStart() const { return Time.Truncate(1h); }

double EnergyStatus::hourRemainder() const { return Hours(hourStart().Add(1h).Sub(Time)); }

int EnergyStatus::minuteOfHour() const { return static_cast<int>(Time.Sub(hourStart()) / 1min); }

double EnergyStatus::EnergyLeft() const { return std::max(EnergyLimit - Energy, 0.0); }

double EnergyStatus::PowerLimit() const {
  return std::max(EnergyLimit * (1 - SafetyBuffer) - Energy, 0.0) / hourRemainder() * 1000;
}

double EnergyStatus::UnbufferedPowerLimit() const {
  return std::max(EnergyLimit - Energy, 0.0) / hourRemainder() * 1000;
}

bool EnergyStatus::EnergyLimitExceeded() const { return Energy > EnergyLimit; }

bool EnergyStatus::PowerLimitExceeded() const { return Power > PowerLimit(); }

bool EnergyStatus::UnbufferedPowerLimitExceeded() const { return Power > UnbufferedPowerLimit(); }

base::Duration EnergyStatus::TimeLeft() const {
  if (EnergyLimitExceeded()) return base::Duration(0);
  const double limit = PowerLimit();
  if (Power <= limit) return base::Duration(0);
  const double ns =
      limit / Power * hourRemainder() * static_cast<double>(base::Duration(1h).count());
  return base::Duration(static_cast<base::Duration::rep>(std::trunc(ns)));
}

EnergyStatusReport EnergyStatus::Report() const {
  return EnergyStatusReport{
      .Time = Time,
      .SafetyBuffer = SafetyBuffer,
      .EnergyLimit = EnergyLimit,
      .Energy = Energy,
      .EnergyLeft = EnergyLeft(),
      .Power = Power,
      .PowerLimit = PowerLimit(),
      .EnergyLimitExceeded = EnergyLimitExceeded(),
      .PowerLimitExceeded = PowerLimitExceeded(),
      .UnbufferedPowerLimit = UnbufferedPowerLimit(),
      .UnbufferedPowerLimitExceeded = UnbufferedPowerLimitExceeded(),
      .TimeLeft = TimeLeft(),
      .PowerBaseline5 = PowerBaseline5,
      .PowerBaseline10 = PowerBaseline10,
      .PowerBaseline15 = PowerBaseline15,
      .PowerBaseline30 = PowerBaseline30,
      .PowerBaseline60 = PowerBaseline60,
  };
}

EnergyStatus newStatus(series::Series mainSeries, double power, double energyLimit,
                       double safetyBuffer, series::EstimationStrategy strategy,
                       std::vector<series::Series> chargerSeries, const base::Clock& clock,
                       const std::optional<HourEnergy>& kept) {
  const base::Time now = clock.Now();
  // A single old reading still tells the charger's power since then; two old ones tell nothing.
  for (auto& s : chargerSeries) {
    if (s.size() > 1) s.Truncate(kChargerSeriesRetention, clock);
  }
  EnergyStatus s;
  s.Time = now;
  s.SafetyBuffer = safetyBuffer;
  s.EnergyLimit = energyLimit;
  s.Power = power;
  s.Energy = HourEnergyOf(ImportOnly(mainSeries), now, strategy, kept);
  const std::vector<double> baselines =
      series::PowerBaselines(mainSeries, chargerSeries, now, {5min, 10min, 15min, 30min, 60min});
  s.PowerBaseline5 = baselines[0];
  s.PowerBaseline10 = baselines[1];
  s.PowerBaseline15 = baselines[2];
  s.PowerBaseline30 = baselines[3];
  s.PowerBaseline60 = baselines[4];
  return s;
}

}  // namespace loadwarden::maxguard
