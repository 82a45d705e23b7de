/*
 * Sends commands as the app would and checks the replies, from the route table to the limits on
 * overrides. A request travels from the client through the broker and the router to a route, then
 * to the real scheduler or operation logger, and the answer comes back on the event topic. SetUp
 * builds this chain from the inside out, and Ask sends one request and waits for the answer that
 * belongs to it. The clock is the fixture's and moves only when a test sets it, so the ends of
 * removed spans can be compared exactly. Many tests check the state held afterwards too, since a
 * refused command must leave nothing behind.
 */
#include "internal/schedule/routes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "brackenfold/router/router.h"
#include "internal/schedule/testing/store_fixture.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace loadwarden::schedule {
namespace {

using namespace std::chrono_literals;
using testing::At;
using ::testing::ElementsAre;

// Commands and replies use separate topics that differ only in "cmd" and "evt", so the app, which
// subscribes to the second, does not receive its own requests.
constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
constexpr const char* kReplyTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

// Formatted rather than concatenated: GCC 12 at -O3 takes "\"" + string for an overlapping copy
// (-Wrestrict).
std::string T(const base::Time& t) { return fmt::format("\"{}\"", t.FormatRFC3339Nano()); }

// The routes over a real router, transport and loopback broker, with the real scheduler and
// operation logger over the fixture's database. The app is played by a plain client that sends
// on the service's command topic and reads the answer to its request's "uid".
class ScheduleRoutes : public testing::StoreFixture {
 protected:
  // The order matters. The base fixture comes first because the configuration, database, bus and
  // clock are its members. The service subscribes and its router runs before the app connects, so
  // no request can be sent before someone is there to answer it.
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri(), "schedule-routes");
    ASSERT_TRUE(mqtt_->Start());
    ASSERT_TRUE(mqtt_->Subscribe(kCommandTopic));
    auto scheduler = NewScheduler(cfg_, db_, bus_, nullptr, *clock_);
    ASSERT_TRUE(scheduler);
    scheduler_ = *scheduler;
    auto logger = NewOperationLogger(cfg_, db_, bus_, *clock_);
    ASSERT_TRUE(logger);
    logger_ = *logger;
    // Kept as a member besides being given to the router, so that the table test can ask each
    // route directly.
    routes_ = Route(cfg_, scheduler_, logger_);
    router_ = brackenfold::router::NewRouter(base::testing::SystemEnvironment(), mqtt_,
                                             "schedule_router", routes_);
    ASSERT_TRUE(router_->Start());
    auto app = trelkit::testing::TestClient::Connect(broker_.Uri(), "app");
    ASSERT_TRUE(app);
    app_ = std::move(*app);
    ASSERT_TRUE(app_->Subscribe(kReplyTopic));
    // Devices 7 and 9 are controlled in every test here; 8 is the one used for a device that is
    // not.
    cfg_->SetLoadwardenControlledDevices({7, 9});
  }
  // The router is stopped before the transport it reads from and answers through. Either may be
  // null when SetUp stopped early.
  void TearDown() override {
    if (router_) {
      EXPECT_TRUE(router_->Stop());
    }
    if (mqtt_) mqtt_->Stop();
  }

  // The answer to one request with the value as raw JSON.
  nlohmann::json Ask(const std::string& type, const std::string& val_t, const std::string& val) {
    // A fresh id for each request, so a late answer to an earlier request cannot be taken for this
    // one.
    const std::string uid = base::NewUUID();
    // The value goes in as raw JSON, so a test can send a wrong type or an escape sequence as it
    // stands. Strings must therefore bring their own quotes. The doubled braces are fmt's way of
    // writing a single one.
    EXPECT_TRUE(app_->Publish(
        kCommandTopic,
        fmt::format(R"({{"type":"{}","serv":"schedule","val_t":"{}","val":{},"props":null,)"
                    R"("tags":null,"src":"test","ver":"1","uid":"{}"}})",
                    type, val_t, val, uid)));
    // A bound, not a measure: a request of nearly 4 MiB took 14 s under a loaded address build.
    while (auto m = app_->Next(60s)) {
      // Messages with another "corid", or with none, are passed over and the wait starts again.
      // The 60 s thus bound the gap between messages, not the whole call.
      auto body = base::json::Parse(m->payload);
      if (body && body->value("corid", "") == uid) return *body;
    }
    // Reached only when a wait runs out. The test is marked as failed here and the caller gets a
    // JSON null.
    ADD_FAILURE() << "no answer to " << type;
    return {};
  }
  // The error text of an error report; empty for any other answer.
  static std::string Failure(const nlohmann::json& reply) {
    // An empty text therefore means "no error report", which lets the tables below use an empty
    // string for the cases that must succeed.
    if (reply.value("type", "") != "evt.error.report") return "";
    return reply.value("props", nlohmann::json::object()).value("msg", "");
  }
  // With its defaults this is a request that passes the checks for device 7 or 9, so each failing
  // case has to change only the part it is about. T already puts quotes around the times.
  std::string Override(std::int64_t device, const base::Time& from, const base::Time& to,
                       const std::string& tier = "override",
                       const std::string& type = "keep_scaled_down") {
    return fmt::format(
        R"({{"device_id":{},"from":{},"to":{},"tier":"{}","type":"{}","source":"app"}})", device,
        T(from), T(to), tier, type);
  }

  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<OperationLogger> logger_;
  std::vector<brackenfold::router::Routing> routes_;
  std::unique_ptr<brackenfold::router::Router> router_;
  std::unique_ptr<trelkit::testing::TestClient> app_;
};

