#pragma once
// A test fixture for components over the real key-value database: a fresh database in a
// directory of its own on a file system that can fail the N-th write, its "schedule" domain view,
// an event bus with a subscription to the "schedule" events, a clock fixed at a point the test
// moves (`clock_`, handed to the components under test), and the schedule settings at their
// fallbacks.
//
//   class LoggerTest : public StoreFixture {};
//   TEST_F(LoggerTest, ...) {
//     fs_.FailAt(FaultyFileSystem::Op::kWrite, 1);
//     ... EXPECT_THAT(Events(), ElementsAre("scaling_operation"));
//   }
//
// The database's own clock (expiry) is `dbClock_`, apart from `clock_`. IDs and Statuses
// read a list of spans back for a comparison. Header only, so that the testing library itself
// needs no GoogleTest.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file/testing/faulty_file_system.h"
#include "base/testing/environment.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "brackenfold/event/manager.h"
#include "internal/schedule/model.h"
#include "internal/schedule/testing/fake_config_service.h"
#include "internal/schedule/testing/times.h"

namespace loadwarden::schedule::testing {

// The spans' IDs in order, and each as "<id>=<status>".
inline std::vector<std::string> IDs(const Spans& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.SpanID);
  return out;
}

inline std::vector<std::string> Statuses(const Spans& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.SpanID + "=" + s.Status);
  return out;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = brackenfold::database::NewDatabase(dir_.path(), *dbEnv_,
                                                 {brackenfold::database::WithFileSystem(fs_)});
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    domain_ = brackenfold::database::NewDomainDatabase("schedule", db_);
    events_ = bus_->Subscribe("test", 100, {brackenfold::event::WaitForDomain("schedule")});
  }

  // The classes of the events published since the last call.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto e = events_->TryPop()) out.push_back(e->Class());
    return out;
  }

  std::vector<std::string> StoredKeys(std::string_view bucket) {
    auto keys = domain_->Keys(bucket);
    EXPECT_TRUE(keys);
    return keys ? *keys : std::vector<std::string>{};
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(At(12));
  std::shared_ptr<base::FakeClock> dbClock_ = std::make_shared<base::FakeClock>(At(12));
  const std::unique_ptr<base::Environment> dbEnv_ =
      base::NewSystemEnvironmentWithWallClock(*dbClock_);
  brackenfold::database::testing::TempDir dir_;
  base::file::testing::FaultyFileSystem fs_;
  std::shared_ptr<brackenfold::database::Database> db_, domain_;
  std::shared_ptr<FakeConfigService> cfg_ = std::make_shared<FakeConfigService>();
  std::shared_ptr<brackenfold::event::Manager> bus_ =
      brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10);
  brackenfold::event::Channel events_;
};

}  // namespace loadwarden::schedule::testing
