#include "internal/priceguard/charging_schedule.h"

#include <gtest/gtest.h>

namespace loadwarden::priceguard {
namespace {

TEST(ChargingSchedules, KeepsANullEntryAndWritesEveryKey) {
  auto read = base::json::Read<ChargingSchedules>(
      R"([{"device_id": 12, "schedules": [{"enabled": true, "days_of_week": [1, 7],
            "hour": 7, "guaranteed_hours": 4}]}, null, {"device_id": 13}])");
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0],
            (ChargingSchedule{
                .DeviceID = 12,
                .Schedules = {
                    {.Enabled = true, .DaysOfWeek = {1, 7}, .Hour = 7, .GuaranteedHours = 4}}}));
  EXPECT_FALSE((*read)[1].has_value());
  EXPECT_EQ(base::json::Write(*read),
            R"([{"device_id":12,"schedules":[{"enabled":true,"days_of_week":[1,7],"hour":7,)"
            R"("guaranteed_hours":4}]},null,{"device_id":13,"schedules":[]}])");
}

TEST(ChargingSchedules, RefusesADeviceIdBeyond32Bits) {
  EXPECT_FALSE(base::json::Read<ChargingSchedules>(R"([{"device_id": 4294967296}])"));
}

}  // namespace
}  // namespace loadwarden::priceguard
