#pragma once
// The max guard's picture of the current clock hour at one moment: the hour's energy so far, the
// main meter's power, the household's power without the controlled chargers over five look-back
// periods, and the power limits and time left derived from them.
//
//   EnergyStatus s = newStatus(meter.PowerSeries(), meter.Power(), 15, 0.05,
//                              ampwise::series::EstimationStrategyPrevious, chargerSeries, clock);
//   if (s.PowerLimitExceeded()) ...;
//   auto report = s.Report();   // the value of "evt.max_guard.energy_status_report"
//
// A status is a value, made per call and never changed afterwards; any thread may read it.
#include <optional>
#include <vector>

#include "ampwise/series/series.h"
#include "base/clock.h"
#include "base/duration/duration.h"
#include "base/json.h"
#include "base/time.h"

namespace loadwarden::maxguard {

// The JSON form of a status, in its key order.
struct EnergyStatusReport {
  base::Time Time;
  double SafetyBuffer = 0;
  double EnergyLimit = 0;  // kWh
  double Energy = 0;       // kWh
  double EnergyLeft = 0;   // kWh
  double Power = 0;        // W
  double PowerLimit = 0;   // W
  bool EnergyLimitExceeded = false;
  bool PowerLimitExceeded = false;
  double UnbufferedPowerLimit = 0;  // W
  bool UnbufferedPowerLimitExceeded = false;
  base::Duration TimeLeft{0};
  double PowerBaseline5 = 0;  // W
  double PowerBaseline10 = 0;
  double PowerBaseline15 = 0;
  double PowerBaseline30 = 0;
  double PowerBaseline60 = 0;

  friend bool operator==(const EnergyStatusReport&, const EnergyStatusReport&) = default;
};

struct EnergyStatus {
  base::Time Time;            // the clock's time when the status was made
  double SafetyBuffer = 0;    // share of the limit kept in reserve, 0.05 = 5 %
  double EnergyLimit = 0;     // kWh
  double Power = 0;           // W, the main meter's last reading
  double Energy = 0;          // kWh of the current hour so far
  double PowerBaseline5 = 0;  // W, household power less the controlled chargers
  double PowerBaseline10 = 0;
  double PowerBaseline15 = 0;
  double PowerBaseline30 = 0;
  double PowerBaseline60 = 0;

  double EnergyLeft() const;            // kWh
  double PowerLimit() const;            // W, uses up the buffered rest by the end of the hour
  double UnbufferedPowerLimit() const;  // W, the same without the buffer
  bool EnergyLimitExceeded() const;
  bool PowerLimitExceeded() const;
  bool UnbufferedPowerLimitExceeded() const;
  // Until the buffered rest of the limit is used up at the present power; zero when it never is.
  base::Duration TimeLeft() const;
  EnergyStatusReport Report() const;

  // The start of the clock hour that holds Time; hours are UTC hours.
  base::Time hourStart() const;
  // The rest of the hour in hours, in (0, 1].
  double hourRemainder() const;
  // Whole minutes since hourStart, 0 to 59. The engine reads the hour's end from this, so that
  // the status and the engine agree also in zones offset by half an hour.
  int minuteOfHour() const;
};

// The hour's energy up to one main-meter reading, kept so that a start within the hour goes on
// from it: the readings before the start are gone, and the first one after it would otherwise
// stand for the whole hour before it.
struct HourEnergy {
  base::Time At;      // the reading's time
  double Energy = 0;  // kWh of At's clock hour up to At
  double Power = 0;   // W, the reading

  friend bool operator==(const HourEnergy&, const HourEnergy&) = default;
};

// A status at the present time of `clock`. `mainSeries` and `power` are the main meter's
// power series and last power (W), `energyLimit` kWh, `safetyBuffer` a share; `chargerSeries` are
// the power series of the controlled load-balancing chargers (W, any order). `kept` counts when it
// lies in the current hour and `mainSeries` does not reach back to the hour's start: the hour's
// energy goes on from the kept one, the kept reading standing until the next.
EnergyStatus newStatus(ampwise::series::Series mainSeries, double power, double energyLimit,
                       double safetyBuffer, ampwise::series::EstimationStrategy strategy,
                       std::vector<ampwise::series::Series> chargerSeries, const base::Clock& clock,
                       const std::optional<HourEnergy>& kept = {});

}  // namespace loadwarden::maxguard

template <>
struct base::json::Fields<loadwarden::maxguard::EnergyStatusReport> {
  using R = loadwarden::maxguard::EnergyStatusReport;
  static constexpr auto value =
      std::tuple{Field("time", &R::Time),
                 Field("safety_buffer", &R::SafetyBuffer),
                 Field("energy_limit", &R::EnergyLimit),
                 Field("energy", &R::Energy),
                 Field("energy_left", &R::EnergyLeft),
                 Field("power", &R::Power),
                 Field("power_limit", &R::PowerLimit),
                 Field("energy_limit_exceeded", &R::EnergyLimitExceeded),
                 Field("power_limit_exceeded", &R::PowerLimitExceeded),
                 Field("unbuffered_power_limit", &R::UnbufferedPowerLimit),
                 Field("unbuffered_power_limit_exceeded", &R::UnbufferedPowerLimitExceeded),
                 Field("time_left", &R::TimeLeft),
                 Field("power_baseline_5", &R::PowerBaseline5),
                 Field("power_baseline_10", &R::PowerBaseline10),
                 Field("power_baseline_15", &R::PowerBaseline15),
                 Field("power_baseline_30", &R::PowerBaseline30),
                 Field("power_baseline_60", &R::PowerBaseline60)};
};

template <>
struct base::json::Fields<loadwarden::maxguard::HourEnergy> {
  using H = loadwarden::maxguard::HourEnergy;
  static constexpr auto value =
      std::tuple{Field("at", &H::At), Field("energy", &H::Energy), Field("power", &H::Power)};
};