LW_BROKER_TESTS("ScheduleRoutes*");

TEST_F(ScheduleRoutes, TheTableInOrderWithItsReplyTypes) {
  const std::vector<std::string> types{
      "cmd.schedule.get_schedule",
      "cmd.schedule.get_active_schedule",
      "cmd.schedule.get_effective_schedule",
      "cmd.schedule.add_schedule_override",
      "cmd.schedule.remove_schedule_override",
      "cmd.schedule.get_active_balancing_actions",
      "cmd.schedule.get_scaling_logs",
      "cmd.schedule.get_balancing_logs",
      "cmd.config.get_schedule_retention",
      "cmd.config.set_schedule_retention",
      "cmd.config.get_recent_schedule_retention",
      "cmd.config.set_recent_schedule_retention",
      "cmd.config.get_log_retention",
      "cmd.config.set_log_retention",
      "cmd.config.get_recent_log_retention",
      "cmd.config.set_recent_log_retention",
      "cmd.config.get_reporter_interval",
      "cmd.config.set_reporter_interval",
  };
  // An ASSERT and not an EXPECT, because the loop below indexes the routes by the length of this
  // list.
  ASSERT_EQ(routes_.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    trelkit::Message m;
    m.Topic = kCommandTopic;
    // The message shares this payload, so changing the service further down changes what the route
    // sees without building a second message.
    auto payload = std::make_shared<trelkit::TrelMessage>();
    payload->Type = types[i];
    payload->Service = "schedule";
    m.Payload = payload;
    EXPECT_TRUE(routes_[i].Accepts(m));
    payload->Service = "loadwarden";
    // The type still matches here; the service alone makes the route refuse.
    EXPECT_FALSE(routes_[i].Accepts(m));
  }

  struct Case {
    std::string type, reply_type, val;  // val: the reply's value as JSON
  };
  // With nothing held, all three answer with an empty array and not with null. That holds for the
  // effective schedule as well, although two devices are controlled.
  for (const auto& c : {
           Case{"cmd.schedule.get_active_schedule", "evt.schedule.active_schedule_report", "[]"},
           Case{"cmd.schedule.get_effective_schedule", "evt.schedule.effective_schedule_report",
                "[]"},
           Case{"cmd.schedule.get_active_balancing_actions",
                "evt.schedule.active_balancing_actions_report", "[]"},
       }) {
    SCOPED_TRACE(c.type);
    auto reply = Ask(c.type, "null", "null");
    EXPECT_EQ(reply["type"], c.reply_type);
    EXPECT_EQ(reply["serv"], "schedule");
    EXPECT_EQ(reply["val_t"], "object");
    EXPECT_EQ(reply["val"], nlohmann::json::parse(c.val));
  }
}

