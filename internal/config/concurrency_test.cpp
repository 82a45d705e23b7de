/*
 * Runs four writers against one reader on a single service, then loads the saved file into a
 * second service and compares. Each writer has its own settings and ends on a known value, so a
 * save that wrote back a stale record would show up as a wrong final value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "brackenfold/database/testing/temp_dir.h"
#include "internal/config/service.h"

namespace loadwarden::config {
namespace {

using namespace std::chrono_literals;
using brackenfold::database::testing::TempDir;
using brackenfold::database::testing::WriteFile;

// Setters of different settings and every kind of getter at once, from as many threads as the
// router has workers: each save must hold a whole record, so the file ends with every value.
TEST(ServiceConcurrency, ParallelSettersAndGettersLoseNothing) {
  TempDir configDir, workDir;
  // Device 1 keeps the combined list non-empty with 1 in front whatever the price guard holds,
  // since its ids start at 1 and 101.
  WriteFile(configDir.File("config.json"), R"({"max_guard": {"controlled_devices": [1]}})");
  auto svc = NewConfigService(configDir.path(), workDir.path(), base::SystemClock::Instance());
  ASSERT_TRUE(svc->Load());
  svc->Model().Initialize();

  constexpr int kRounds = 20;
  // The count must equal the number of threads below: with fewer threads, those that arrive wait
  // forever.
  std::latch start(5);
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(svc->Set(maxguard::settings::kGuardInterval, i * 1s));
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 1; i <= kRounds; ++i) {
      ASSERT_TRUE(svc->Set(priceguard::settings::kControlledDevices, {i, i + 100}));
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    // The last round is 20, an even number, so guarding ends enabled; an odd kRounds would break
    // the check on the reread value.
    for (int i = 1; i <= kRounds; ++i)
      ASSERT_TRUE(svc->Set(loadwarden::settings::kEnabled, i % 2 == 0));
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 1; i <= kRounds; ++i) {
      ASSERT_TRUE(svc->ConfigureEnergyPrice("NO" + std::to_string(i % 5), i, "op", std::nullopt));
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds * 4; ++i) {
      auto ids = svc->GetLoadwardenControlledDevices();
      ASSERT_FALSE(ids.empty());
      EXPECT_EQ(ids.front(), 1);
      auto area = svc->GetEnergyPriceDeliveryArea();
      (void)svc->GetLoadwardenConfig();
      (void)svc->GetMaxGuardGuardInterval();
      (void)svc->GetPriceGuardControlledDevices();
      // Empty is what a read gets before the first price set.
      EXPECT_TRUE(area.empty() || area.starts_with("NO"));
    }
  });
  // Destroying a jthread joins it, so every save is finished before the file is read again.
  threads.clear();

  auto reread = NewConfigService(configDir.path(), workDir.path(), base::SystemClock::Instance());
  ASSERT_TRUE(reread->Load());
  EXPECT_EQ(reread->GetMaxGuardGuardInterval(), kRounds * 1s);
  EXPECT_EQ(reread->GetPriceGuardControlledDevices(),
            (std::vector<std::int64_t>{kRounds, kRounds + 100}));
  EXPECT_TRUE(reread->GetLoadwardenEnabled());
  EXPECT_EQ(reread->GetEnergyPriceVatRate(), kRounds);
  EXPECT_EQ(reread->GetLoadwardenConfig(), svc->GetLoadwardenConfig());
}

}  // namespace
}  // namespace loadwarden::config
