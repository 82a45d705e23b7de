#include "internal/timeseries/factory.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::timeseries {
namespace {

// The factories keep their objects for the life of the process, so only this test calls them,
// and the fatal case runs in a fresh child process.
TEST(Factory, BuildsEachObjectOnceAndStartsWithoutTheGuardsDatabase) {
  base::log::CapturingSink logs;
  const std::string down = testing::UnusedAddress();
  auto points = getLoadwardenRepository(down, "admin", "secret");
  ASSERT_NE(points, nullptr);
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kError);
  EXPECT_EQ(entries[0].message,
            "failed to initialize loadwarden repository, continuing without it");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].key, "error");
  EXPECT_EQ(entries[0].fields[0].value.rfind("influxdb: POST ", 0), 0u);
  EXPECT_EQ(entries[0].fields[0].value.find("secret"), std::string::npos);
  // The guards' history is not dropped in silence: a write retries the set-up and fails with it.
  EXPECT_FALSE(points->WriteDataPoints({*NewPoint("m", {}, {{"f", 1.0}})}));

  // Later callers get the same objects; the first call's settings stand.
  EXPECT_EQ(getLoadwardenRepository("http://elsewhere:1", "", ""), points);
  EXPECT_EQ(getInfluxClient("http://elsewhere:1", "", ""), getInfluxClient(down, "", ""));
  auto history = getSeriesRepository("http://elsewhere:1", "", "");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(getSeriesRepository(down, "", ""), history);
  EXPECT_EQ(logs.Entries().size(), 1u);  // Init ran once
}

TEST(FactoryDeathTest, AClientThatCannotBeBuiltEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(getInfluxClient("ftp://127.0.0.1:8086", "admin", "secret"),
              ::testing::ExitedWithCode(1), "failed to create Influx DB client");
}

}  // namespace
}  // namespace loadwarden::timeseries
