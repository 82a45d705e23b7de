/*
 * Checks the routes, the reporting task and the change handler at two levels. The first tests skip
 * the router: they build a message, look up which routes accept it, run that route's handler
 * directly and compare the answer with what the fake manager and the fake settings recorded. The
 * task and the handler are driven by hand in the same way. The last tests put the real manager,
 * database, router and transport on a real broker, where a test client plays the cloud and a fake
 * wall clock fixes the time. There the order matters: a refresh has to be waiting, and its request
 * received, before the cloud's answer is published.
 */
#include "internal/energyprice/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "base/time.h"
#include "brackenfold/config/handlers.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/router/router.h"
#include "internal/energyprice/testing/fake_config_service.h"
#include "internal/energyprice/testing/fake_manager.h"
#include "trelkit/address.h"
#include "trelkit/compressor.h"
#include "trelkit/message.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace loadwarden::energyprice {
namespace {

namespace price = ampwise::price;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeManager;
using ::testing::IsEmpty;

// The topic on which the command routes are exercised. The cloud's schedule report is the
// exception and is built on one of the cloud's own topics.
constexpr const char* kOwnCommandTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";

// Builds a message as a handler would see it, with both the parsed address and the payload filled
// in. `value` is parsed as JSON and placed in the envelope, so a string needs its own quotes, as
// in R"("SE3")", and malformed text throws. The fixed uid "req-1" is what an answer must carry
// back as its correlation id.
trelkit::Message Received(const std::string& topic, const std::string& type,
                          const std::string& valueType, const std::string& value,
                          const std::string& service = "energy_price") {
  trelkit::Message m;
  m.Topic = topic;
  m.Addr = std::make_shared<trelkit::Address>(trelkit::NewAddressFromString(topic).value());
  m.Payload = trelkit::NewMessageFromBytes(nlohmann::json{{"type", type},
                                                          {"serv", service},
                                                          {"val_t", valueType},
                                                          {"val", nlohmann::json::parse(value)},
                                                          {"ver", "1"},
                                                          {"uid", "req-1"}}
                                               .dump())
                  .value();
  return m;
}

// The defaults give a command without a value, which is all the get commands need.
trelkit::Message Command(const std::string& type, const std::string& valueType = "null",
                         const std::string& value = "null") {
  return Received(kOwnCommandTopic, type, valueType, value);
}

// Calls the routes without a router, so matching and handling run on the test's own thread and
// their effects can be checked right after the call. The fakes are shared with the routes through
// the same pointers: what a test sets on `manager_` or `cfg_` is what the handlers see.
class Routes : public ::testing::Test {
 protected:
  // The positions of the routes that accept `m`.
  std::vector<std::size_t> Accepting(const trelkit::Message& m) const {
    // Goes through the whole list instead of stopping at the first match, so that two routes
    // claiming the same message show up as two positions.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < routes_.size(); ++i)
      if (routes_[i].Accepts(m)) out.push_back(i);
    return out;
  }

  // The one route that accepts `m` runs; its answer's envelope (null for none).
  std::shared_ptr<const trelkit::TrelMessage> Answer(const trelkit::Message& m) {
    // A null result has two causes: no single route accepted the message, or the route's handler
    // stayed silent. The check on the count reports the first as a failure of its own, so a test
    // that expects silence cannot pass because nothing matched. It is an EXPECT with an explicit
    // return because ASSERT needs a function that returns void.
    auto accepting = Accepting(m);
    EXPECT_EQ(accepting.size(), 1u) << m.Payload->Type;
    if (accepting.size() != 1) return nullptr;
    auto out = routes_[accepting[0]].handler->Handle(m);
    return out ? out->Payload : nullptr;
  }

  // The text of an error report, or "" for any other answer.
  static std::string ErrorText(const std::shared_ptr<const trelkit::TrelMessage>& answer) {
    // An empty text means "not an error report", which covers a missing answer too. A test that
    // needs a real answer has to check for it separately.
    if (!answer || answer->Type != "evt.error.report") return "";
    return answer->Properties.GetStringValue("msg").value_or("");
  }

  // For answers with an object value only: std::get throws for any other kind of value, and a null
  // `answer` must not be passed in.
  static nlohmann::json Value(const std::shared_ptr<const trelkit::TrelMessage>& answer) {
    auto json = std::get<trelkit::ObjectValue>(answer->Value).json;
    return nlohmann::json::parse(json.value());
  }

  // Empties the channel, so each call returns just the changes announced since the last one. It
  // does not wait: an event must already be in the channel when the handler returns.
  std::vector<brackenfold::event::Event> Changes() {
    std::vector<brackenfold::event::Event> out;
    while (auto e = changes_->TryPop()) out.push_back(*e);
    return out;
  }

  // The order of these members matters, since they are initialised from top to bottom: the channel
  // needs `bus_`, and `routes_` needs the settings, the manager and the bus.
  std::shared_ptr<testing::FakeConfigService> cfg_ = std::make_shared<testing::FakeConfigService>();
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  std::shared_ptr<brackenfold::event::Manager> bus_ =
      brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10);
  // Subscribed before any route can run, so no change is missed. The buffer of 10 holds the four
  // events that one configure command publishes.
  brackenfold::event::Channel changes_ =
      bus_->Subscribe("test", 10, {brackenfold::event::WaitForDomain("config")});
  // Declared last because its initialiser uses `cfg_`, `manager_` and `bus_`.
  std::vector<brackenfold::router::Routing> routes_ = Route(cfg_, manager_, bus_);
};

