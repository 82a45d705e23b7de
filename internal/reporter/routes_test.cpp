/*
 * Checks the reporter's routes as a client sees them and the task's handling of interval, jitter,
 * failure and stop. The route tests send JSON commands through a loopback broker to a real router
 * and compare both the answers and the setters that the fake configuration recorded. The task
 * tests mostly call the handler directly with a scripted pause, and RandomSleep is tested in
 * simulated time. Only the last test runs the task under a real manager, to measure how fast a
 * stop gets through.
 */
#include "internal/reporter/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "brackenfold/router/router.h"
#include "brackenfold/task/manager.h"
#include "internal/reporter/testing/fake_config_service.h"
#include "trelkit/address.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace loadwarden::reporter {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeConfigService;
using ::testing::IsEmpty;

constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

// `val` goes in as raw JSON, so a string value must bring its own quotes, as in R"("90m")", while
// a number or null comes bare. `uid` is what the answers are matched by.
std::string RequestBody(std::string_view type, std::string_view val_t, std::string_view val,
                        std::string_view uid) {
  return fmt::format(R"({{"type":"{}","serv":"loadwarden","val_t":"{}","val":{},"props":null,)"
                     R"("tags":null,"src":"test","ver":"1","uid":"{}"}})",
                     type, val_t, val, uid);
}

// The routes behind a real router, transport and loopback broker, asked as the app asks.
class RoutesOverTheBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    ASSERT_TRUE(mqtt_->Start());
    // The transport takes the commands in and the router hands them to the routes, so this
    // subscription has to stand before the first request.
    ASSERT_TRUE(mqtt_->Subscribe(kCommandTopic));
    routes_ = Route(cfg_);
    router_ = brackenfold::router::NewRouter(base::testing::SystemEnvironment(), mqtt_,
                                             "main_router", routes_);
    ASSERT_TRUE(router_->Start());
    // A broker drops an existing client when another connects under the same ID, so each test gets
    // a unique one.
    auto app = trelkit::testing::TestClient::Connect(broker_.Uri(), "app-" + base::NewUUID());
    ASSERT_TRUE(app) << app.error().Text();
    app_ = std::move(*app);
    // Subscribed before anything is asked; an answer published earlier would be lost.
    ASSERT_TRUE(app_->Subscribe(kEventTopic));
  }
  void TearDown() override {
    if (router_) {
      // The router works on the transport, so it is stopped first. Both checks cover a SetUp that
      // ended early.
      EXPECT_TRUE(router_->Stop());
    }
    if (mqtt_) mqtt_->Stop();
  }

  // Every answer to one request, up to `n`; fewer when no more come within the time-out.
  std::vector<nlohmann::json> Ask(std::string_view type, std::string_view val_t,
                                  std::string_view val) {
    // A new ID for each request keeps a late answer to an earlier one from being counted here.
    const std::string uid = base::NewUUID();
    EXPECT_TRUE(app_->Publish(kCommandTopic, RequestBody(type, val_t, val, uid)));
    std::vector<nlohmann::json> answers;
    // The first answer may take up to 10s; after it, 300ms of quiet ends the loop. That extra wait
    // is what lets a test see a second, unwanted answer, and each answered request pays for it.
    while (auto m = app_->Next(answers.empty() ? 10s : 300ms)) {
      // Parsing without exceptions turns a broken payload into a discarded value, which is no
      // object and is passed over.
      auto body = nlohmann::json::parse(m->payload, nullptr, false);
      if (body.is_object() && body.value("corid", "") == uid) answers.push_back(body);
    }
    return answers;
  }

  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::shared_ptr<FakeConfigService> cfg_ = std::make_shared<FakeConfigService>();
  std::vector<brackenfold::router::Routing> routes_;
  std::unique_ptr<brackenfold::router::Router> router_;
  std::unique_ptr<trelkit::testing::TestClient> app_;
};

LW_BROKER_TESTS("RoutesOverTheBroker.*");

