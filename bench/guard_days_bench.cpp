// Two simulated weeks of guarding, not in real time: the device store with 20 meters that each
// report twice a second (the main meter its power and three phase currents), the operation
// logger over the key-value store in a data file with 90 balancing logs an hour of the charger,
// the default retentions ("recent_log_retention" 24 h, "log_retention" 336 h) and the process
// clock moved by half a second a step, and the balance guard's capability detector fed the
// charger's currents every 2 s, as it is on each of the charger's current reports. At day 1, 2, 7
// and 14 it prints the anonymous memory of
// this process (after malloc_trim, so the figure is what is held, not what the allocator keeps
// free) and what the allocator has handed out, the live records of the key-value store, the CPU of
// one balance-guard snapshot of the charger, and beside it what a copy of the recent window of
// balancing logs costs.
//
//   build/bench/bench/guard_days_bench [days] [work directory]     # 14 /dev/shm or the temp dir
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "base/testing/memory.h"
#include "brackenfold/database/database.h"
#include "brackenfold/event/manager.h"
#include "internal/balanceguard/detector.h"
#include "internal/charger/device.h"
#include "internal/charger/testing/fake_detector.h"
#include "internal/devicemanager/store.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/schedule/operation_log.h"
#include "internal/schedule/testing/fake_config_service.h"
#include "internal/schedule/testing/fake_scheduler.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace dm = loadwarden::devicemanager;
namespace schedule = loadwarden::schedule;
namespace charger = loadwarden::charger;

constexpr int kDevices = 20;
constexpr std::int64_t kCharger = 21;
constexpr base::Duration kLogEvery = 40s;  // 90 an hour
constexpr int kSnapshots = 20'000;

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

fs::path WorkRoot(int argc, char** argv) {
  if (argc > 2) return argv[2];
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

}  // namespace

