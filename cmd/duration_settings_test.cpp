// The duration settings over the broker: no route takes a negative duration, and a negative one
// written into the file by hand is read as the setting's fallback.
#include <fmt/format.h>
#include <signal.h>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

// Ties the name a setting has in commands to the place where it is stored. The two can differ:
// `reporter_timeout` is stored as `timeout` in section `reporter`, and `balancing_backoff` under
// the key `balancing_backoff_v2`.
struct Setting {
  const char* service;
  const char* name;     // in the commands
  const char* section;  // and key in the configuration file
  const char* key;
  const char* fallback;  // as the get command reports it
};

// Every duration setting the service routes.
const std::vector<Setting> kSettings = {
    {"loadwarden", "guard_interval", "loadwarden", "guard_interval", "30s"},
    {"loadwarden", "reporter_interval", "loadwarden", "reporter_interval", "30s"},
    {"loadwarden", "execution_cooldown", "loadwarden", "execution_cooldown", "30s"},
    {"loadwarden", "prime_integrity_check_interval", "device_manager",
     "prime_integrity_check_interval", "24h0m0s"},
    {"loadwarden", "store_measurement_retention", "device_manager", "store_measurement_retention",
     "24h0m0s"},
    {"loadwarden", "store_max_power_refresh_interval", "device_manager",
     "store_max_power_refresh_interval", "24h0m0s"},
    {"loadwarden", "reporter_timeout", "reporter", "timeout", "30s"},
    {"loadwarden", "reporter_jitter", "reporter", "jitter", "1h0m0s"},
    {"max_guard", "guard_interval", "max_guard", "guard_interval", "30s"},
    {"max_guard", "power_refresh_interval", "max_guard", "power_refresh_interval", "20s"},
    {"max_guard", "scale_down_period", "max_guard", "scale_down_period", "10m0s"},
    {"max_guard", "tolerance_period", "max_guard", "tolerance_period", "10m0s"},
    {"max_guard", "minimal_time_left", "max_guard", "minimal_time_left", "10m0s"},
    {"max_guard", "reporter_interval", "max_guard", "reporter_interval", "30s"},
    {"price_guard", "reporter_interval", "price_guard", "reporter_interval", "30s"},
    {"energy_price", "reporting_interval", "energy_price", "reporting_interval", "30s"},
    {"energy_price", "refresh_timeout", "energy_price", "refresh_timeout", "15s"},
    {"energy_price", "refresh_backoff", "energy_price", "refresh_backoff", "45m0s"},
    {"energy_price", "schedule_retention", "energy_price", "schedule_retention", "336h0m0s"},
    {"balance_guard", "balancing_backoff", "balance_guard", "balancing_backoff_v2", "45s"},
    {"balance_guard", "overload_backoff", "balance_guard", "overload_backoff", "5s"},
    {"balance_guard", "phase_change_backoff", "balance_guard", "phase_change_backoff", "1m35s"},
    {"balance_guard", "pause_backoff", "balance_guard", "pause_backoff", "1m0s"},
    {"balance_guard", "initial_pause_interval", "balance_guard", "initial_pause_interval", "10m0s"},
    {"balance_guard", "guard_interval", "balance_guard", "guard_interval", "10s"},
    {"balance_guard", "reporter_interval", "balance_guard", "reporter_interval", "30s"},
    {"schedule", "schedule_retention", "schedule", "schedule_retention", "336h0m0s"},
    {"schedule", "recent_schedule_retention", "schedule", "recent_schedule_retention", "48h0m0s"},
    {"schedule", "log_retention", "schedule", "log_retention", "336h0m0s"},
    {"schedule", "recent_log_retention", "schedule", "recent_log_retention", "24h0m0s"},
    {"schedule", "reporter_interval", "schedule", "reporter_interval", "30s"},
};

// The defaults file with every setting of the table at `value`.
nlohmann::json Stored(const std::string& value) {
  nlohmann::json sections = nlohmann::json::object();
  // Indexing creates a missing section and reuses an existing one, so rows that share a section
  // fill the same object.
  for (const auto& s : kSettings) sections[s.section][s.key] = value;
  return sections;
}

// Gives an empty string for any reply that is not an error report with properties, so comparing it
// with an expected message also fails when the command was accepted.
std::string ErrorText(const nlohmann::json& reply) {
  if (reply.value("type", "") != "evt.error.report" || !reply["props"].is_object()) return "";
  return reply["props"].value("msg", "");
}