// Only matching is tested here and no handler runs, which is why a null value will do even for the
// set commands.
TEST_F(Routes, TheTwentyFourRoutesInOrderEachForItsOwnTypeOfTheServiceOnly) {
  std::vector<std::string> types = {
      "cmd.energy_price.get_report",
      "cmd.energy_price.get_schedule_report",
      "evt.energy_price.schedule_report",
      "cmd.energy_price.get_aggregated_schedule_report",
      "cmd.config.get_report",
  };
  // Each setting adds its get and then its set, after the five routes above: "delivery_area" takes
  // positions 5 and 6, "vat_rate" 7 and 8, and so on up to 22. The configure command follows at
  // 23, which makes 5 + 9 * 2 + 1 = 24.
  for (const char* setting :
       {"delivery_area", "vat_rate", "energy_operator", "manual_tariff", "reporting_enabled",
        "reporting_interval", "refresh_timeout", "refresh_backoff", "schedule_retention"}) {
    types.push_back(std::string("cmd.config.get_") + setting);
    types.push_back(std::string("cmd.config.set_") + setting);
  }
  types.push_back("cmd.config.configure_energy_price");
  ASSERT_EQ(routes_.size(), 24u);
  ASSERT_EQ(types.size(), 24u);

  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    // The cloud's report is taken from the cloud's topic only.
    const std::string topic =
        i == 2 ? std::string(kCloudReportTopic) : std::string(kOwnCommandTopic);
    // Exactly one route may accept the message, and it must stand at the same position as its type
    // in the list. The same message for another service must find none; this matters most for the
    // "cmd.config." types, whose names do not contain the service.
    EXPECT_THAT(Accepting(Received(topic, types[i], "null", "null")), ElementsAre(i));
    EXPECT_THAT(Accepting(Received(topic, types[i], "null", "null", "price_guard")), IsEmpty());
  }
}

TEST_F(Routes, ThePriceReportOrTheManagersFailure) {
  manager_->SetPriceReport(price::Report{.Price = 120, .Scale = 100, .Classification = "low"});
  auto answer = Answer(Command("cmd.energy_price.get_report"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, "evt.energy_price.report");
  EXPECT_EQ(answer->Service, "energy_price");
  EXPECT_EQ(answer->ValueType, "object");
  // The uid that Received put into the command comes back here, which lets the sender pair the
  // answer with its request.
  EXPECT_EQ(answer->CorrelationID, "req-1");
  EXPECT_EQ(Value(answer)["price"], 120);
  EXPECT_EQ(Value(answer)["classification"], "low");

  // The error text is the route's own prefix followed by the manager's text, unchanged.
  manager_->SetPriceReport(base::Fail("price manager: delivery area is not configured"));
  EXPECT_EQ(ErrorText(Answer(Command("cmd.energy_price.get_report"))),
            "energy_price: failed to retrieve price report: price manager: delivery area is not "
            "configured");
}

TEST_F(Routes, TheScheduleReportIsEmptyWithoutAValidOneAndNeverAnError) {
  // The fake manager has not been given a schedule yet. The route still answers with its normal
  // report type, where the missing zone is written as an empty text and the missing time as the
  // zero time of year 1.
  auto answer = Answer(Command("cmd.energy_price.get_schedule_report"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, "evt.energy_price.schedule_report");
  auto empty = Value(answer);
  EXPECT_EQ(empty["timezone"], "");
  EXPECT_EQ(empty["next_update"], "0001-01-01T00:00:00Z");

  auto report = std::make_shared<price::ScheduleReport>();
  report->DeliveryArea = "NO1";
  report->Timezone = base::Zone::UTC();
  report->Scale = 100;
  manager_->SetScheduleReport(std::shared_ptr<const price::ScheduleReport>(report));
  auto stored = Value(Answer(Command("cmd.energy_price.get_schedule_report")));
  EXPECT_EQ(stored["timezone"], "UTC");
  EXPECT_EQ(stored["delivery_area"], "NO1");
  EXPECT_EQ(stored["scale"], 100);
}

TEST_F(Routes, TheCloudsReportReachesTheManagerFromTheCloudsTwoTopicsOnly) {
  const std::string report =
      R"({"timezone":"Europe/Oslo","next_update":"2024-03-05T13:00:00+01:00",)"
      R"("prices":[],"delivery_area":"NO1","currency":"NOK","scale":100})";
  struct Case {
    std::string topic;
    bool taken;
  };
  // The message is the same in all four rows, so the topic alone decides whether it is taken. The
  // last row is the topic on which requests go out to the cloud, which must not be read as a
  // source of reports either.
  for (const auto& [topic, taken] : {Case{std::string(kCloudReportTopic), true},
                                     Case{std::string(kCloudReportTopicCompressed), true},
                                     // The service's own reports come back on its own topic.
                                     Case{"pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1", false},
                                     Case{std::string(kCloudRequestTopic), false}}) {
    SCOPED_TRACE(topic);
    auto m = Received(topic, "evt.energy_price.schedule_report", "object", report);
    EXPECT_EQ(Accepting(m).size(), taken ? 1u : 0u);
  }
  // The loop above only asked which routes accept the message; this call is the one that runs the
  // handler, hence exactly one update below. The body is plain although the topic is the
  // compressed one, because a handler gets the message after the transport has inflated it.
  EXPECT_FALSE(Answer(Received(std::string(kCloudReportTopicCompressed),
                               "evt.energy_price.schedule_report", "object", report)));
  auto updates = manager_->Calls().updates;
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].DeliveryArea, "NO1");
  EXPECT_EQ(updates[0].Currency, "NOK");
  ASSERT_TRUE(updates[0].Timezone);
}