int main(int argc, char** argv) {
  const int days = argc > 1 ? std::atoi(argv[1]) : 14;
  if (days < 1) {
    std::fprintf(stderr, "guard_days_bench: days must be at least 1\n");
    return 1;
  }
  const fs::path work = WorkRoot(argc, argv) / ("guard-days-bench-" + base::NewUUID());
  const base::Time start = base::Time::Unix(1'700'000'000);
  auto clock = std::make_shared<base::FakeClock>(start);
  const auto dbEnv = base::NewSystemEnvironmentWithWallClock(*clock);

  auto db = brackenfold::database::NewDatabase(work.string(), *dbEnv);
  if (!db) {
    std::fprintf(stderr, "guard_days_bench: %s\n", db.error().Text().c_str());
    return 1;
  }
  auto cfg = std::make_shared<schedule::testing::FakeConfigService>();
  auto events = brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10);
  auto logger = schedule::NewOperationLogger(cfg, *db, events, *clock);
  if (!logger) {
    std::fprintf(stderr, "guard_days_bench: %s\n", logger.error().Text().c_str());
    return 1;
  }
  auto store = dm::NewStore(nullptr, nullptr, nullptr, nullptr, events, 24h, 24h, *clock);
  std::vector<std::shared_ptr<dm::Meter>> meters;
  for (int i = 1; i <= kDevices; ++i) meters.push_back(dm::testing::NewTestMeter(i, *clock));
  auto car = dm::testing::NewTestLoadBalancingCapableCarCharger(kCharger, *clock);
  schedule::testing::FakeScheduler scheduler(*clock);
  charger::testing::FakeDetector detector;
  auto chargers = std::make_shared<dm::testing::FakeStore>();
  chargers->SetDevices({car});
  const auto capabilities = loadwarden::balanceguard::NewDetector(chargers, *clock);
  car->recordState(dm::NewStateValue("charging"), start);
  car->recordSessionStartedAt(start, start);
  car->recordOfferedCurrent(16, start);

  auto snapshotMicros = [&] {
    const double before = ThreadCpuSeconds();
    std::int64_t sink = 0;
    for (int i = 0; i < kSnapshots; ++i)
      sink += charger::NewDevice("balance_guard", *car, **logger, scheduler, detector, false)
                  .LastBalanceAt.Unix();
    const double spent = ThreadCpuSeconds() - before;
    if (sink == 42) std::printf(" ");  // keeps the calls
    return spent / kSnapshots * 1e6;
  };
  // What the snapshot paid before it read the logger's index: a copy of the window, searched
  // three times.
  auto windowCopyMicros = [&] {
    const double before = ThreadCpuSeconds();
    std::int64_t sink = 0;
    constexpr int kCopies = 200;
    for (int i = 0; i < kCopies; ++i)
      sink += (*logger)
                  ->RecentBalancingLogs()
                  .LastSuccessfulOperationAt(kCharger, "balance_guard",
                                             {schedule::BalancingOperationTypeBalancingUp})
                  .Unix();
    const double spent = ThreadCpuSeconds() - before;
    if (sink == 42) std::printf(" ");
    return spent / kCopies * 1e6;
  };
  auto storedLogs = [&] {
    auto keys = brackenfold::database::NewDomainDatabase("schedule", *db)->Keys("balancing_logs");
    return keys ? keys->size() : 0;
  };

  auto print = [&](int day) {
    const long anonymous = base::testing::AnonymousKiB(), inUse = base::testing::HeapInUseKiB();
    std::printf("%-6d %14ld %14ld %14zu %16zu %18.2f %18.1f\n", day, anonymous, inUse, storedLogs(),
                (*logger)->RecentBalancingLogs().size(), snapshotMicros(), windowCopyMicros());
    std::fflush(stdout);
  };
  std::printf("%-6s %14s %14s %14s %16s %18s %18s\n", "day", "RssAnon (KiB)", "in use (KiB)",
              "stored logs", "logs in window", "snapshot CPU (us)", "window copy (us)");
  print(0);

  std::mt19937 random(1);
  std::normal_distribution<double> noise(0, 50);
  const auto wall = std::chrono::steady_clock::now();
  const long stepsADay = 24L * 3600 * 2;
  base::Time nextLog = start;
  long logs = 0;
  for (int day = 1; day <= days; ++day) {
    for (long step = (day - 1) * stepsADay; step < day * stepsADay; ++step) {
      const base::Time t = start.Add(step * 500ms);
      clock->Set(t);
      for (std::size_t d = 0; d < meters.size(); ++d) {
        const double w = 1500 + 400 * static_cast<double>(d % 5) + noise(random);
        store->recordPower(*meters[d], w, t, dm::Flow::kNet);
        if (d == 0) store->recordAmperage(*meters[d], {{"i1", w / 230}, {"i2", 7}, {"i3", 9}}, t);
      }
      if (step % 4 == 0) {
        for (const char* phase : {"i1", "i2", "i3"}) car->recordCurrent(15.8, t, 24h, phase);
        capabilities->Detect(kCharger);
      }
      if (!t.Before(nextLog)) {
        schedule::EffectiveBalancingAction action;
        action.OfferedCurrentActionID = base::NewUUID();
        action.DeviceID = kCharger;
        action.TargetOfferedCurrentSource = "balance_guard";
        const std::int64_t from = 10 + logs % 2 * 6, to = 16 - logs % 2 * 6;
        auto log = schedule::NewLoadBalancingLog(
            action, schedule::PhaseCurrents{{"i1", 15.8}, {"i2", 15.9}, {"i3", 15.7}},
            schedule::PhaseCurrents{{"i1", 22.4}, {"i2", 19.1}, {"i3", 20.6}}, from, to,
            "balance_guard", clock->Now());
        if (auto r = (*logger)->LogBalancing(log, schedule::OperationResultSuccess); !r) {
          std::fprintf(stderr, "guard_days_bench: %s\n", r.error().Text().c_str());
          return 1;
        }
        ++logs;
        nextLog = t.Add(kLogEvery);
      }
    }
    if (day == 1 || day == 2 || day == 7 || day == 14 || day == days) {
      // The store's sweep runs once a real second: give it one to drop what expired.
      std::this_thread::sleep_for(1100ms);
      print(day);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::error_code ec;
  const auto fileSize = fs::file_size(work / "data.db", ec);
  std::printf("%-52s %12ld\n", "balancing logs written", logs);
  std::printf("%-52s %12.1f\n", "data file at the end (MB)", static_cast<double>(fileSize) / 1e6);
  std::printf("%-52s %12.1f\n", "wall time (s)", seconds);
  (void)(*db)->Stop();
  fs::remove_all(work, ec);
  return 0;
}