TEST_F(RoutesOverTheBroker, GetsAndSetsEachSettingOnce) {
  struct Case {
    // `val` is the JSON that is set, `get` what a later get returns, and `setter` the name the
    // fake records for the call. The first two differ where the text is normalised: "90m" is
    // echoed as sent by the set but read back as "1h30m0s".
    std::string setting, val_t, fallback, val, get, setter;
  };
  const std::vector<Case> cases = {
      {"reporter_interval", "string", R"("24h0m0s")", R"("90m")", R"("1h30m0s")",
       "reporter.interval"},
      {"reporter_timeout", "string", R"("30s")", R"("1500ms")", R"("1.5s")", "reporter.timeout"},
      {"reporter_jitter", "string", R"("1h0m0s")", R"("0s")", R"("0s")", "reporter.jitter"},
      {"reporter_last_send_at", "object", R"("0001-01-01T00:00:00Z")",
       R"("2026-12-01T10:00:00+01:00")", R"("2026-12-01T10:00:00+01:00")", "reporter.last_sent_at"},
      {"reporter_force_send_days", "int", "3", "5", "5", "reporter.force_send_days"},
  };
  // One get and one set per setting, ten routes for the five cases, so a route added without a
  // case fails here.
  ASSERT_EQ(routes_.size(), 2 * cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string report = "evt.config." + c.setting + "_report";
    // Read before the set, so this also pins the fallback. Exactly one answer shows that no two
    // routes serve the same command.
    auto before = Ask("cmd.config.get_" + c.setting, "null", "null");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["type"], report);
    EXPECT_EQ(before[0]["val_t"], c.val_t);
    EXPECT_EQ(before[0]["val"], nlohmann::json::parse(c.fallback));

    const auto setsBefore = cfg_->Sets().size();
    auto set = Ask("cmd.config.set_" + c.setting, c.val_t, c.val);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]["type"], report);
    EXPECT_EQ(set[0]["serv"], "loadwarden");
    EXPECT_EQ(set[0]["val_t"], c.val_t);
    EXPECT_EQ(set[0]["val"], nlohmann::json::parse(c.val));  // as received
    auto sets = cfg_->Sets();
    ASSERT_EQ(sets.size(), setsBefore + 1);  // this setting only
    EXPECT_EQ(sets.back(), c.setter);

    auto after = Ask("cmd.config.get_" + c.setting, "null", "null");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["val"], nlohmann::json::parse(c.get));
  }
  // Read after all five sets, so a later set that overwrote an earlier setting would show. 10:00
  // at +01:00 is the same instant as 09:00 UTC.
  EXPECT_EQ(cfg_->GetReporterInterval(), 90min);
  EXPECT_EQ(cfg_->GetReporterTimeout(), 1500ms);
  EXPECT_EQ(cfg_->GetReporterJitter(), 0s);
  EXPECT_EQ(cfg_->GetReporterLastSendAt(),
            base::Time::Date(2026, 12, 1, 9, 0, 0, 0, base::Zone::UTC()));
  EXPECT_EQ(cfg_->GetReporterForceSendDays(), 5);
}

// The four cases are a valid time under the wrong value type, a text that is no time, a number
// above the 32-bit limit of 2147483647, and a text that is no duration. Each must be answered with
// an error report and reach no setter.
TEST_F(RoutesOverTheBroker, RefusesWhatDoesNotFitAndChangesNothing) {
  struct Case {
    std::string setting, val_t, val;
  };
  for (const auto& c : std::vector<Case>{
           {"reporter_last_send_at", "string", R"("2026-12-01T10:00:00Z")"},
           {"reporter_last_send_at", "object", R"("yesterday")"},
           {"reporter_force_send_days", "int", "3000000000"},
           {"reporter_timeout", "string", R"("soon")"},
       }) {
    SCOPED_TRACE(c.setting + " " + c.val);
    auto answers = Ask("cmd.config.set_" + c.setting, c.val_t, c.val);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["type"], "evt.error.report");
  }
  EXPECT_THAT(cfg_->Sets(), IsEmpty());
}

TEST(TaskReporter, ReadsIntervalAndJitterOnce) {
  struct Case {
    base::Duration stored, interval;
  };
  // Zero is kept as it is; only the negative value falls back to 24h.
  for (auto [stored, interval] : {Case{2h, 2h}, Case{0s, 0s}, Case{-1s, 24h}}) {
    SCOPED_TRACE(stored.count());
    auto cfg = std::make_shared<FakeConfigService>();
    cfg->Put(settings::kInterval, stored);
    cfg->Put(settings::kJitter, 5min);
    std::vector<base::Duration> pauses;
    auto task = TaskReporter(
        cfg, std::make_shared<ActivationReporterFn>([]() -> base::Result<void> { return {}; }),
        [&](base::Duration jitter, std::stop_token) {
          pauses.push_back(jitter);
          return true;
        });
    // Changed after the task is built: an interval of 1min or a pause of 7min below would mean
    // that the task reads its settings again.
    cfg->Put(settings::kInterval, 1min);
    cfg->Put(settings::kJitter, 7min);
    EXPECT_EQ(task.duration, interval);
    ASSERT_TRUE(task.stoppable);
    task.stoppable(std::stop_token{});
    EXPECT_THAT(pauses, ElementsAre(5min));
  }
}