// This route never sends an error report, so a failure can be seen only in the log. The sink
// therefore has to exist before the first message is handled.
TEST_F(Routes, TheCloudRoutesFailuresAreOnlyLogged) {
  base::log::CapturingSink logs;
  // A zone the time-zone database does not hold fails the read; nothing reaches the manager.
  auto unknownZone = Received(std::string(kCloudReportTopic), "evt.energy_price.schedule_report",
                              "object", R"({"timezone":"Mars/Olympus","delivery_area":"NO1"})");
  // No answer and no update: the report is refused while it is being read, before the manager is
  // involved.
  EXPECT_FALSE(Answer(unknownZone));
  EXPECT_THAT(manager_->Calls().updates, IsEmpty());

  manager_->SetUpdateResult(
      base::Fail("price manager: received an outdated price schedule report"));
  auto outdated = Received(std::string(kCloudReportTopic), "evt.energy_price.schedule_report",
                           "object", R"({"timezone":"UTC","delivery_area":"SE3"})");
  EXPECT_FALSE(Answer(outdated));
  // The refused report is counted because it did reach the manager. A count of one also confirms
  // that the report with the unknown zone never got there.
  EXPECT_EQ(manager_->Calls().updates.size(), 1u);

  std::vector<std::string> errors;
  // Picks the error text out of the handler failures and passes over any other log entry.
  for (const auto& e : logs.Entries()) {
    if (e.message != "handler failed to process incoming message") continue;
    for (const auto& f : e.fields)
      if (f.key == "error") errors.push_back(f.value);
  }
  ASSERT_EQ(errors.size(), 2u);
  // Only the start is compared, since the text after it comes from the attempt to load the zone.
  // The second error is built entirely from known texts and is compared in full.
  EXPECT_THAT(errors[0], ::testing::StartsWith("energy_price: provided price schedule has an "
                                               "incorrect format: schedule: cannot load timezone"));
  EXPECT_EQ(errors[1],
            "energy_price: failed to update price schedule: price manager: received an outdated "
            "price schedule report");
}

TEST_F(Routes, TheAggregatedScheduleOverARangeOfDays) {
  const std::string type = "cmd.energy_price.get_aggregated_schedule_report";
  struct Case {
    std::string value;
    std::string error;  // empty: the manager is asked
  };
  // 'from' is required and 'to' may be left out. A range whose ends are equal is valid, so only a
  // 'from' later than 'to' is refused. The row with a number for 'from' fails earlier, while the
  // value is read, and so has the "incorrect format" text instead of the "invalid" one.
  for (const auto& [value, error] : {
           Case{R"({"to":"2024-03-06T00:00:00Z"})",
                "energy_price: provided request is invalid: request: missing 'from' timestamp"},
           Case{R"({"from":"2024-03-07T00:00:00Z","to":"2024-03-06T00:00:00Z"})",
                "energy_price: provided request is invalid: request: 'from' timestamp is after "
                "'to' timestamp"},
           Case{R"({"from":12})", "energy_price: provided request has an incorrect format: "},
           Case{R"({"from":"2024-03-06T10:00:00Z","to":"2024-03-06T10:00:00Z"})", ""},
           Case{R"({"from":"2024-03-06T10:00:00Z"})", ""},
       }) {
    SCOPED_TRACE(value);
    auto text = ErrorText(Answer(Command(type, "object", value)));
    if (error.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_THAT(text, ::testing::StartsWith(error));
    }
  }
  // Five requests were sent, but just the two valid ones may reach the manager; the other three
  // are refused by the route itself. The entries are in the order of the rows.
  auto asked = manager_->Calls().aggregated;
  ASSERT_EQ(asked.size(), 2u);
  const auto ten = base::Time::Date(2024, 3, 6, 10, 0, 0, 0, base::Zone::UTC());
  EXPECT_EQ(asked[0].first, ten);
  EXPECT_EQ(asked[0].second, ten);
  EXPECT_EQ(asked[1].first, ten);
  // A left out 'to' is handed on as the zero time, and the route does not fill in an end of its
  // own.
  EXPECT_TRUE(asked[1].second.IsZero());  // through tomorrow

  // No piece in the range: a null value.
  auto none = Answer(Command(type, "object", R"({"from":"2024-03-06T10:00:00Z"})"));
  // The fake has no pieces to give yet. That is a normal answer with the usual report type, not an
  // error.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Type, "evt.energy_price.aggregated_schedule_report");
  EXPECT_TRUE(Value(none).is_null());

  price::Schedule pieces;
  pieces.DeliveryArea = "NO1";
  pieces.Timezone = base::Zone::UTC();
  manager_->SetAggregated(std::optional<price::Schedule>(pieces));
  EXPECT_EQ(
      Value(Answer(Command(type, "object", R"({"from":"2024-03-06T10:00:00Z"})")))["delivery_area"],
      "NO1");

  manager_->SetAggregated(base::Fail("price manager: delivery area is not configured"));
  EXPECT_EQ(ErrorText(Answer(Command(type, "object", R"({"from":"2024-03-06T10:00:00Z"})"))),
            "energy_price: failed to retrieve aggregated schedule report: price manager: delivery "
            "area is not configured");
}

