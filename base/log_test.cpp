/*
 * Checks the process-wide logger through its public functions: parsing of level names, filtering
 * by level, the entry that Failure builds, the clock behind entry times, and the exit in Fatal.
 * Tests that read entries back install a CapturingSink first, log, then inspect its copy. Sink,
 * level and clock are shared by the whole process, so each test that changes them has to put them
 * back for the next one.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace base::log {
namespace {

TEST(Log, ParsesLevelNames) {
  struct Case {
    std::string_view in;
    std::optional<Level> want;
  };
  // The last two inputs show that the whole string must match: neither surrounding spaces nor
  // extra letters are forgiven.
  for (auto [in, want] : {
           Case{"panic", Level::kPanic},
           Case{"fatal", Level::kFatal},
           Case{"error", Level::kError},
           Case{"warning", Level::kWarning},
           Case{"warn", Level::kWarning},
           Case{"info", Level::kInfo},
           Case{"debug", Level::kDebug},
           Case{"trace", Level::kTrace},
           Case{"DEBUG", Level::kDebug},
           Case{"Warn", Level::kWarning},
           Case{"", std::nullopt},
           Case{"verbose", std::nullopt},
           Case{" info", std::nullopt},
           Case{"infos", std::nullopt},
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ParseLevel(in), want);
    // The round trip compares levels, not spellings, so an alias passes: "warn" gives kWarning,
    // whose name "warning" parses to kWarning again.
    if (want) {
      EXPECT_EQ(ParseLevel(LevelName(*want)), want);
    }
  }
}

TEST(Log, CapturesEntriesAtOrAboveTheLevel) {
  // Read before the capture exists, because its constructor changes the level.
  const Level before = GetLevel();
  {
    CapturingSink capture;
    EXPECT_EQ(GetLevel(), Level::kTrace);
    // Has to follow the capture's construction, which would otherwise set the level back to trace.
    SetLevel(Level::kInfo);
    EXPECT_TRUE(Enabled(Level::kError));
    EXPECT_FALSE(Enabled(Level::kDebug));
    Error("failed to publish response", {{"error", "timeout"}, {"topic", "pt:j1/mt:evt"}});
    Info("<MqttAd> connected");
    Debug("<MqttAd> subscribed");

    auto entries = capture.Entries();
    // ASSERT stops the test here, so the indexing below cannot run past the end.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Level::kError);
    EXPECT_EQ(entries[0].message, "failed to publish response");
    ASSERT_EQ(entries[0].fields.size(), 2u);
    EXPECT_EQ(entries[0].fields[1].key, "topic");
    EXPECT_EQ(entries[0].fields[1].value, "pt:j1/mt:evt");
    EXPECT_TRUE(capture.Has("<MqttAd> connected", Level::kInfo));
    EXPECT_FALSE(capture.Has("<MqttAd> connected", Level::kError));
    EXPECT_FALSE(capture.Has("<MqttAd> subscribed"));
    EXPECT_EQ(capture.Count("<MqttAd>"), 1);
    capture.Clear();
    EXPECT_TRUE(capture.Entries().empty());
  }
  // The capture gives back the level and sink it found.
  EXPECT_EQ(GetLevel(), before);
}

// A replayed day's lines carry the replayed times; without a clock they carry the system's.
// The whole chain of the failure is its one field.
TEST(Log, AFailureNamesItsServiceAndCarriesTheErrorsText) {
  CapturingSink capture;
  Failure("max_guard", "failed to apply schedule",
          base::Error::Wrap(base::Error("disk full"), "scheduler: failed to save"));
  auto entries = capture.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::kError);
  EXPECT_EQ(entries[0].message, "max_guard: failed to apply schedule");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].key, "error");
  EXPECT_EQ(entries[0].fields[0].value, "scheduler: failed to save: disk full");
}

TEST(Log, EntriesTakeTheirTimeFromTheClockGiven) {
  CapturingSink capture;
  const Time day = Time::Date(2024, 1, 10, 7, 30, 0, 0, Zone::UTC());
  FakeClock clock(day);
  SetClock(&clock);
  Info("replayed");
  // The logger keeps a pointer to the local clock, so it is dropped before the clock goes out of
  // scope.
  SetClock(nullptr);
  const auto before = std::chrono::system_clock::now();
  Info("live");
  ASSERT_EQ(capture.Entries().size(), 2u);
  EXPECT_EQ(capture.Entries()[0].time, day.Sys());
  EXPECT_GE(capture.Entries()[1].time, before);
}

TEST(LogDeathTest, FatalLogsAndExitsWithOne) {
  // The statement runs in a child process, so the exit does not end the test run; the text is
  // matched against the child's stderr.
  EXPECT_EXIT(Fatal("failed to create Influx DB client", {{"error", "bad url"}}),
              testing::ExitedWithCode(1), "failed to create Influx DB client");
}

}  // namespace
}  // namespace base::log