TEST_F(ScheduleRoutes, SettingsAreDurationTextRepliedAsReceivedAndReadBackCanonical) {
  // The set command echoes the text as it was sent, "90m", while the stored value is a duration.
  // The get command formats that duration anew, so the same 90 minutes come back as "1h30m0s".
  auto set = Ask("cmd.config.set_log_retention", "string", R"("90m")");
  EXPECT_EQ(set["type"], "evt.config.log_retention_report");
  EXPECT_EQ(set["val_t"], "string");
  EXPECT_EQ(set["val"], "90m");
  EXPECT_EQ(cfg_->GetScheduleLogRetention(), 90min);
  auto get = Ask("cmd.config.get_log_retention", "null", "null");
  EXPECT_EQ(get["type"], "evt.config.log_retention_report");
  EXPECT_EQ(get["val"], "1h30m0s");
  EXPECT_EQ(Ask("cmd.config.get_reporter_interval", "null", "null")["val"], "30s");

  // The value type is checked before the text is parsed: an int is refused for its type, while
  // "soon" has the right type and fails as a duration.
  EXPECT_EQ(Failure(Ask("cmd.config.set_reporter_interval", "int", "5")),
            "config: message value type int does not match the expected type string");
  EXPECT_THAT(Failure(Ask("cmd.config.set_reporter_interval", "string", R"("soon")")),
              ::testing::StartsWith("config: failed to parse duration: "));
  // The value "1m" is valid, so this failure can come only from storing it, and its text reaches
  // the caller unchanged.
  cfg_->FailSets(base::Error("config: disk full"));
  EXPECT_EQ(Failure(Ask("cmd.config.set_reporter_interval", "string", R"("1m")")),
            "config: disk full");
  // None of the three refused commands changed the setting.
  EXPECT_EQ(cfg_->GetScheduleReporterInterval(), 30s);
}

TEST_F(ScheduleRoutes, RangeCommandsValidateTheirRangeAndSendNoLogsAsNull) {
  // One scaling log and no balancing log are stored, so the empty replies below come from the
  // range in one case and from an empty store in the other.
  ASSERT_TRUE(logger_->LogScaling(NewScalingLog(OperationTypeScalingDown,
                                                NewSpan(7, At(11), At(13), TierOverride, "",
                                                        SpanTypeKeepScaledDown, "app", false),
                                                100, 2000, clock_->Now()),
                                  OperationResultSuccess));

  // No "to" is given, so the range is open and the log just written is in it.
  auto all =
      Ask("cmd.schedule.get_scaling_logs", "object", fmt::format(R"({{"from":{}}})", T(At(11))));
  EXPECT_EQ(all["type"], "evt.schedule.scaling_logs_report");
  ASSERT_TRUE(all["val"].is_array());
  ASSERT_EQ(all["val"].size(), 1u);
  EXPECT_EQ(all["val"][0]["device_id"], 7);

  struct Case {
    std::string type, val, failure;  // failure empty: a null reply value
  };
  const std::string at12 = T(At(12)), at13 = T(At(13));
  // The range from 12:00 to 12:00 passes the check, as its start is not after its end, but it
  // lists nothing because the end is exclusive. One hour the wrong way round, 13:00 to 12:00, is
  // an error instead.
  for (const auto& c : {
           Case{"cmd.schedule.get_scaling_logs",
                fmt::format(R"({{"from":{},"to":{}}})", at12, at12), ""},
           Case{"cmd.schedule.get_balancing_logs", fmt::format(R"({{"from":{}}})", at12), ""},
           Case{"cmd.schedule.get_scaling_logs",
                fmt::format(R"({{"from":{},"to":{}}})", at13, at12),
                "schedule: provided request is invalid: request: 'from' timestamp is after 'to' "
                "timestamp"},
           Case{"cmd.schedule.get_balancing_logs", fmt::format(R"({{"to":{}}})", at12),
                "schedule: provided request is invalid: request: missing 'from' timestamp"},
           Case{"cmd.schedule.get_schedule", "{}",
                "schedule: provided request is invalid: request: missing 'from' timestamp"},
       }) {
    SCOPED_TRACE(c.type + " " + c.val);
    auto reply = Ask(c.type, "object", c.val);
    EXPECT_EQ(Failure(reply), c.failure);
    // The reply has to be null and not an empty array. Only the log commands are in the cases
    // without a failure.
    if (c.failure.empty()) {
      EXPECT_TRUE(reply["val"].is_null()) << reply.dump();
    }
  }
  // The text cannot be read as a time, so the request fails in decoding, before the rules for
  // ranges are looked at. The rest of the message is the decoder's own and is left out of the
  // comparison.
  EXPECT_THAT(Failure(Ask("cmd.schedule.get_schedule", "object", R"({"from":"yesterday"})")),
              ::testing::StartsWith("schedule: provided request has an incorrect format: "));
}