// The rows run in order against one fake configuration, so every accepted value stays in place for
// the rows after it. The reads at the end depend on that.
TEST_F(Routes, TheSettingsWithTheirChecksAndChangeEvents) {
  struct Case {
    std::string setting;
    std::string valueType;
    std::string value;  // JSON
    std::string error;  // empty: accepted
    bool announced;
  };
  const std::string invalid = "config: failed to validate setting: ";
  // The VAT rate is tried just outside and exactly at its upper bound: 100.5 is refused and 100
  // accepted. An empty delivery area and a null tariff are accepted, because that is how those
  // settings are cleared. The five settings after the tariff are not price settings and must
  // change without an announcement.
  for (const auto& c : {
           Case{"delivery_area", "string", R"("ABCDE")",
                invalid + "validator: delivery area is too long", false},
           Case{"delivery_area", "string", R"("SE3")", "", true},
           Case{"delivery_area", "string", R"("")", "", true},
           Case{"vat_rate", "float", "100.5",
                invalid +
                    "validator: vat rate must be between 0 and 100 including, 100.50 was given",
                false},
           Case{
               "vat_rate", "float", "-1",
               invalid + "validator: vat rate must be between 0 and 100 including, -1.00 was given",
               false},
           Case{"vat_rate", "float", "100", "", true},
           Case{"energy_operator", "string", R"("Elvia")", "", true},
           Case{"manual_tariff", "object",
                R"({"valid_from":"2024-01-01T00:00:00Z","valid_to":null,"rules":[]})", "", true},
           Case{"manual_tariff", "object", "null", "", true},
           Case{"reporting_enabled", "bool", "false", "", false},
           Case{"reporting_interval", "string", R"("1m")", "", false},
           Case{"refresh_timeout", "string", R"("0s")", "", false},
           Case{"refresh_backoff", "string", R"("ten")",
                "config: failed to parse duration: ", false},
           Case{"schedule_retention", "string", R"("48h")", "", false},
       }) {
    SCOPED_TRACE(c.setting + " " + c.value);
    // Counted anew for each row, because the accepted rows before it have already added to the
    // total.
    const auto sets = cfg_->Sets().size();
    auto answer = Answer(Command("cmd.config.set_" + c.setting, c.valueType, c.value));
    ASSERT_TRUE(answer);
    if (c.error.empty()) {
      EXPECT_EQ(answer->Type, "evt.config." + c.setting + "_report");
      EXPECT_EQ(answer->ValueType, c.valueType);
    } else {
      EXPECT_THAT(ErrorText(answer), ::testing::StartsWith(c.error));
      EXPECT_EQ(cfg_->Sets().size(), sets);  // nothing stored
    }
    // Read in every row, accepted or not, which also leaves the channel empty for the next one. A
    // refused value must not be announced, since the announcement would start a refresh for a
    // change that never happened.
    auto changes = Changes();
    if (c.announced) {
      ASSERT_EQ(changes.size(), 1u);
      EXPECT_EQ(*changes[0].PayloadAs<brackenfold::config::configurationChange>(),
                (brackenfold::config::configurationChange{"energy_price", c.setting}));
    } else {
      EXPECT_THAT(changes, IsEmpty());
    }
  }
  // "reporting_enabled" stores nothing and always reads true.
  auto enabled = Answer(Command("cmd.config.get_reporting_enabled"));
  // The loop above has set this to false, and the command was accepted, yet the value still reads
  // true.
  EXPECT_EQ(enabled->GetBoolValue(), true);

  // Durations read back in their canonical text.
  struct Read {
    std::string setting;
    std::string text;
  };
  // These are the values the loop left behind. "1m" comes back as "1m0s" and "48h" as "48h0m0s".
  // "ten" was refused, so the back-off still has the fake's starting value of 45 minutes.
  for (const auto& [setting, text] :
       {Read{"reporting_interval", "1m0s"}, Read{"refresh_timeout", "0s"},
        Read{"refresh_backoff", "45m0s"}, Read{"schedule_retention", "48h0m0s"}}) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(Answer(Command("cmd.config.get_" + setting))->GetStringValue(), text);
  }
  // The last accepted value of each setting: 100.5 and -1 were refused before 100 was stored, the
  // empty area came after "SE3", and the null tariff came after the one with an empty rule list.
  EXPECT_EQ(Answer(Command("cmd.config.get_vat_rate"))->GetFloatValue(), 100.0);
  EXPECT_EQ(Answer(Command("cmd.config.get_delivery_area"))->GetStringValue(), "");
  EXPECT_TRUE(Value(Answer(Command("cmd.config.get_manual_tariff"))).is_null());
}

// The command saves all four settings in one step and only then announces them, so whoever reacts
// to the first event already finds the other three new values in place.
TEST_F(Routes, ConfigureSavesOnceThenAnnouncesAndLogsTheFourSettingsInOrder) {
  base::log::CapturingSink logs;
  const std::string type = "cmd.config.configure_energy_price";
  const std::string tariff =
      R"({"valid_from":"2024-01-01T00:00:00Z","valid_to":null,"rules":[{"hour_from":6,)"
      R"("hour_to":22,"days":[1,2,3,4,5],"months":[1,2,3],"holidays_mode":1,"price":45,)"
      R"("scale":100}]})";
  auto answer = Answer(Command(type, "object",
                               R"({"delivery_area":"SE3","vat_rate":25,"energy_operator":"",)"
                               R"("manual_tariff":)" +
                                   tariff + "}"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, "evt.config.report");
  // One joint save and no single sets. Saving the settings one by one could leave half a
  // configuration behind if a later one failed.
  EXPECT_EQ(cfg_->Extra().configures, 1);
  EXPECT_THAT(cfg_->Sets(), IsEmpty());
  auto section = Value(answer);
  EXPECT_EQ(section["delivery_area"], "SE3");
  EXPECT_EQ(section["manual_tariff"]["rules"][0]["price"], 45);

  std::vector<std::string> announced;
  // The four events must come in the order of kPriceSettings. The empty energy operator is
  // announced like the others.
  for (const auto& e : Changes())
    announced.push_back(e.PayloadAs<brackenfold::config::configurationChange>()->Setting);
  EXPECT_THAT(announced, ElementsAreArray(kPriceSettings));

  using Line = std::pair<std::string, std::string>;  // setting, value
  std::vector<Line> lines;
  for (const auto& e : logs.Entries()) {
    if (e.message != "configuration setting has been changed") continue;
    EXPECT_EQ(e.level, base::log::Level::kInfo);
    // The fields are read by position: the service, the setting and the new value.
    ASSERT_EQ(e.fields.size(), 3u);
    EXPECT_EQ(e.fields[0].value, "energy_price");
    lines.emplace_back(e.fields[1].value, e.fields[2].value);
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], Line("delivery_area", "SE3"));
  // The rate is logged in its shortest form, "25", while the validator's messages use two
  // decimals, as in "150.00".
  EXPECT_EQ(lines[1], Line("vat_rate", "25"));
  EXPECT_EQ(lines[2], Line("energy_operator", ""));
  EXPECT_EQ(lines[3].first, "manual_tariff");
  // Compared as parsed JSON, so the order of the members in the logged text does not matter. The
  // one expected difference from the request is the open end.
  nlohmann::json logged = nlohmann::json::parse(tariff);
  logged["valid_to"] = "0001-01-01T00:00:00Z";  // an open end is written as the zero time
  EXPECT_EQ(nlohmann::json::parse(lines[3].second), logged);
}

