/*
 * Runs the repository against the server from InfluxdEnvironment and checks the outcome through
 * db_'s own queries and counters, not through the repository under test. The fixture resets the
 * server and builds a new repository before each of its tests, so set-up always starts undone. The
 * last test needs no server and uses an unused address instead.
 */
#include "internal/timeseries/loadwarden_repository.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::timeseries {
namespace {

using testing::Influxd;
using testing::InfluxdEnvironment;

// Points of now: older ones would fall outside the eight weeks the database keeps.
std::vector<Point> ThreePoints(std::int64_t now = base::SystemClock::Instance().Now().Unix()) {
  std::vector<Point> points;
  // Devices 7 and 8 give two recommendations and the decision below makes the third point; the
  // tests rely on both the total of 3 and the 2 in balancing_recommendations.
  for (auto [id, current] : {std::pair{"7", 16}, std::pair{"8", 10}}) {
    // The extra 700,000,000 ns disappear at the repository's second precision, so the stored time
    // reads back as exactly now.
    points.push_back(*NewPoint("balancing_recommendations",
                               {{"source", "max_guard"}, {"device_id", id}},
                               {{"target_current_limit", std::int64_t{current}},
                                {"target_phase_mode", std::string("NL1")}},
                               base::Time::Unix(now, 700'000'000)));
  }
  points.push_back(*NewPoint("balancing_decisions", {{"source", "max_guard"}},
                             {{"reason", std::string("insufficient_balancing")}},
                             base::Time::Unix(now + 1)));
  return points;
}

class LoadwardenRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = InfluxdEnvironment::Server();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Reset());
    auto client = NewHTTPClient(
        {.address = db_->Url(), .username = db_->User(), .password = db_->Password()});
    ASSERT_TRUE(client);
    // A new repository has its init flag unset, so a test that needs the set-up done beforehand
    // must call Init itself.
    repo_ = NewLoadwardenRepository(*client);
  }
  // Gives -1 when the counters cannot be read, after the EXPECT has already marked the test as
  // failed. Callers compare differences, since a counter need not start at zero.
  std::int64_t Stat(const std::string& name) {
    auto stats = db_->Stats();
    EXPECT_TRUE(stats);
    return stats ? (*stats)[name] : -1;
  }

  Influxd* db_ = nullptr;
  std::shared_ptr<LoadwardenRepository> repo_;
};

TEST_F(LoadwardenRepositoryTest, InitCreatesTheDatabaseWithEightWeeks) {
  base::log::CapturingSink logs;
  ASSERT_TRUE(repo_->Init());
  auto rps = db_->Query("SHOW RETENTION POLICIES ON loadwarden");
  ASSERT_TRUE(rps) << rps.error().Text();
  const auto& autogen = (*rps)["results"][0]["series"][0]["values"][0];
  EXPECT_EQ(autogen[0], "autogen");
  // Eight weeks as the server prints them: 8 * 7 * 24 = 1344 hours.
  EXPECT_EQ(autogen[1], "1344h0m0s");
  EXPECT_TRUE(
      logs.Has("loadwarden repository: database loadwarden was created with status: "
               "[{statement 0: ok}]",
               base::log::Level::kInfo));
  EXPECT_TRUE(
      logs.Has("loadwarden repository: retention policy autogen was altered with status: "
               "[{statement 0: ok}]",
               base::log::Level::kInfo));
  // Running it again at the next start changes nothing.
  EXPECT_TRUE(repo_->Init());
}