TEST_F(ScheduleRoutes, AddOverrideChecksTheDeviceFirstThenTheRequestThenOverlaps) {
  struct Case {
    std::string name, val, failure;
  };
  const std::string invalid = "schedule: provided override span request is invalid: ";
  // The caller's own texts in place of the plain source.
  auto texts = [&](const std::string& members) {
    // The 14 characters replaced are exactly "source":"app" with its quotes and colon: 8 + 1 + 5.
    // The same count is used for the accepted request further down.
    std::string val = Override(7, At(13), At(14));
    return val.replace(val.find(R"("source":"app")"), 14, members);
  };
  // 4 x 1048576 - 4096 = 4190208 bytes, the number the expected error names. The 4096 bytes leave
  // room for the rest of the message, so the refusal comes from the request's own check.
  const std::string big((4u << 20) - 4096, 'x');  // within what a message may be
  // The first case is wrong in three ways, with device 8, a guard's tier and a start after its
  // end, and must still be answered for the device. The cases after it use device 7 and break one
  // rule each. The limits are tested one step beyond: 24 h and 1 s, and 257 bytes. The control
  // characters are written as JSON escapes, so they exist only once the request has been decoded.
  for (const auto& c : {
           Case{"not controlled, even when otherwise invalid",
                Override(8, At(13), At(12), "guardianship"),
                "schedule: provided device ID 8 is not a controlled device"},
           Case{"a guard's tier", Override(7, At(13), At(14), "guardianship"),
                invalid + "scheduler: invalid tier guardianship, allowed values are: override, "
                          "forced_override"},
           Case{"longer than 24 h", Override(7, At(12), At(12).Add(24h + 1s)),
                invalid + "scheduler: duration of the override cannot be longer than 24 hours"},
           Case{"from after to", Override(7, At(14), At(13)),
                invalid + "scheduler: from must be before to"},
           Case{"no such span type", Override(7, At(13), At(14), "override", "keep_warm"),
                invalid + "scheduler: invalid span type keep_warm, allowed values are: "
                          "keep_scaled_up, keep_scaled_down, skip_control"},
           Case{"not an object", R"("tomorrow")",
                "schedule: provided override span request has an incorrect format: "},
           Case{"a context of nearly 4 MiB", texts(R"("source":"app","context":")" + big + "\""),
                invalid + "config: context must be at most 256 bytes long, got 4190208 bytes"},
           Case{"a source of 257 bytes", texts(R"("source":")" + std::string(257, 's') + "\""),
                invalid + "config: source must be at most 256 bytes long, got 257 bytes"},
           Case{"an escape sequence in the context",
                texts(R"("source":"app","context":"low\u001b[2J")"),
                invalid + "config: context must not contain a control character"},
           Case{"a line break in the source", texts(R"("source":"app\r\nX")"),
                invalid + "config: source must not contain a control character"},
           Case{"a NUL in the source", texts(R"("source":"a\u0000p")"),
                invalid + "config: source must not contain a control character"},
           Case{"a bell in the context", texts(R"("source":"app","context":"\u0007")"),
                invalid + "config: context must not contain a control character"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Failure(Ask("cmd.schedule.add_schedule_override", "object", c.val)),
                ::testing::StartsWith(c.failure));
  }
  // Every request above was refused, so no span may have been left in the scheduler.
  EXPECT_TRUE(scheduler_->ActiveSchedule().empty());

  // Texts up to the bound go through as given.
  std::string whole = Override(7, At(12), At(12).Add(24h), "forced_override");
  whole.replace(whole.find(R"("source":"app")"), 14,
                R"("source":"app","context":")" + std::string(256, 'c') + "\"");
  auto added = Ask("cmd.schedule.add_schedule_override", "object", whole);
  ASSERT_EQ(added["type"], "evt.schedule.schedule_override_report") << added.dump();
  EXPECT_EQ(added["val"]["context"], std::string(256, 'c'));
  EXPECT_EQ(added["val"]["status"], "pending");
  EXPECT_EQ(added["val"]["tier"], "forced_override");
  // The caller needs this id to remove the override later, so it must be the id of the span
  // actually held.
  const std::string id = added["val"]["span_id"];
  EXPECT_FALSE(id.empty());
  auto held = scheduler_->ActiveSchedule();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].SpanID, id);

  // 13:00 to 14:00 lies inside the 24 h span already held for device 7 in the same tier. The
  // request itself is valid, so the error comes from the scheduler, and the held span stays the
  // only one.
  EXPECT_THAT(Failure(Ask("cmd.schedule.add_schedule_override", "object",
                          Override(7, At(13), At(14), "forced_override"))),
              ::testing::StartsWith("schedule: failed to add the override span: "));
  EXPECT_EQ(scheduler_->ActiveSchedule().size(), 1u);
}

