/*
 * Runs the validator with its real four checks over a fake store and compares complete error
 * texts, table by table. The store holds car chargers 12 and 13 and water boiler 20; id 99 is left
 * out to stand for an unknown device. The first test settles which check answers when several
 * could, the second covers the weekday rules, the third the overlap rule. Because overlaps are
 * checked last, the schedules of that third table must pass every other check first.
 */
#include "internal/priceguard/validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"

namespace loadwarden::priceguard {
namespace {

namespace dmt = devicemanager::testing;

// The defaults, departure at 7 with 3 guaranteed hours, are in range, so a case spells out only
// the values it is about.
Schedule On(std::vector<std::int32_t> days, std::int32_t hour = 7, std::int32_t guaranteed = 3,
            bool enabled = true) {
  return {.Enabled = enabled,
          .DaysOfWeek = std::move(days),
          .Hour = hour,
          .GuaranteedHours = guaranteed};
}

Schedule Off(std::vector<std::int32_t> days, std::int32_t hour = 7, std::int32_t guaranteed = 3) {
  return On(std::move(days), hour, guaranteed, false);
}

// Wrapped in an optional because the entries of ChargingSchedules may be null. Without schedules
// the record passes the day, hour and overlap checks, which leaves For(12) free to test device and
// duplicate handling alone.
std::optional<ChargingSchedule> For(std::int32_t id, std::vector<Schedule> schedules = {}) {
  return ChargingSchedule{.DeviceID = id, .Schedules = std::move(schedules)};
}

class ValidatorTest : public ::testing::Test {
 protected:
  ValidatorTest() {
    // The validator already exists when this runs, but it shares the store and looks devices up
    // during Validate, so it sees what is set here.
    store_->SetDevices(
        {dmt::NewTestCarCharger(12, base::SystemClock::Instance()),
         dmt::NewTestLoadBalancingCapableCarCharger(13, base::SystemClock::Instance()),
         dmt::NewTestWaterBoiler(20, base::SystemClock::Instance())});
  }

  // Turns success into an empty string, so one comparison covers both outcomes; the messages of
  // the four checks are never empty.
  std::string Validate(const ChargingSchedules& schedules) const {
    auto ok = validator_->Validate(schedules);
    return ok ? "" : ok.error().Text();
  }