// Whatever the reason for the refusal, the command must leave the settings, the events and the log
// as they were. The rows cover a bad value, a wrong type, a failed save and nulls at different
// depths.
TEST_F(Routes, ConfigureRefusedChangesAndAnnouncesNothing) {
  base::log::CapturingSink logs;
  const std::string type = "cmd.config.configure_energy_price";
  const std::string format =
      "energy_price: provided price configuration schedule has an incorrect format: ";
  // `value` holds the first two members as a complete object, and `rest` replaces its closing
  // brace. `rest` must therefore start with a comma and end with the brace.
  struct Case {
    std::string value;  // with the other two members added
    std::string error;
    bool failSave = false;
    std::string rest = R"(,"energy_operator":"","manual_tariff":null})";
  };
  const std::string area = R"({"delivery_area":"NO1","vat_rate":25})";
  // Builds a `rest` with the given tariff and an empty operator, for the rows whose fault lies
  // inside the tariff.
  auto withTariff = [](const std::string& tariff) {
    return R"(,"energy_operator":"","manual_tariff":)" + tariff + "}";
  };
  // A null is reported with its full path, such as "manual_tariff.rules[0].price", and the first
  // one found ends the check: the row with three nulls names just the delivery area. Member names
  // match in any case and are reported in lower case, so "DELIVERY_AREA" cannot slip past the
  // check. A null "manual_tariff" is allowed, as the default `rest` shows.
  for (const auto& c : {
           Case{R"({"delivery_area":"NO1","vat_rate":150})",
                "energy_price: invalid vat rate: validator: vat rate must be between 0 and 100 "
                "including, 150.00 was given"},
           Case{R"({"delivery_area":"NORTH","vat_rate":25})",
                "energy_price: invalid delivery area: validator: delivery area is too long"},
           Case{R"({"delivery_area":"NO1","vat_rate":"high"})",
                "energy_price: provided price configuration schedule has an incorrect format: "},
           Case{R"({"delivery_area":"NO2","vat_rate":25})",
                "energy_price: failed to configre energy price: config: disk full", true},
           // A null would store the setting's empty value: an empty area ends price reporting.
           Case{R"({"delivery_area":null,"vat_rate":25})",
                format + "json: member \"delivery_area\" is null"},
           Case{R"({"delivery_area":"NO1","vat_rate":null})",
                format + "json: member \"vat_rate\" is null"},
           Case{R"({"delivery_area":"NO1","vat_rate":25})",
                format + "json: member \"energy_operator\" is null", false,
                R"(,"energy_operator":null,"manual_tariff":null})"},
           Case{R"({"DELIVERY_AREA":null,"vat_rate":null})",
                format + "json: member \"delivery_area\" is null", false,
                R"(,"energy_operator":null,"manual_tariff":null})"},
           // So would a null inside the tariff: a tariff valid from the year 1 without rules.
           Case{area, format + "json: member \"manual_tariff.valid_from\" is null", false,
                withTariff(R"({"valid_from":null,"valid_to":null,"rules":null})")},
           Case{area, format + "json: member \"manual_tariff.rules\" is null", false,
                withTariff(R"({"valid_from":"2024-01-01T00:00:00Z","RULES":null})")},
           Case{area, format + "json: member \"manual_tariff.rules[0]\" is null", false,
                withTariff(R"({"valid_from":"2024-01-01T00:00:00Z","rules":[null]})")},
           Case{area, format + "json: member \"manual_tariff.rules[0].price\" is null", false,
                withTariff(R"({"valid_from":"2024-01-01T00:00:00Z",)"
                           R"("rules":[{"hour_from":6,"price":null}]})")},
       }) {
    SCOPED_TRACE(c.value + c.rest);
    // Set for every row and not just for the failing one, so that a failing save does not carry
    // over into the next row.
    cfg_->Update([&](auto& e) { e.failConfigure = c.failSave; });
    // Drops the closing brace and appends the rest: {"delivery_area":"NO1","vat_rate":150} becomes
    // {"delivery_area":"NO1","vat_rate":150,"energy_operator":"","manual_tariff":null}.
    const std::string value = c.value.substr(0, c.value.size() - 1) + c.rest;
    EXPECT_THAT(ErrorText(Answer(Command(type, "object", value))), ::testing::StartsWith(c.error));
  }
  EXPECT_EQ(cfg_->Extra().configures, 0);
  // Still the fake's starting area. "NO2" appears only in the row whose save fails, so finding it
  // here would mean that a failed save had changed the setting.
  EXPECT_EQ(cfg_->GetEnergyPriceDeliveryArea(), "NO1");
  EXPECT_THAT(Changes(), IsEmpty());
  EXPECT_EQ(logs.Count("configuration setting has been changed"), 0);
}

