// A simulated day of device reports through the device store, not in real time: 20 meters that
// each report twice a second (the main meter its power and three phase currents, the others
// their power) with the default 24 h "store_measurement_retention", the store's clock moved by
// half a second a step. Prints the anonymous memory of this process at the end, then what one
// point costs in a plain series and in the form the state records keep.
//
//   build/rel/bench/store_day_bench [hours]     # 24
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ampwise/series/compact.h"
#include "ampwise/series/series.h"
#include "base/clock.h"
#include "base/testing/environment.h"
#include "brackenfold/event/manager.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/testing/devices.h"

namespace {

using namespace std::chrono_literals;
namespace dm = loadwarden::devicemanager;

constexpr int kDevices = 20;
constexpr base::Duration kRetention = 24h;

// RssAnon of /proc/self/status in KiB.
long AnonymousKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return -1;
}

// The bytes a point of `n` costs in what `fill` builds, by the anonymous memory it adds.
template <typename F>
double BytesAPoint(int n, F fill) {
  malloc_trim(0);
  const long before = AnonymousKiB();
  auto held = fill(n);
  const long after = AnonymousKiB();
  return static_cast<double>(after - before) * 1024.0 / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int hours = argc > 1 ? std::atoi(argv[1]) : 24;
  if (hours < 1) {
    std::fprintf(stderr, "store_day_bench: hours must be at least 1\n");
    return 1;
  }
  const base::Time start = base::Time::Unix(1'700'000'000);
  auto clock = std::make_shared<base::FakeClock>(start);

  auto store = dm::NewStore(nullptr, nullptr, nullptr, nullptr,
                            brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10),
                            24h, kRetention, *clock);
  std::vector<std::shared_ptr<dm::Meter>> meters;
  for (int i = 1; i <= kDevices; ++i) meters.push_back(dm::testing::NewTestMeter(i, *clock));
  const long atStart = AnonymousKiB();

  std::mt19937 random(1);
  std::normal_distribution<double> noise(0, 50);
  const auto wall = std::chrono::steady_clock::now();
  const long steps = static_cast<long>(hours) * 3600 * 2;
  long reports = 0;
  for (long step = 0; step < steps; ++step) {
    const base::Time t = start.Add(step * 500ms);
    clock->Set(t);
    for (std::size_t d = 0; d < meters.size(); ++d, ++reports) {
      const double w = 1500 + 400 * static_cast<double>(d % 5) + noise(random);
      store->recordPower(*meters[d], w, t, dm::Flow::kNet);
      if (d == 0) store->recordAmperage(*meters[d], {{"i1", w / 230}, {"i2", 7}, {"i3", 9}}, t);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

  std::size_t points = 0;
  for (const auto& m : meters) {
    points += m->PowerSeries().size();
    for (const char* phase : {"i1", "i2", "i3"}) points += m->CurrentSeries(phase).size();
  }
  const long anonymous = AnonymousKiB();

  std::printf("%-52s %12d\n", "simulated hours", hours);
  std::printf("%-52s %12ld\n", "reports", reports);
  std::printf("%-52s %12.1f\n", "wall time (s)", seconds);
  std::printf("%-52s %12zu\n", "points held at the end", points);
  std::printf("%-52s %12ld\n", "anonymous memory at the start (KiB, RssAnon)", atStart);
  std::printf("%-52s %12ld\n", "anonymous memory at the end (KiB, RssAnon)", anonymous);

  constexpr int kPoints = 1'000'000;
  const base::Time t0 = clock->Now();
  std::printf("%-52s %12.1f\n", "a point of a Series (bytes, 1e6 points)",
              BytesAPoint(kPoints, [&](int n) {
                auto s = std::make_unique<ampwise::series::Series>();
                for (int i = 0; i < n; ++i) s->Add(t0.Add(i * 1ms), i);
                return s;
              }));
  std::printf("%-52s %12.1f\n", "a point of a CompactSeries (bytes, 1e6 points)",
              BytesAPoint(kPoints, [&](int n) {
                auto s = std::make_unique<ampwise::series::CompactSeries>(24h, 1min);
                for (int i = 0; i < n; ++i) s->Add(t0.Add(i * 1ms), i, *clock);
                return s;
              }));
  return 0;
}