TEST_F(LoadwardenRepositoryTest, WritesEveryPointInOneRequestSettingTheDatabaseUpFirst) {
  // Without Init the first write creates the database itself.
  const std::int64_t before = Stat("writeReq");
  // Both baselines are taken before the write. The set-up statements go through Query, so the
  // single batch should raise writeReq by 1 while pointsWrittenOK rises by 3.
  const std::int64_t written = Stat("pointsWrittenOK");
  const std::int64_t now = base::SystemClock::Instance().Now().Unix();
  auto r = repo_->WriteDataPoints(ThreePoints(now));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Stat("writeReq"), before + 1);
  EXPECT_EQ(Stat("pointsWrittenOK"), written + 3);

  // SELECT * returns the time first, then tags and fields together in name order: device_id,
  // source, target_current_limit, target_phase_mode. The expected rows follow that order.
  auto got = db_->Query("SELECT * FROM autogen.balancing_recommendations", "loadwarden");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["results"][0]["series"][0]["values"],
            nlohmann::json::array(
                {{now, "7", "max_guard", 16, "NL1"}, {now, "8", "max_guard", 10, "NL1"}}));
}

TEST_F(LoadwardenRepositoryTest, AFailedWriteIsReported) {
  // Init must succeed before the drop. Otherwise the write would find the set-up missing, create
  // the database again and succeed.
  ASSERT_TRUE(repo_->Init());
  ASSERT_TRUE(db_->Query("DROP DATABASE loadwarden"));
  auto r = repo_->WriteDataPoints(ThreePoints());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "loadwarden repository: failed to write data points: influxdb: write failed with "
            "status code 404: database not found: \"loadwarden\"");
}

// InfluxDB down at start-up: the guards' history must not be dropped in silence until a restart.
TEST_F(LoadwardenRepositoryTest, AfterAFailedInitWritesFailUntilTheServerIsBackAndSetUp) {
  // The test keeps its own client because it has to stop and start the very object the repository
  // uses, and the fixture does not keep a handle to its client.
  auto client =
      NewHTTPClient({.address = db_->Url(), .username = db_->User(), .password = db_->Password()});
  ASSERT_TRUE(client);
  auto repo = NewLoadwardenRepository(*client);
  ASSERT_TRUE((*client)->Stop());  // the server out of reach
  auto init = repo->Init();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Text().rfind("influxdb: POST ", 0), 0u) << init.error().Text();
  // Only the start of the text is compared: WriteDataPoints puts its own prefix before Init's
  // error, and what follows "POST " depends on the address and the failure.
  auto lost = repo->WriteDataPoints(ThreePoints());
  ASSERT_FALSE(lost);
  EXPECT_EQ(
      lost.error().Text().rfind("loadwarden repository: failed to initialize: influxdb: POST ", 0),
      0u)
      << lost.error().Text();

  ASSERT_TRUE((*client)->Start());  // back
  const std::int64_t now = base::SystemClock::Instance().Now().Unix();
  // Init is not called again here, so this write has to do the set-up itself. The duration checked
  // below shows that it also altered the retention policy and did not stop at creating the
  // database.
  auto r = repo->WriteDataPoints(ThreePoints(now));
  ASSERT_TRUE(r) << r.error().Text();
  auto rps = db_->Query("SHOW RETENTION POLICIES ON loadwarden");
  ASSERT_TRUE(rps) << rps.error().Text();
  EXPECT_EQ((*rps)["results"][0]["series"][0]["values"][0][1], "1344h0m0s");
  auto got = db_->Query("SELECT count(*) FROM autogen.balancing_recommendations", "loadwarden");
  ASSERT_TRUE(got) << got.error().Text();
  // Column 0 is the time and column 1 the first field's count, which is 2 for devices 7 and 8.
  EXPECT_EQ((*got)["results"][0]["series"][0]["values"][0][1], 2);
}

TEST(LoadwardenRepository, AWriteThatCannotReachTheServerIsAnError) {
  auto client = NewHTTPClient({.address = testing::UnusedAddress()});
  ASSERT_TRUE(client);
  auto repo = NewLoadwardenRepository(*client);
  ASSERT_FALSE(repo->Init());
  auto r = repo->WriteDataPoints(ThreePoints());
  ASSERT_FALSE(r);
  // The error kind has to survive the wrapping in WriteDataPoints, so that a caller can tell an
  // unreachable server from a refused write without parsing text.
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kUnavailable)) << r.error().Text();
}

}  // namespace
}  // namespace loadwarden::timeseries