TEST(TaskReporter, LogsAFailureAndSkipsTheReportWhenThePauseIsCut) {
  auto cfg = std::make_shared<FakeConfigService>();
  int reports = 0;
  auto reporter = std::make_shared<ActivationReporterFn>([&]() -> base::Result<void> {
    ++reports;
    return base::Fail(
        base::Error::Wrap(base::Error("request timed out"), "failed to send activation report"));
  });
  // Captured by reference, so flipping it later makes the same task see a pause that was cut
  // short.
  bool paused = true;
  auto task = TaskReporter(cfg, reporter, [&](base::Duration, std::stop_token) { return paused; });
  base::log::CapturingSink logs;

  task.stoppable(std::stop_token{});
  EXPECT_EQ(reports, 1);
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kError);
  EXPECT_EQ(entries[0].message, "reporter: failed to report activation");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].key, "error");
  EXPECT_EQ(entries[0].fields[0].value, "failed to send activation report: request timed out");

  paused = false;
  // The count stays at 1: a pause that returns false must end the run before the reporter is
  // called.
  task.stoppable(std::stop_token{});
  EXPECT_EQ(reports, 1);
}

TEST(RandomSleep, PausesWithinTheJitterUnlessStopped) {
  struct Case {
    base::Duration jitter;
    bool stopped, completes;
  };
  // A fixed seed makes the draws the same on every run.
  base::Random dice(7);
  for (auto [jitter, stopped, completes] :
       {Case{0s, false, true}, Case{-1s, false, true}, Case{2ms, false, true},
        Case{1000h, true, false}, Case{1000h, false, true}}) {
    SCOPED_TRACE(jitter.count());
    // The pause passes in simulated time: a long one takes no real time.
    base::SimulatedEnvironment env(base::Time::Unix(0));
    const auto start = env.SteadyNow();
    std::stop_source stop;
    if (stopped) stop.request_stop();
    EXPECT_EQ(RandomSleep(env, jitter, stop.get_token(), dice), completes);
    // The draw lies in [0, jitter), so the elapsed time stays strictly below the jitter. For a
    // jitter of zero or less the bound becomes 1ns, which allows no elapsed time at all.
    EXPECT_LT(env.SteadyNow() - start, std::max(jitter, base::Duration(1ns)));
  }
}

TEST(TaskReporterConcurrency, AStopDuringThePauseEndsItAtOnce) {
  auto cfg = std::make_shared<FakeConfigService>();
  cfg->Put(settings::kJitter, 1000h);  // a pause shorter than the test is out of reach
  // Atomic because the handler runs under the manager while the test thread reads the count.
  std::atomic<int> reports = 0;
  std::latch pausing(1);
  base::Random dice(11);
  auto env = base::NewSystemEnvironment();
  auto task = TaskReporter(cfg, std::make_shared<ActivationReporterFn>([&]() -> base::Result<void> {
                             ++reports;
                             return {};
                           }),
                           [&](base::Duration jitter, std::stop_token stop) {
                             // Counted down before the sleep begins, so the stop may come just
                             // ahead of the pause or in the middle of it; RandomSleep must return
                             // false either way. The latch allows one count only, so the handler
                             // must not run twice, which the 24h default interval ensures.
                             pausing.count_down();
                             return RandomSleep(*env, jitter, stop, dice);
                           });
  // The handler refers to the environment, the dice and the latch by reference. They are declared
  // before the manager and so outlive it.
  auto manager = brackenfold::task::NewManager({task}, *env);
  ASSERT_TRUE(manager->Start());
  pausing.wait();

  // Measured in real time, since the pause runs on the system environment. Of 1000h, or 3600000
  // seconds, a draw below the one-second limit is very unlikely, so a quick return means the pause
  // was cut.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace loadwarden::reporter