TEST_F(ScheduleRoutes, RemoveOverrideExpiresAndCutsOnlyTheUsersSpans) {
  // A guard's span for device 9, beside which the user's override for device 7 is added. Only the
  // second may be removed by command.
  Spans guard{
      NewSpan(9, At(11), At(14), TierGuardianship, "", SpanTypeKeepScaledDown, "max_guard", true)};
  ASSERT_TRUE(scheduler_->EnsureScheduleSpans(TierGuardianship, "max_guard", guard, false));
  // Read while the guard's span is the only one held, so index 0 is sure to be it.
  const std::string guardID = scheduler_->ActiveSchedule().at(0).SpanID;
  auto added = Ask("cmd.schedule.add_schedule_override", "object", Override(7, At(11), At(15)));
  const std::string id = added["val"]["span_id"];
  // Inside both spans, so that removing the override has to cut its end and not merely drop a span
  // that has not begun.
  clock_->Set(At(12, 30));

  // The three refusals stand for three steps: the span exists but has a guard's tier, no span has
  // the id, and the value is not a string at all.
  EXPECT_EQ(Failure(Ask("cmd.schedule.remove_schedule_override", "string", "\"" + guardID + "\"")),
            "schedule: provided schedule span ID " + guardID + " is not an override");
  EXPECT_EQ(Failure(Ask("cmd.schedule.remove_schedule_override", "string", R"("nope")")),
            "schedule: provided schedule span ID nope does not exist");
  EXPECT_THAT(
      Failure(Ask("cmd.schedule.remove_schedule_override", "int", "5")),
      ::testing::StartsWith("schedule: provided schedule span ID has an incorrect format: "));

  auto removed = Ask("cmd.schedule.remove_schedule_override", "string", "\"" + id + "\"");
  ASSERT_EQ(removed["type"], "evt.schedule.schedule_override_report") << removed.dump();
  EXPECT_EQ(removed["val"]["span_id"], id);
  EXPECT_EQ(removed["val"]["status"], "expired");
  // The end moved from 15:00 to the moment of the command, and the reply shows the span after the
  // change.
  EXPECT_EQ(removed["val"]["to"], At(12, 30).FormatRFC3339Nano());

  auto held = scheduler_->ActiveSchedule();
  // The guard's span keeps its end at 14:00 and is not expired, after both the refused command on
  // its own id and the removal of the other span.
  auto guardNow = held.Find({FilterSpanByIDs({guardID})});
  ASSERT_TRUE(guardNow);
  EXPECT_EQ(guardNow->To, At(14));
  EXPECT_NE(guardNow->Status, SpanStatusExpired);

  // Again later: the end moves to the new now.
  clock_->Set(At(12, 45));
  // An expired override can still be found by its id, so the second command succeeds instead of
  // answering that the span does not exist.
  auto again = Ask("cmd.schedule.remove_schedule_override", "string", "\"" + id + "\"");
  EXPECT_EQ(again["val"]["to"], At(12, 45).FormatRFC3339Nano());
}

