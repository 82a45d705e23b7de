#include "cmd/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.h"
#include "base/random.h"
#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Nothing here connects: the transport connects when the application starts, and InfluxDB is
// down, so only the guards' database set-up reaches out, and fails.
class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_); }
  void TearDown() override { fs::remove_all(work_); }

  Settings Down() const {
    Config c;
    c.WorkDir = work_.string();
    c.ConfigDir = work_.string();
    c.MQTTServerURI = "tcp://127.0.0.1:1";
    c.MQTTClientIDPrefix = "lw-graph-test";
    c.InfluxDBURL = timeseries::testing::UnusedAddress();
    c.InfluxDBUsername = "lw";
    c.InfluxDBPassword = "influx-secret";
    return Settings(c);
  }

  fs::path work_ = fs::temp_directory_path() / ("graph-" + base::NewUUID());
};

TEST_F(GraphTest, BuildMakesEachSlotOnceInputsFirst) {
  base::log::CapturingSink logs;
  Graph graph(Down());
  auto app = graph.Build();
  ASSERT_TRUE(app) << app.error().Text();

  // The transport, then the routes' inputs, the tasks', the services' and the resetters', each
  // after what it is built from.
  const std::vector<std::string> order = {
      "mqtt transport",
      // the routes': the observer, the store, the guards' repository
      "prime client", "event manager", "prime observer", "device extractor", "influx client",
      "series repository", "device store", "loadwarden repository",
      // the tasks'
      "device watcher",
      // the services' (the resetters' database is the same)
      "database", "session detector", "event listener"};
  EXPECT_EQ(graph.Built(), order);

  // Later requests are served from the slots.
  auto store = graph.getDeviceStore();
  auto client = graph.getInfluxClient();
  auto points = graph.getLoadwardenRepository();
  EXPECT_EQ(graph.getDeviceStore(), store);
  EXPECT_EQ(graph.getInfluxClient(), client);
  EXPECT_EQ(graph.getLoadwardenRepository(), points);
  EXPECT_EQ(graph.Built(), order);

  // With InfluxDB down the guards' database is not set up; that is the one line, and start-up
  // goes on with the repository as it is.
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kError);
  EXPECT_EQ(entries[0].message, "failed to initialize loadwarden repository, continuing without it");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].key, "error");
  EXPECT_EQ(entries[0].fields[0].value.find("influx-secret"), std::string::npos);
  ASSERT_NE(points, nullptr);
  EXPECT_TRUE(points->WriteDataPoints({*timeseries::NewPoint("m", {}, {{"f", 1.0}})}));
}

}  // namespace
}  // namespace loadwarden::cmd