  // Must stay declared before validator_: members are initialised in declaration order, and the
  // validator's initialiser uses this pointer.
  std::shared_ptr<dmt::FakeStore> store_ = std::make_shared<dmt::FakeStore>();
  std::shared_ptr<ChargingSchedulesValidator> validator_ =
      NewChargingSchedulesValidator(NewDeviceProvider(store_));
};

TEST_F(ValidatorTest, RunsTheChecksInOrder) {
  struct Case {
    const char* name;
    ChargingSchedules schedules;
    const char* error;
  };
  // Several cases break more than one rule to show which error wins. "hour 24" also has 0
  // guaranteed hours, yet the hour is tested first. In "days before hours" Monday is repeated and
  // one hour is 24, and the days are reported. In "hours before overlaps" charger 12 comes first
  // with 30 guaranteed hours, so the check returns before it reaches the repeated Monday of
  // charger 13.
  for (const auto& c : std::vector<Case>{
           {"nothing to check", {}, ""},
           {"chargers of both kinds", {For(12, {On({1, 2, 3, 4, 5})}), For(13, {On({0})})}, ""},
           {"a null entry", {For(12), std::nullopt}, "invalid charging schedules: null entry"},
           {"unknown device before a duplicate",
            {For(99), For(12), For(12)},
            "device with ID 99 does not exist or is not suitable for charging schedules"},
           {"a water heater",
            {For(20)},
            "device with ID 20 is not suitable for charging schedules"},
           {"duplicate before invalid days",
            {For(12, {On({})}), For(13), For(12)},
            "duplicated charging schedule for device ID 12"},
           {"days before hours",
            {For(13, {On({1}, 24), On({1})})},
            "invalid charging schedules for device ID 13: days of week are invalid"},
           {"hour 24",
            {For(12, {On({1}, 24, 0)})},
            "invalid charging schedule for device ID 12: hour (24) must be between 0 and 23"},
           {"hour -1",
            {For(12, {On({1}, -1)})},
            "invalid charging schedule for device ID 12: hour (-1) must be between 0 and 23"},
           {"hour 24 on a disabled schedule",
            {For(12, {Off({1}, 24)})},
            "invalid charging schedule for device ID 12: hour (24) must be between 0 and 23"},
           {"guaranteed hours 0",
            {For(12, {On({1}, 7, 0)})},
            "invalid charging schedule for device ID 12: guaranteed hours (0) must be between 1 "
            "and 24"},
           {"guaranteed hours 25",
            {For(12, {On({1}, 7, 25)})},
            "invalid charging schedule for device ID 12: guaranteed hours (25) must be between 1 "
            "and 24"},
           {"hours before overlaps",
            {For(12, {On({1}, 7, 3), On({2}, 7, 30)}), For(13, {On({1}, 7, 3), On({1}, 5, 1)})},
            "invalid charging schedule for device ID 12: guaranteed hours (30) must be between 1 "
            "and 24"},
           {"overlapping departures",
            {For(12, {On({1}, 7, 3), On({2}, 7, 3)}), For(13, {On({1}, 2, 4), On({0}, 21, 1)})},
            "overlapping charging schedules for device ID 13"},
       }) {
    // Adds the case name to a failure message; without it, a failure inside the loop would not say
    // which row it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validate(c.schedules), c.error);
  }
}

TEST_F(ValidatorTest, DaysOfWeek) {
  struct Case {
    const char* name;
    std::vector<Schedule> schedules;
    bool valid;
  };
  // The order of schedules counts. Off({1}) then On({1}) fails, since the enabled one finds 1
  // already recorded; On({1}) then Off({1}) passes, since a disabled schedule is not tested for
  // repeats. Sunday is stricter: 0 together with 7 is refused even when all the schedules are
  // disabled.
  for (const auto& c : std::vector<Case>{
           {"distinct days", {On({1, 2}), On({3}), On({0})}, true},
           {"a day shared by two enabled schedules", {On({1, 2}), On({1}, 20)}, false},
           {"enabled after disabled on the same day", {Off({1}), On({1})}, false},
           {"disabled after enabled on the same day", {On({1}), Off({1})}, true},
           {"a day twice in one enabled schedule", {On({3, 3})}, false},
           {"a day twice in one disabled schedule", {Off({3, 3})}, true},
           {"0 and 7 in one schedule", {On({0, 7})}, false},
           {"0 and 7 in one disabled schedule", {Off({0, 7})}, false},
           {"0 and 7 across disabled schedules", {Off({7}), Off({0})}, false},
           {"7 alone", {On({7})}, true},
           {"an empty list", {On({})}, false},
           {"an empty list on a disabled schedule", {Off({})}, false},
           {"8", {On({8})}, false},
           {"-1", {On({-1})}, false},
       }) {
    SCOPED_TRACE(c.name);
    std::string error = Validate({For(12, c.schedules)});
    EXPECT_EQ(error, c.valid
                         ? ""
                         : "invalid charging schedules for device ID 12: days of week are invalid");
  }
  // A null schedule of a charger reads as a record without days and is refused with them.
  auto read = base::json::Read<ChargingSchedules>(R"([{"device_id": 12, "schedules": [null]}])");
  // An ASSERT rather than an EXPECT, because the next statement dereferences the result and must
  // not run after a failed read.
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(Validate(*read),
            "invalid charging schedules for device ID 12: days of week are invalid");
}

TEST_F(ValidatorTest, OverlapsOnlyBetweenEnabledSchedules) {
  struct Case {
    const char* name;
    std::vector<Schedule> schedules;
    bool overlapping;
  };
  // Worked from the first row: a Monday departure at 2 with 4 guaranteed hours counts back to
  // 22:00 on Sunday. A Sunday departure at 21 is expected to clash with it, one at 20 is not. Hour
  // 3 with 3 hours counts back to midnight and is expected to clash with Sunday 23:00, whether
  // Sunday is written 0 or 7 and whichever schedule is listed first. The days in the last row are
  // all different, as a repeated day would be refused before overlaps are looked at.
  for (const auto& c : std::vector<Case>{
           {"monday early reaches sunday evening", {On({1}, 2, 4), On({0}, 21, 1)}, true},
           {"sunday evening too early", {On({1}, 2, 4), On({0}, 20, 1)}, false},
           {"sunday morning", {On({1}, 2, 4), On({0}, 8, 1)}, false},
           {"a window from midnight reaches 23:00", {On({1}, 3, 3), On({0}, 23, 1)}, true},
           {"sunday as 7", {On({1}, 3, 3), On({7}, 23, 1)}, true},
           {"checked from either schedule", {On({0}, 23, 1), On({1}, 3, 3)}, true},
           {"a disabled schedule takes no part", {On({1}, 3, 3), Off({0}, 23, 1)}, false},
           {"same day within the window",
            {On({1, 2}, 9, 4), On({3, 4}, 7, 1), On({5}, 6, 2)},
            false},
       }) {
    SCOPED_TRACE(c.name);
    std::string error = Validate({For(13, c.schedules)});
    // Compares the whole text even for rows without an overlap, so a row refused by an earlier
    // check fails the test instead of passing as "not overlapping".
    EXPECT_EQ(error, c.overlapping ? "overlapping charging schedules for device ID 13" : "");
  }
}

}  // namespace
}  // namespace loadwarden::priceguard
