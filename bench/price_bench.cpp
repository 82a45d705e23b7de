// Normalising a price schedule as the cloud may send it: n hourly prices in a zone with
// daylight-saving changes, a manual tariff and VAT, in reverse order. The time per schedule must
// grow with n, not with n²; 25,000 prices fit in one received body.
#include <benchmark/benchmark.h>

#include <chrono>

#include "ampwise/price/schedule.h"

namespace {

namespace price = ampwise::price;

price::Schedule Received(int n) {
  const base::Zone oslo = *base::Zone::Load("Europe/Oslo");
  price::Schedule s{.DeliveryArea = "NO1",
                    .Timezone = oslo,
                    .Currency = "NOK",
                    .Scale = 100,
                    .EnergyUnit = "kWh",
                    .VatRate = 25};
  s.EnergyTariffs = {{.ValidFrom = base::Time::Date(2020, 1, 1, 0, 0, 0, 0, oslo),
                      .ValidTo = std::nullopt,
                      .Rules = {{.HourFrom = 6,
                                 .HourTo = 22,
                                 .Days = {1, 2, 3, 4, 5},
                                 .Months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                 .Price = 375,
                                 .Scale = 1000}}}};
  const base::Time first = base::Time::Date(2024, 1, 1, 0, 0, 0, 0, base::Zone::UTC());
  for (int i = n - 1; i >= 0; --i) {
    const base::Time from = first.Add(std::chrono::hours(i));
    s.Prices.push_back(
        {.From = from, .To = from.Add(std::chrono::hours(1)), .SpotPrice = (i * 7919) % 500 - 50});
  }
  return s;
}

void BM_Normalize(benchmark::State& state) {
  const price::Schedule received = Received(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    price::Schedule copy = received;
    state.ResumeTiming();
    benchmark::DoNotOptimize(price::Normalize(std::move(copy)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Normalize)->Arg(2'500)->Arg(25'000)->Unit(benchmark::kMillisecond);

}  // namespace