// "manual_tariff" may be null, so a request that leaves it out sets none.
TEST_F(Routes, ConfigureReadsALeftOutManualTariffAsNone) {
  // Compare the rows above, where a null in one of the other members refuses the whole command.
  auto answer = Answer(Command("cmd.config.configure_energy_price", "object",
                               R"({"delivery_area":"SE3","vat_rate":25,"energy_operator":"E"})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, "evt.config.report");
  EXPECT_EQ(cfg_->Extra().configures, 1);
  EXPECT_EQ(cfg_->GetEnergyPriceManualTariff(), std::nullopt);
  EXPECT_EQ(cfg_->GetEnergyPriceDeliveryArea(), "SE3");
}

// ---- The reporting task and the configuration handler ----

TEST(ReportingTask, SendsTheReportEveryIntervalWhileConfigured) {
  base::log::CapturingSink logs;
  auto cfg = std::make_shared<testing::FakeConfigService>();
  // Must be set before Task is called, because the interval is read there once.
  ASSERT_TRUE(cfg->Set(settings::kReportingInterval, 2min));
  auto manager = std::make_shared<FakeManager>();
  auto tasks = Task(cfg, manager);
  ASSERT_EQ(tasks.size(), 1u);
  const auto& t = tasks[0];
  EXPECT_EQ(t.duration, 2min);
  ASSERT_EQ(t.voters.size(), 1u);
  // The same voter gives both results, so it asks the manager on each call. An area set later
  // starts the reports without the task being built again.
  EXPECT_FALSE(t.voters[0]());
  manager->SetConfigured(true);
  EXPECT_TRUE(t.voters[0]());

  ASSERT_TRUE(t.handler);
  t.handler();
  EXPECT_EQ(manager->Calls().sendReport, 1);
  // A report that was sent leaves no trace in the log.
  EXPECT_TRUE(logs.Entries().empty());

  manager->SetSendReportResult(base::Fail("price manager: failed to publish price report: gone"));
  // The handler returns nothing, so a failed report can only be logged. It is called again on the
  // same task, as it would be after the next interval.
  t.handler();
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kError);
  EXPECT_EQ(entries[0].message, "energy_price: failed to send energy price report");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].value, "price manager: failed to publish price report: gone");
}

TEST(ReportingTask, ANegativeStoredIntervalRunsAtTheFallbackWithAWarning) {
  base::log::CapturingSink logs;
  auto cfg = std::make_shared<testing::FakeConfigService>();
  // The fake stores the negative value as it is, which is how such a value gets as far as Task.
  ASSERT_TRUE(cfg->Set(settings::kReportingInterval, -5s));
  auto tasks = Task(cfg, std::make_shared<FakeManager>());
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].duration, 30s);
  // No handler has run here, so the warning comes from Task itself, at the moment it falls back to
  // 30 s.
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kWarning);
  // Looked up by key, so the order of the fields is left open.
  std::map<std::string, std::string> fields;
  for (const auto& f : entries[0].fields) fields[f.key] = f.value;
  EXPECT_EQ(fields["service"], "energy_price");
  EXPECT_EQ(fields["setting"], "reporting_interval");
  EXPECT_EQ(fields["value"], "-5s");
}

TEST(ConfigurationHandler, RefreshesOnEachChangeOfAPriceSetting) {
  base::log::CapturingSink logs;
  auto manager = std::make_shared<FakeManager>();
  // The handler is used in its two parts: its filters decide whether an event is for it, and its
  // processor does the refresh. Nothing is subscribed to a bus.
  auto handler = NewConfigurationEventHandler(manager);
  EXPECT_EQ(handler.sub_id, "energy_price_configuration_change_handler");
  EXPECT_EQ(handler.buffer, 10u);

  namespace fwconfig = brackenfold::config;
  struct Case {
    std::string service;
    std::string setting;
    bool refreshes;
  };
  int refreshes = 0;
  // A setting of this service that does not affect prices is filtered out, and so is a price
  // setting's name under another service. The filters have to look at both the service and the
  // setting.
  for (const auto& [service, setting, accepted] : {
           Case{"energy_price", "delivery_area", true},
           Case{"energy_price", "vat_rate", true},
           Case{"energy_price", "energy_operator", true},
           Case{"energy_price", "manual_tariff", true},
           Case{"energy_price", "reporting_interval", false},
           Case{"energy_price", "refresh_timeout", false},
           Case{"price_guard", "delivery_area", false},
       }) {
    SCOPED_TRACE(service + " " + setting);
    auto e = fwconfig::NewConfigurationChangeEvent(service, setting);
    EXPECT_EQ(brackenfold::event::Accepts(handler.filters, e), accepted);
    if (!accepted) continue;
    handler.processor(e);
    // The processor refreshes before it returns, so the count has risen by exactly one. The
    // expected count is raised in the same step and is not touched for filtered events.
    EXPECT_EQ(manager->Calls().refresh, ++refreshes);
  }
  EXPECT_TRUE(logs.Entries().empty());

  // A failed refresh ends in the log, with the manager's text as the first field. The change
  // itself has already been stored and is not undone.
  manager->SetRefreshResult(base::Fail("price manager: schedule request message timed out"));
  handler.processor(fwconfig::NewConfigurationChangeEvent("energy_price", "vat_rate"));
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kError);
  EXPECT_EQ(entries[0].message, "energy_price: failed refresh during configuration_change");
  EXPECT_EQ(entries[0].fields[0].value, "price manager: schedule request message timed out");
}