TEST_F(LoadwardenTest, NoDurationRouteTakesANegativeValue) {
  // No setting has 7m0s as its fallback, so reading it back later proves that the stored value was
  // kept and not replaced. It is also written the way the get command reports it, so plain string
  // comparison works.
  WriteConfig(Stored("7m0s"));
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  for (const auto& s : kSettings) {
    SCOPED_TRACE(fmt::format("{} {}", s.service, s.name));
    const std::string name = s.name;
    auto refused = Ask(trelkit::NewStringMessage("cmd.config.set_" + name, s.service, "-48h"));
    // The balance guard has always said it in its own words.
    EXPECT_EQ(ErrorText(refused),
              std::string("config: failed to validate setting: config: ") +
                  (std::string_view(s.service) == "balance_guard" ? "upscale delay" : "duration") +
                  " cannot be negative")
        << refused.dump();
    // Asks the running service, so a refused value that was applied in memory but not saved would
    // show here; the file is checked after the exit.
    auto kept = Ask(trelkit::NewNullMessage("cmd.config.get_" + name, s.service));
    EXPECT_EQ(kept["type"], "evt.config." + name + "_report") << kept.dump();
    EXPECT_EQ(kept["val"], "7m0s");
  }
  // Measurements kept for no time would be dropped as they come in.
  for (const char* empty : {"0s", "0"}) {
    // The bare "0" has no unit but still counts as a zero duration: it meets the same refusal as
    // "0s", not a parsing error.
    auto refused = Ask(trelkit::NewStringMessage("cmd.config.set_store_measurement_retention",
                                                 "loadwarden", empty));
    EXPECT_EQ(ErrorText(refused),
              "config: failed to validate setting: config: retention must be positive");
  }
  // Contrast to the retention above: a cooldown of zero is valid. This is the one set in the test
  // that is accepted, so the stored value changes.
  auto zero =
      Ask(trelkit::NewStringMessage("cmd.config.set_execution_cooldown", "loadwarden", "0s"));
  EXPECT_EQ(zero["type"], "evt.config.execution_cooldown_report") << "zero is a duration";

  lw.Signal(SIGTERM);
  // Waiting for the exit first means the service can no longer be writing the file that is read
  // next.
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  // Nothing refused reached the file.
  auto saved = nlohmann::json::parse(Read(work_ / "config.json"));
  for (const auto& s : kSettings) {
    // Its stored value was replaced by the accepted zero above, so it no longer holds 7m0s.
    if (std::string_view(s.name) == "execution_cooldown") continue;
    EXPECT_EQ(saved[s.section][s.key], "7m0s") << s.section << "." << s.key;
  }
}

// "reporter_interval" of "loadwarden" names two settings, the status report's and the activation
// report's: both answer, the status report's first, and a set stores the value into both.
TEST_F(LoadwardenTest, TheReporterIntervalIsAnsweredAndSetByBothOfItsOwners) {
  // The two owners start with different values, so the first get shows which of them answers
  // first.
  WriteConfig(
      {{"loadwarden", {{"reporter_interval", "2m0s"}}}, {"reporter", {{"interval", "12h0m0s"}}}});
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  auto values = [](const std::vector<nlohmann::json>& answers) {
    std::vector<std::string> out;
    for (const auto& a : answers) {
      EXPECT_EQ(a["type"], "evt.config.reporter_interval_report") << a.dump();
      // dump() keeps the JSON quotes, hence the raw strings in the expectations; a value sent as a
      // number would lack them and fail.
      out.push_back(a["val"].dump());
    }
    return out;
  };
  auto get = [&] {
    return values(Answers(
        topic, trelkit::NewNullMessage("cmd.config.get_reporter_interval", "loadwarden"), 2));
  };
  EXPECT_THAT(get(), ElementsAre(R"("2m0s")", R"("12h0m0s")"));
  // The reply to a set repeats the text as it was given, "90m", once for each owner.
  EXPECT_THAT(
      values(Answers(
          topic, trelkit::NewStringMessage("cmd.config.set_reporter_interval", "loadwarden", "90m"),
          2)),
      ElementsAre(R"("90m")", R"("90m")"));
  // A get reports the normalised form instead: 90 minutes become 1h30m0s, now for both owners.
  EXPECT_THAT(get(), ElementsAre(R"("1h30m0s")", R"("1h30m0s")"));
  auto refused = Answers(
      topic, trelkit::NewStringMessage("cmd.config.set_reporter_interval", "loadwarden", "-1h"), 2);
  // Without this check the loop below would pass with no answers at all, or with only one owner
  // refusing.
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& r : refused) {
    EXPECT_EQ(ErrorText(r),
              "config: failed to validate setting: config: duration cannot be negative");
  }

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  auto saved = nlohmann::json::parse(Read(work_ / "config.json"));
  // Equality shows that both owners saved the same value, and the next line pins it to the
  // normalised 90 minutes. The refused -1h therefore reached neither section.
  EXPECT_EQ(saved["loadwarden"]["reporter_interval"], saved["reporter"]["interval"]);
  EXPECT_EQ(saved["reporter"]["interval"], "1h30m0s");
}

TEST_F(LoadwardenTest, AStoredNegativeDurationIsReadAsItsFallback) {
  auto stored = Stored("-48h");
  // Zero is out of range for this setting alone, so it has to give way to 24h0m0s just as the
  // negative values give way to their own fallbacks.
  stored["device_manager"]["store_measurement_retention"] = "0s";
  WriteConfig(stored);
  Process lw(work_, {"-c", config_.string()});
  // Unusable stored durations must not keep the service from starting.
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  for (const auto& s : kSettings) {
    SCOPED_TRACE(fmt::format("{} {}", s.service, s.name));
    const std::string name = s.name;
    auto read = Ask(trelkit::NewNullMessage("cmd.config.get_" + name, s.service));
    // The fallbacks differ between settings, so this also catches a setting wired to another one's
    // fallback wherever the two values are not the same.
    EXPECT_EQ(read["val"], s.fallback) << read.dump();
  }
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  // Read after the exit, when the log is complete.
  EXPECT_THAT(lw.Stderr(),
              HasSubstr("config: stored duration is out of range, its fallback is used"));
  // The warning has to name the setting by section and key, so that it can be found in the file;
  // one row of the table stands as the sample.
  EXPECT_THAT(lw.Stderr(), HasSubstr("schedule.recent_schedule_retention"));
}

}  // namespace
