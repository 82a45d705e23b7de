// A guard's decision to the executor's view of it while the data file's syncs stall: the balance
// guard's new charger current handed to the scheduler, to the announcement arriving on the bus and
// the executor's read of the held actions it acts on, over the key-value store in a data file.
// Every sync of the file first waits 1 ms, and one in 20 (a fixed seed) 620 ms, as a shared disk's
// fdatasync does at times. Two runs over the same stalls: the actions saved inline before the
// announcement (a scheduler without a writer thread), and saved by the writer thread after it.
// Each decision leaves 20 ms after the last one was read, alternating 8 A and 9 A.
//
//   build/bench/bench/stalled_sync_bench [decisions] [work directory]   # 200 /dev/shm or temp
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/environment.h"
#include "base/file/testing/faulty_file_system.h"
#include "brackenfold/database/database.h"
#include "brackenfold/event/manager.h"
#include "internal/schedule/scheduler.h"
#include "internal/schedule/testing/fake_config_service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace schedule = loadwarden::schedule;
namespace event = brackenfold::event;
using Steady = std::chrono::steady_clock;

constexpr auto kSync = 1ms;
constexpr auto kStall = 620ms;
constexpr int kStallEvery = 20;

struct Figures {
  double p50 = 0, p99 = 0, max = 0;  // ms
  int stalls = 0;
};

Figures Run(bool writerThread, int decisions, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto env = base::NewSystemEnvironment();
  base::file::testing::FaultyFileSystem files;
  std::atomic<int> stalls = 0;
  std::mt19937 random(7);
  std::mutex randomMu;
  files.BeforeSync([&] {
    bool stall;
    {
      std::lock_guard lock(randomMu);
      stall = std::uniform_int_distribution<int>(1, kStallEvery)(random) == 1;
    }
    if (stall) ++stalls;
    std::this_thread::sleep_for(stall ? kStall : kSync);
  });
  auto db = brackenfold::database::NewDatabase(dir.string(), *env,
                                               {brackenfold::database::WithFileSystem(files)});
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().Text().c_str());
    std::exit(1);
  }
  auto bus = event::NewManager(*env, 10);
  auto announced = bus->Subscribe("executor", 100, {event::WaitForDomain("schedule")});
  auto cfg = std::make_shared<schedule::testing::FakeConfigService>();
  auto made =
      schedule::NewScheduler(cfg, *db, bus, nullptr, *env, writerThread ? env.get() : nullptr);
  if (!made) {
    std::fprintf(stderr, "scheduler: %s\n", made.error().Text().c_str());
    std::exit(1);
  }
  const std::shared_ptr<schedule::Scheduler> scheduler = *made;

  std::vector<double> ms;
  for (int i = 0; i < decisions; ++i) {
    const std::int64_t current = i % 2 ? 9 : 8;
    std::this_thread::sleep_for(20ms);
    const auto start = Steady::now();
    if (auto r = scheduler->EnsureBalancingActions(
            "balance_guard", {schedule::NewBalancingAction(1, "", current, {})});
        !r) {
      std::fprintf(stderr, "decision %d: %s\n", i, r.error().Text().c_str());
      std::exit(1);
    }
    if (!announced->Pop()) std::exit(1);
    const auto held = scheduler->ActiveBalancingActions();
    if (held.size() != 1 || held.front().TargetOfferedCurrent != current) {
      std::fprintf(stderr, "decision %d: not held\n", i);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  }
  std::ranges::sort(ms);
  Figures f;
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  f.stalls = stalls.load();
  files.BeforeSync({});
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int decisions = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
  fs::path root = argc > 2                       ? fs::path(argv[2])
                  : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                 : fs::temp_directory_path();
  root /= fmt::format("stalled_sync_bench.{}", ::getpid());
  std::printf("%d decisions, syncs %lld ms, one in %d stalling %lld ms\n", decisions,
              static_cast<long long>(kSync.count()), kStallEvery,
              static_cast<long long>(kStall.count()));
  std::printf("%-28s %9s %9s %9s %7s\n", "saves", "p50 ms", "p99 ms", "max ms", "stalls");
  for (bool thread : {false, true}) {
    const Figures f = Run(thread, decisions, root);
    std::printf("%-28s %9.2f %9.2f %9.2f %7d\n",
                thread ? "after, on the writer thread" : "inline, before announcing", f.p50, f.p99,
                f.max, f.stalls);
  }
  fs::remove_all(root);
  return 0;
}