// ---- Over the real broker, with the cloud's price service played by a test client ----

constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";
// 12:30 UTC is 13:30 in Oslo, which is one hour ahead in winter. The current price is therefore
// the one from 13:00 to 14:00, and the next update at 14:30+01:00 is exactly one hour away.
const base::Time kBrokerNow = base::Time::Date(2024, 3, 5, 12, 30, 0, 0, base::Zone::UTC());

// The cloud's answer: NO1 at 25 % VAT, 24 hourly prices over kBrokerNow's day in Oslo, due in an
// hour.
std::shared_ptr<trelkit::TrelMessage> CloudAnswer(const std::string& currency) {
  nlohmann::ordered_json prices = nlohmann::ordered_json::array();
  auto oslo = base::Zone::Load("Europe/Oslo").value();
  auto midnight = base::Time::Date(2024, 3, 5, 0, 0, 0, 0, oslo);
  // The spot price carries its hour, 100 + h, so a price that is read back tells which hour was
  // chosen: 113 is the one from 13:00. The clocks do not change on this day, so 24 steps of an
  // hour reach the next midnight exactly.
  for (int h = 0; h < 24; ++h) {
    prices.push_back({{"from", midnight.Add(std::chrono::hours(h)).FormatRFC3339()},
                      {"to", midnight.Add(std::chrono::hours(h + 1)).FormatRFC3339()},
                      {"value", 0},
                      {"spot_price", 100 + h},
                      {"operator_fee", 0},
                      {"vat", 0},
                      {"classification", ""}});
  }
  // The area, the VAT rate and the scale are the same as in the request that the manager sends
  // with the fake's settings. Only the currency varies, and the tests use it to tell one answer
  // from another.
  nlohmann::ordered_json report = {
      {"timezone", "Europe/Oslo"}, {"next_update", "2024-03-05T14:30:00+01:00"},
      {"prices", prices},          {"delivery_area", "NO1"},
      {"currency", currency},      {"scale", 100},
      {"energy_unit", "kWh"},      {"vat_rate", 25}};
  auto m = trelkit::NewMessage("evt.energy_price.schedule_report", "energy_price", "object",
                               trelkit::ObjectValue{report.dump()});
  m->Source = "cloud";
  return m;
}

class CloudPriceService : public ::testing::Test {
 protected:
  // Built in the order of use: the broker, the transport, the database, the manager, and then the
  // router with the routes that need the manager. The cloud's client subscribes before the test
  // body starts, so it cannot miss the first request.
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri(), "lw-price-test");
    ASSERT_TRUE(mqtt_->Start());
    // The application's own pattern first, then the cloud's two, as the service subscribes.
    for (const char* topic : {"pt:j1/+/rt:app/rn:loadwarden/ad:1", kCloudReportTopic.data(),
                              kCloudReportTopicCompressed.data()})
      ASSERT_TRUE(mqtt_->Subscribe(topic));
    auto db = brackenfold::database::NewDatabase(dir_.path(), *env_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    auto manager = NewManager(mqtt_, cfg_, db_, bus_, kReportTopic, *env_);
    ASSERT_TRUE(manager) << manager.error().Text();
    manager_ = *manager;
    router_ = brackenfold::router::NewRouter(base::testing::SystemEnvironment(), mqtt_,
                                             "main_router", Route(cfg_, manager_, bus_));
    // One worker: messages are handled in the order they arrive.
    router_->WithOptions({brackenfold::router::WithConcurrency(1)});
    ASSERT_TRUE(router_->Start());
    auto cloud = trelkit::testing::TestClient::Connect(broker_.Uri(), "cloud");
    ASSERT_TRUE(cloud);
    cloud_ = std::move(*cloud);
    ASSERT_TRUE(cloud_->Subscribe(std::string(kCloudRequestTopic)));
  }
  // Runs even when SetUp has failed half way, hence the checks for null. The router stops first,
  // so that no handler is still at work when the transport and the database go down.
  void TearDown() override {
    if (router_) (void)router_->Stop();
    if (mqtt_) mqtt_->Stop();
    if (db_) (void)db_->Stop();
  }

  // The next request the cloud receives, as its ordered JSON.
  nlohmann::ordered_json NextRequest() {
    // Gives a JSON null if nothing arrives within 30 s, which callers test with is_null(). The
    // JSON type is the ordered one, so a request can be compared as text with its members in the
    // order they were sent.
    auto m = cloud_->Next(30s);
    if (!m) return nullptr;
    EXPECT_EQ(m->topic, kCloudRequestTopic);
    return nlohmann::ordered_json::parse(m->payload);
  }

  // Refresh on a thread of its own, since it waits for the answer.
  std::future<base::Result<void>> RefreshAsync() {
    // The destructor of a future from std::async waits for its thread. A test that ends early
    // therefore still waits for the refresh to return, for up to the refresh time-out, before the
    // fixture is taken down.
    return std::async(std::launch::async, [this] { return manager_->Refresh(); });
  }

  // Declared before `env_`, which is built from it and must not outlive it.
  base::FakeClock clock_{kBrokerNow};
  // The prices' times and the store's expiries on the fake clock; its stop is never requested here.
  const std::unique_ptr<base::Environment> env_ = base::NewSystemEnvironmentWithWallClock(clock_);
  brackenfold::database::testing::TempDir dir_;
  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::shared_ptr<brackenfold::database::Database> db_;
  std::shared_ptr<testing::FakeConfigService> cfg_ = std::make_shared<testing::FakeConfigService>();
  // The bus runs on the system's environment and not on the fake clock.
  std::shared_ptr<brackenfold::event::Manager> bus_ =
      brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10);
  // Receives only the manager's refresh events, and is subscribed before the manager exists. The
  // number of events tells how many reports were really taken in.
  brackenfold::event::Channel refreshed_ =
      bus_->Subscribe("test_refresh", 10,
                      {brackenfold::event::WaitForDomain(std::string(kEventDomain)),
                       brackenfold::event::WaitForClass(std::string(kEventRefresh))});
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<brackenfold::router::Router> router_;
  std::unique_ptr<trelkit::testing::TestClient> cloud_;
};