TEST_F(ScheduleRoutes, AThousandOverridesAreHeldAtMost) {
  // The spans follow one another hour by hour, with the devices taking turns and every third span
  // in the forced tier. None overlaps another, so each add can fail only for the number held.
  for (int i = 0; i < 1000; ++i) {
    Span span = NewSpan(
        i % 2 ? 7 : 9, At(12).Add(std::chrono::hours(i)), At(12).Add(std::chrono::hours(i + 1)),
        i % 3 ? TierOverride : TierForcedOverride, "", SpanTypeKeepScaledDown, "app", false);
    ASSERT_TRUE(scheduler_->AddScheduleSpan(span)) << i;
  }
  // Starts 2000 h after 12:00, while the last held span ends after 1000 h. With no overlap
  // possible, the refusal is due to the limit alone, and it counts both user tiers together.
  EXPECT_EQ(Failure(Ask("cmd.schedule.add_schedule_override", "object",
                        Override(7, At(12).Add(2000h), At(12).Add(2001h)))),
            "schedule: failed to add the override span: scheduler: cannot hold more than 1000 "
            "overrides");
  EXPECT_EQ(scheduler_->ActiveSchedule().size(), 1000u);
  // The guards' spans are not the user's to bound.
  Span guard =
      NewSpan(9, At(12), At(13), TierGuardianship, "", SpanTypeKeepScaledDown, "max_guard", true);
  // Accepted although 1000 overrides are held and one of them covers the same hour on device 9:
  // neither the limit nor that override stands in the way of a guard's span.
  EXPECT_TRUE(scheduler_->AddScheduleSpan(guard));
}

TEST_F(ScheduleRoutes, ARangeFromAfterYear9999ListsNothingAndOneUpToThereListsAll) {
  Span span = NewSpan(7, At(11), At(13), TierOverride, "", SpanTypeKeepScaledDown, "app", false);
  ASSERT_TRUE(scheduler_->AddScheduleSpan(span));
  ASSERT_TRUE(
      logger_->LogScaling(NewScalingLog(OperationTypeScalingDown, span, 100, 2000, clock_->Now()),
                          OperationResultSuccess));
  // 10000-01-01T00:30:00Z: the text of a time in year 10000 sorts before every other.
  const std::string beyond = R"("9999-12-31T23:30:00-01:00")";
  struct Case {
    std::string type, val;
    std::size_t listed;
  };
  // A start beyond year 9999 lists nothing, even with an equal end, which passes the range check.
  // An end beyond it acts like an open end, so the one span and the one log from 11:00 on are both
  // listed. Comparing the key texts instead would put "10000" before "2..." and turn both results
  // round.
  for (const auto& c : {
           Case{"cmd.schedule.get_schedule", fmt::format(R"({{"from":{}}})", beyond), 0},
           Case{"cmd.schedule.get_scaling_logs", fmt::format(R"({{"from":{}}})", beyond), 0},
           Case{"cmd.schedule.get_scaling_logs",
                fmt::format(R"({{"from":{},"to":{}}})", beyond, beyond), 0},
           Case{"cmd.schedule.get_schedule",
                fmt::format(R"({{"from":{},"to":{}}})", T(At(11)), beyond), 1},
           Case{"cmd.schedule.get_scaling_logs",
                fmt::format(R"({{"from":{},"to":{}}})", T(At(11)), beyond), 1},
       }) {
    SCOPED_TRACE(c.type + " " + c.val);
    auto reply = Ask(c.type, "object", c.val);
    // Checked first, because the count below would take an error report for an empty list.
    EXPECT_EQ(Failure(reply), "");
    // An empty log list arrives as null and counts as 0, the same as an empty array.
    EXPECT_EQ(reply["val"].is_array() ? reply["val"].size() : 0u, c.listed) << reply.dump();
  }
}

}  // namespace
}  // namespace loadwarden::schedule