LW_BROKER_TESTS("CloudPriceService.*");

TEST_F(CloudPriceService, TheRequestThenTheAnswerOnThePlainTopic) {
  // Long enough for the answer to arrive while the refresh is waiting, even on a slow machine.
  ASSERT_TRUE(cfg_->Set(settings::kRefreshTimeout, 60s));
  auto refresh = RefreshAsync();
  auto request = NextRequest();
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["type"], "cmd.energy_price.get_schedule_report");
  EXPECT_EQ(request["serv"], "energy_price");
  EXPECT_EQ(request["val_t"], "object");
  // Compared as text, so the names, the number formats and the order of the members are all fixed.
  EXPECT_EQ(request["val"].dump(), R"({"delivery_area":"NO1","vat_rate":25,"scale":100})");

  ASSERT_TRUE(cloud_->Publish(std::string(kCloudReportTopic),
                              CloudAnswer("NOK")->SerializeToJson().value()));
  // Waits for the refresh thread. Success means that the answer published above came through the
  // broker and the route and ended the wait.
  EXPECT_TRUE(refresh.get());
  auto stored = manager_->ScheduleReport();
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ((*stored)->Currency, "NOK");
  EXPECT_EQ((*stored)->Prices.size(), 24u);
  auto now = manager_->PriceReport();
  ASSERT_TRUE(now) << now.error().Text();
  EXPECT_EQ(now->SpotPrice, 113);  // 13:00 in Oslo
}

TEST_F(CloudPriceService, TheAnswerOnTheCompressedTopic) {
  ASSERT_TRUE(cfg_->Set(settings::kRefreshTimeout, 60s));
  auto refresh = RefreshAsync();
  ASSERT_FALSE(NextRequest().is_null());
  // The whole message is compressed, envelope included, so nothing in it can be read until the
  // transport has inflated it.
  auto body = trelkit::NewMsgCompressor()->CompressTrelMsg(*CloudAnswer("EUR"));
  ASSERT_TRUE(body);
  ASSERT_TRUE(cloud_->Publish(std::string(kCloudReportTopicCompressed), *body));
  EXPECT_TRUE(refresh.get());
  auto stored = manager_->ScheduleReport();
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ((*stored)->Currency, "EUR");
}

TEST_F(CloudPriceService, TheSameReportOnTheServicesOwnTopicIsNoAnswer) {
  ASSERT_TRUE(cfg_->Set(settings::kRefreshTimeout, 60s));
  auto refresh = RefreshAsync();
  // The request shows that the refresh has begun, so both messages below are published after it.
  ASSERT_FALSE(NextRequest().is_null());
  // Handled in arrival order: the copy on the service's own topic, then the cloud's answer.
  ASSERT_TRUE(cloud_->Publish(kReportTopic, CloudAnswer("XXX")->SerializeToJson().value()));
  // Both messages leave on the same connection and the router has one worker, so a route that took
  // the copy would have handled it before this one.
  ASSERT_TRUE(cloud_->Publish(std::string(kCloudReportTopic),
                              CloudAnswer("NOK")->SerializeToJson().value()));
  EXPECT_TRUE(refresh.get());
  // Looks for the cloud's currency. "XXX" would mean that the service's own report had been
  // stored.
  ASSERT_TRUE(trelkit::testing::Eventually(
      [&] {
        auto r = manager_->ScheduleReport();
        return r && (*r)->Currency == "NOK";
      },
      30s));
  // One report handled: the cloud's.
  EXPECT_TRUE(refreshed_->TryPop());
  // If the copy had been taken as well, there would be a second event here.
  EXPECT_FALSE(refreshed_->TryPop());
}

// The back-off is measured on the fake clock, so the test can step over it instead of waiting.
TEST_F(CloudPriceService, AfterTwoSilentRoundsNoRequestUntilTheBackOffHasPassed) {
  // The cloud never answers; a zero time-out ends each wait at once.
  ASSERT_TRUE(cfg_->Set(settings::kRefreshTimeout, 0s));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The request is sent before the wait begins, so it goes out even though the zero time-out
    // makes the refresh fail. NextRequest takes it off the client's queue, which must be empty
    // when the marker is looked for.
    auto r = manager_->Refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "price manager: schedule request message timed out");
    ASSERT_FALSE(NextRequest().is_null());
  }
  // Backing off: no request, no failure. A marker sent after it on the same connection is the
  // next thing the cloud sees.
  EXPECT_TRUE(manager_->Refresh());
  // Shows that no request was sent without having to wait for one: a request from the refresh
  // above would have arrived ahead of the marker.
  ASSERT_TRUE(mqtt_->PublishRaw(std::string(kCloudRequestTopic), R"({"marker":1})"));
  auto next = NextRequest();
  EXPECT_EQ(next["marker"], 1);

  // The fake's back-off is 45 minutes, and the extra second puts the clock clearly past its end.
  clock_.Advance(45min + 1s);
  // Fails again because the time-out is still zero. What counts is the new request, which shows
  // that the back-off is over.
  EXPECT_FALSE(manager_->Refresh());
  EXPECT_EQ(NextRequest()["type"], "cmd.energy_price.get_schedule_report");
}

}  // namespace
}  // namespace loadwarden::energyprice
