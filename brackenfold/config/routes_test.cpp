/*
 * Drives a full set of configuration and log-level routes against settings held in memory and
 * checks the replies, change events, log lines and stored values. The fixture calls the route
 * handlers directly on messages decoded from their wire form; a separate test sends two requests
 * through a real router and a loopback broker. Both get their routes from one function, whose
 * getters and setters refer to a settings object that has to outlive them. Cases in a table share
 * that object, so a later get can verify an earlier set and their order matters.
 */
#include "brackenfold/config/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "base/duration/duration.h"
#include "base/log.h"
#include "base/random.h"
#include "base/testing/environment.h"
#include "brackenfold/config/default.h"
#include "brackenfold/event/manager.h"
#include "brackenfold/router/router.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace brackenfold::config {
namespace {

using namespace std::chrono_literals;

struct WhitelistItem {
  std::string type;
  std::int32_t id = 0;
  friend bool operator==(const WhitelistItem&, const WhitelistItem&) = default;
};

struct Tariff {
  std::string name;
  double rate = 0;
};

// A named text type, as the service has for phase modes and grid types.
struct Mode {
  std::string text;
  friend bool operator==(const Mode&, const Mode&) = default;
};

struct Section {
  bool enabled = false;
  std::string guard_interval;
};

// The kind of record a component hands its report route: here the whole document, credentials
// included, which must never leave the process.
struct Report : Default {
  // The broker's address and credentials come from Default; these fields add InfluxDB's, so one
  // record carries both pairs that the report route has to strip.
  std::string InfluxDBURL;
  std::string InfluxDBUsername;
  std::string InfluxDBPassword;
  Section loadwarden;
};

}  // namespace
}  // namespace brackenfold::config

namespace bc = brackenfold::config;
// The enclosing namespace is closed for these specialisations because a template of base::json can
// only be specialised from a namespace that encloses it. They also have to be declared before
// anything instantiates the template for these types, so they stand ahead of the function that
// builds the routes.
template <>
struct base::json::Fields<bc::WhitelistItem> {
  static constexpr auto value =
      std::tuple{Field("type", &bc::WhitelistItem::type), Field("id", &bc::WhitelistItem::id)};
};
template <>
struct base::json::Fields<bc::Tariff> {
  static constexpr auto value =
      std::tuple{Field("name", &bc::Tariff::name), Field("rate", &bc::Tariff::rate)};
};
// A Mode is written as a bare JSON text, not as an object with a "text" key. That lets it travel
// on the string and string-array routes, as "NL1" for phase_mode or ["off","eco"] for down_modes.
template <>
struct base::json::Codec<bc::Mode> {
  static void Write(Writer& w, const bc::Mode& v) { w.String(v.text); }
  static Result<void> Read(const OrderedValue& v, bc::Mode& out) {
    // Reading is left to the string codec, so a value it refuses fails with that codec's own
    // error.
    return Codec<std::string>::Read(v, out.text);
  }
};
template <>
struct base::json::Fields<bc::Section> {
  static constexpr auto value = std::tuple{Field("enabled", &bc::Section::enabled),
                                           Field("guard_interval", &bc::Section::guard_interval)};
};
template <>
struct base::json::Fields<bc::Report> {
  // Joining Default's fields with the added ones keeps the record flat: "mqtt_server_uri" and
  // "influx_db_url" sit on the same level, while loadwarden becomes a nested object.
  static constexpr auto value =
      std::tuple_cat(base::json::Fields<bc::Default>::value,
                     std::tuple{Field("influx_db_url", &bc::Report::InfluxDBURL),
                                Field("influx_db_user", &bc::Report::InfluxDBUsername),
                                Field("influx_db_password", &bc::Report::InfluxDBPassword),
                                Field("loadwarden", &bc::Report::loadwarden)});
};

namespace brackenfold::config {
namespace {

// The two topics differ only in mt:cmd against mt:evt; the broker test sends requests on the first
// and expects the answers on the second.
constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
constexpr const char* kReplyTopic = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

// The settings behind the routes, as a component's configuration service would keep them.
class heldSettings {
 public:
  // Takes a reference to one of this object's own fields and copies it out while the lock is held.
  // The returned value is built before the lock is released, so a concurrent set cannot tear it.
  template <typename T>
  T Get(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }
  // Returns a setter that keeps both this object and a reference to the field, so the object must
  // outlive each route built from it. The field has to be a member of this same object; otherwise
  // mu_ would not guard it. The setter accepts whatever it is given, which leaves refusals to
  // decoding, type checks and validators.
  template <typename T>
  Setter<T> Set(T& field) {
    return [this, &field](const T& v) -> base::Result<void> {
      std::lock_guard lock(mu_);
      field = v;
      return {};
    };
  }

  // Guards the fields below, provided they are read through Get and written through Set. Routes
  // may run on several router workers at once, so the lock is needed in the broker test even
  // though the fixture calls handlers one by one.
  std::mutex mu_;
  bool enabled = false;
  double safety_buffer = 0.1;
  base::Duration guard_interval = 30s;
  // Narrower than the 64-bit integer on the wire: 3000000000 is above the 32-bit maximum of
  // 2147483647 and has to be refused here, while energy_limit takes it.
  std::int32_t max_current = 16;
  std::int64_t energy_limit = 0;
  std::vector<std::int32_t> controlled_devices;
  std::vector<Mode> down_modes{{"eco"}};
  Mode mode{"NL1"};
  std::string name = "home";
  std::vector<WhitelistItem> whitelist;
  // Optional so that a set with null has an empty state to store; the next get then answers null
  // instead of a tariff with blank fields.
  std::optional<Tariff> tariff = Tariff{"day", 0.5};
  base::Time departure;
  std::string log_level = "info";
};

// Builds one route list for both the in-process and the broker tests. The lambdas and setters hold
// references into s, so the caller keeps s alive for as long as the routes can be called.
std::vector<router::Routing> Routes(heldSettings& s, std::shared_ptr<event::Manager> bus) {
  // Passed only to the set routes of enabled and safety_buffer. The other settings change without
  // an event, which lets the case table tell the announcement apart from the log line that follows
  // each successful set.
  const RoutingOptions announce{WithConfigurationChangeEvent(bus)};
  // The report is a fixed record, copied into its getter below and unconnected to s, so sets made
  // during a test do not show up in it. Both secrets are filled in to give the route something to
  // remove.
  Report report;
  report.MQTTServerURI = "tcp://127.0.0.1:1883";
  report.MQTTUsername = "hub";
  report.MQTTPassword = "broker-secret";
  report.InfluxDBURL = "http://127.0.0.1:8086";
  report.InfluxDBUsername = "influx";
  report.InfluxDBPassword = "influx-secret";
  report.loadwarden = {true, "30s"};
  // safety_buffer is the one setting with a validator. Its upper bound is inclusive: 0.5 is
  // stored, while 0.6 is refused before the inner setter runs and so leaves the old value in
  // place.
  return {
      RouteCmdConfigGetBool("loadwarden", "enabled", [&s] { return s.Get(s.enabled); }),
      RouteCmdConfigSetBool("loadwarden", "enabled", s.Set(s.enabled), announce),
      RouteCmdConfigGetFloat("max_guard", "safety_buffer", [&s] { return s.Get(s.safety_buffer); }),
      RouteCmdConfigSetFloat("max_guard", "safety_buffer",
                             Validate<double>(s.Set(s.safety_buffer), {Between(0.01, 0.5)}),
                             announce),
      RouteCmdConfigGetDuration("loadwarden", "guard_interval",
                                [&s] { return s.Get(s.guard_interval); }),
      RouteCmdConfigSetDuration("loadwarden", "guard_interval", s.Set(s.guard_interval)),
      RouteCmdConfigGetInt("balance_guard", "max_current", [&s] { return s.Get(s.max_current); }),
      RouteCmdConfigSetInt("balance_guard", "max_current", s.Set(s.max_current)),
      RouteCmdConfigSetInt("max_guard", "energy_limit", s.Set(s.energy_limit)),
      RouteCmdConfigGetIntArray("loadwarden", "controlled_devices",
                                [&s] { return s.Get(s.controlled_devices); }),
      RouteCmdConfigSetIntArray("loadwarden", "controlled_devices", s.Set(s.controlled_devices)),
      RouteCmdConfigGetStringArray("loadwarden", "down_modes",
                                   [&s] { return s.Get(s.down_modes); }),
      RouteCmdConfigSetStringArray("loadwarden", "down_modes", s.Set(s.down_modes)),
      RouteCmdConfigGetString("price_guard", "name", [&s] { return s.Get(s.name); }),
      RouteCmdConfigSetString("price_guard", "name", s.Set(s.name)),
      RouteCmdConfigGetString("balance_guard", "phase_mode", [&s] { return s.Get(s.mode); }),
      RouteCmdConfigSetString("balance_guard", "phase_mode", s.Set(s.mode)),
      RouteCmdConfigGetObject("loadwarden", "whitelist", [&s] { return s.Get(s.whitelist); }),
      RouteCmdConfigSetObject("loadwarden", "whitelist", s.Set(s.whitelist)),
      RouteCmdConfigGetObject("energy_price", "tariff", [&s] { return s.Get(s.tariff); }),
      RouteCmdConfigSetObject("energy_price", "tariff", s.Set(s.tariff)),
      RouteCmdConfigGetObject("price_guard", "departure", [&s] { return s.Get(s.departure); }),
      RouteCmdConfigSetObject("price_guard", "departure", s.Set(s.departure)),
      RouteCmdConfigGetReport("loadwarden", [report] { return report; }),
      RouteCmdLogGetLevel("loadwarden", [&s] { return s.Get(s.log_level); }),
      RouteCmdLogSetLevel("loadwarden", s.Set(s.log_level)),
  };
}

std::string RequestBody(std::string_view service, std::string_view type, std::string_view val_t,
                        std::string_view val, std::string_view uid) {
  // Doubled braces are literal braces to fmt. val is inserted as raw JSON without quoting, so a
  // text value must bring its own quotes: true is a boolean, "true" with quotes is a text. val_t
  // is independent of val, which makes mismatched requests possible.
  return fmt::format(R"({{"type":"{}","serv":"{}","val_t":"{}","val":{},"props":null,"tags":null,)"
                     R"("src":"test","ver":"1","uid":"{}"}})",
                     type, service, val_t, val, uid);
}

// The routes driven in process as the router drives them: each request, decoded from its wire
// form, is offered to every route in order, and what the accepting ones answer is read back from
// its wire form.
class ConfigRoutesTest : public ::testing::Test {
 protected:
  // Sends one request with the value as raw JSON and returns the reply that answers it; none when
  // no route answers. A request that two routes answered fails the test.
  std::optional<nlohmann::json> Exchange(std::string_view service, std::string_view type,
                                         std::string_view val_t, std::string_view val) {
    // Topic and address are filled in by hand because the message does not arrive through a
    // transport here.
    trelkit::Message m;
    m.Topic = kCommandTopic;
    m.Addr =
        std::make_shared<const trelkit::Address>(*trelkit::NewAddressFromString(kCommandTopic));
    auto decoded = trelkit::NewMessageFromBytes(RequestBody(service, type, val_t, val, "u1"));
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the function leaves by itself before the missing envelope is used.
    EXPECT_TRUE(decoded);
    if (!decoded) return std::nullopt;
    m.Payload = std::move(*decoded);
    std::optional<nlohmann::json> reply;
    // The loop goes on after the first answer, because stopping there would hide a second route
    // that accepts the same request.
    for (const auto& route : routes_) {
      if (!route.Accepts(m)) continue;
      auto out = route.handler->Handle(m);
      // A handler may accept a message and still have nothing to send; that counts as no answer.
      if (!out || !out->Payload) continue;
      EXPECT_FALSE(reply) << "answered twice";
      // The reply goes through its serialised form, so the checks see what a receiver would see
      // and not the in-memory message.
      auto json = out->Payload->SerializeToJson();
      EXPECT_TRUE(json);
      if (json) reply = nlohmann::json::parse(*json);
    }
    return reply;
  }

  // Members are destroyed in reverse order, so being first also means this sink outlives the
  // routes and the bus.
  base::log::CapturingSink log_;  // first: the level routes change the level it restores
  std::shared_ptr<event::Manager> bus_ = event::NewManager(base::testing::SystemEnvironment(), 10);
  // Subscribed before any request is made, so no change event can be missed. The filters keep out
  // events of other domains and classes, which would upset the counts.
  event::Channel changes_ = bus_->Subscribe(
      "test_config_handler", 100,
      {event::WaitForDomain("config"), event::WaitForClass("configuration_change")});
  heldSettings settings_;
  // Has to stay after settings_ and bus_: its initialiser uses both, and the routes go on
  // referring to settings_ until they are destroyed.
  std::vector<router::Routing> routes_ = Routes(settings_, bus_);
};

LW_BROKER_TESTS("ConfigRoutesOverTheBroker.*");

// Over a real router, transport and loopback broker: requests on the command topic, replies on the
// service's event topic, answering the request's "uid".
TEST(ConfigRoutesOverTheBroker, AnswersOnTheReplyTopic) {
  base::log::CapturingSink log;
  trelkit::testing::Broker broker;
  ASSERT_TRUE(broker.Start());
  auto mqtt = trelkit::testing::NewTestTransport(broker.Uri(), "loadwarden-test");
  ASSERT_TRUE(mqtt->Start());
  // The command subscription is in place before the requester publishes; a request sent earlier
  // could reach the broker with nobody listening.
  ASSERT_TRUE(mqtt->Subscribe(kCommandTopic));
  // Declared before the router so that it is destroyed after it, since the router's workers call
  // getters and setters that refer to this object.
  heldSettings settings;
  auto bus = event::NewManager(base::testing::SystemEnvironment(), 10);
  auto router = router::NewRouter(base::testing::SystemEnvironment(), mqtt, "main_router",
                                  Routes(settings, bus));
  ASSERT_TRUE(router->Start());
  auto requester = trelkit::testing::TestClient::Connect(broker.Uri(), "requester");
  ASSERT_TRUE(requester);
  // The requester listens for replies before its first request, or a quick answer could be lost.
  ASSERT_TRUE((*requester)->Subscribe(kReplyTopic));
  struct Case {
    std::string type, val_t, val, reply_val;
  };
  // The set comes first on purpose: enabled starts as false, so the get that answers true proves
  // the set reached the stored setting and was not merely echoed.
  for (const auto& c : {Case{"cmd.config.set_enabled", "bool", "true", "true"},
                        Case{"cmd.config.get_enabled", "null", "null", "true"}}) {
    SCOPED_TRACE(c.type);
    // A fresh id for each request ties the answer to it: the reply carries the request's "uid" in
    // its "corid", so a message belonging to another request is skipped.
    const std::string uid = base::NewUUID();
    ASSERT_TRUE(
        (*requester)
            ->Publish(kCommandTopic, RequestBody("loadwarden", c.type, c.val_t, c.val, uid)));
    std::optional<nlohmann::json> reply;
    // Reads on until the matching reply turns up or Next yields nothing. In the second case reply
    // stays empty and the assertion after the loop fails the test.
    while (auto m = (*requester)->Next(5s)) {
      EXPECT_EQ(m->topic, kReplyTopic);
      auto body = base::json::Parse(m->payload);
      if (body && body->value("corid", "") == uid) {
        reply = *body;
        break;
      }
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "evt.config.enabled_report");
    EXPECT_EQ((*reply)["val"], nlohmann::json::parse(c.reply_val));
  }
  // The router goes down before the transport it was built on, so it never runs on a stopped
  // transport.
  EXPECT_TRUE(router->Stop());
  mqtt->Stop();
}

::testing::Matcher<base::log::Field> Field(std::string key, std::string value) {
  // Matches a log field by both key and value. The gtest matcher needs its full qualification,
  // because a plain Field in here would name this helper itself.
  return ::testing::AllOf(::testing::Field(&base::log::Field::key, key),
                          ::testing::Field(&base::log::Field::value, value));
}

// Builds the expected error by provoking the same failure directly, so the test does not depend on
// the JSON library's wording. json must be a value that T cannot read, such as 3000000000 for a
// 32-bit integer, because error() is taken without a check.
template <typename T>
std::string UnmarshalError(std::string_view json) {
  return "config: failed to unmarshal message value: " + base::json::Read<T>(json).error().Text();
}

TEST_F(ConfigRoutesTest, GetSetAndReportRequests) {
  struct Case {
    std::string service;
    std::string type;
    std::string val_t;
    std::string val;          // raw JSON
    std::string reply_type;   // empty: no reply at all
    std::string reply_val_t;  // "" for an error report
    std::string reply_val;    // raw JSON; for an error report its "msg"
    // Left at zero for sets that are refused and for settings whose route has no announcing
    // option, even when the set succeeds.
    int changes = 0;          // change events published
  };
  const std::string error = "evt.error.report";
  // The cases run in order against one settings object, so moving one can break those after it. A
  // get placed after a refused set shows that nothing was stored: guard_interval still reads
  // "1h30m0s" after "90" is refused. The level cases come last, and the final set leaves the
  // process logger at warning.
  const Case cases[] = {
      {"loadwarden", "cmd.config.get_enabled", "null", "null", "evt.config.enabled_report", "bool",
       "false"},
      {"loadwarden", "cmd.config.set_enabled", "bool", "true", "evt.config.enabled_report", "bool",
       "true", 1},
      // A text where a boolean belongs did not decode: it is refused, not stored as false. The
      // cause is the message library's wording.
      {"loadwarden", "cmd.config.set_enabled", "bool", R"("true")", error, "",
       "config: failed to unmarshal message value: "},
      {"loadwarden", "cmd.config.set_enabled", "string", R"("false")", error, "",
       "config: message value type string does not match the expected type bool"},
      // A get is answered whatever it carries.
      {"loadwarden", "cmd.config.get_enabled", "int", "7", "evt.config.enabled_report", "bool",
       "true"},
      // Announced also when nothing changed.
      {"loadwarden", "cmd.config.set_enabled", "bool", "true", "evt.config.enabled_report", "bool",
       "true", 1},
      // The same command for another service is not this route's.
      {"max_guard", "cmd.config.set_enabled", "bool", "false", "", "", ""},
      {"max_guard", "cmd.config.set_safety_buffer", "int", "1", error, "",
       "config: message value type int does not match the expected type float"},
      {"max_guard", "cmd.config.set_safety_buffer", "float", "0.6", error, "",
       "config: failed to validate setting: config: provided value 0.6 is greater than the "
       "maximum allowed value: 0.5"},
      {"max_guard", "cmd.config.set_safety_buffer", "float", "0.5",
       "evt.config.safety_buffer_report", "float", "0.5", 1},
      {"max_guard", "cmd.config.get_safety_buffer", "null", "null",
       "evt.config.safety_buffer_report", "float", "0.5"},
      {"loadwarden", "cmd.config.set_guard_interval", "string", R"("90m")",
       "evt.config.guard_interval_report", "string", R"("90m")"},
      {"loadwarden", "cmd.config.get_guard_interval", "null", "null",
       "evt.config.guard_interval_report", "string", R"("1h30m0s")"},
      {"loadwarden", "cmd.config.set_guard_interval", "string", R"("90")", error, "",
       "config: failed to parse duration: " + base::ParseDuration("90").error().Text()},
      {"loadwarden", "cmd.config.get_guard_interval", "null", "null",
       "evt.config.guard_interval_report", "string", R"("1h30m0s")"},
      {"loadwarden", "cmd.config.set_guard_interval", "string", R"("0")",
       "evt.config.guard_interval_report", "string", R"("0")"},
      {"loadwarden", "cmd.config.get_guard_interval", "null", "null",
       "evt.config.guard_interval_report", "string", R"("0s")"},
      // A 32-bit setting refuses what does not fit; a 64-bit one takes it.
      {"balance_guard", "cmd.config.set_max_current", "int", "3000000000", error, "",
       UnmarshalError<std::int32_t>("3000000000")},
      {"balance_guard", "cmd.config.set_max_current", "float", "32", error, "",
       "config: message value type float does not match the expected type int"},
      {"balance_guard", "cmd.config.set_max_current", "int", "32", "evt.config.max_current_report",
       "int", "32"},
      {"balance_guard", "cmd.config.get_max_current", "null", "null",
       "evt.config.max_current_report", "int", "32"},
      {"max_guard", "cmd.config.set_energy_limit", "int", "3000000000",
       "evt.config.energy_limit_report", "int", "3000000000"},
      {"loadwarden", "cmd.config.set_controlled_devices", "int_array", "[7,3]",
       "evt.config.controlled_devices_report", "int_array", "[7,3]"},
      {"loadwarden", "cmd.config.get_controlled_devices", "null", "null",
       "evt.config.controlled_devices_report", "int_array", "[7,3]"},
      {"loadwarden", "cmd.config.set_controlled_devices", "int_array", "[1,4000000000]", error, "",
       UnmarshalError<std::vector<std::int32_t>>("[1,4000000000]")},
      {"loadwarden", "cmd.config.set_down_modes", "str_array", R"(["off","eco"])",
       "evt.config.down_modes_report", "str_array", R"(["off","eco"])"},
      {"loadwarden", "cmd.config.get_down_modes", "null", "null", "evt.config.down_modes_report",
       "str_array", R"(["off","eco"])"},
      {"balance_guard", "cmd.config.get_phase_mode", "null", "null", "evt.config.phase_mode_report",
       "string", R"("NL1")"},
      {"balance_guard", "cmd.config.set_phase_mode", "string", R"("L1L2L3")",
       "evt.config.phase_mode_report", "string", R"("L1L2L3")"},
      {"balance_guard", "cmd.config.get_phase_mode", "null", "null", "evt.config.phase_mode_report",
       "string", R"("L1L2L3")"},
      {"price_guard", "cmd.config.set_name", "string", R"("cabin")", "evt.config.name_report",
       "string", R"("cabin")"},
      {"price_guard", "cmd.config.get_name", "null", "null", "evt.config.name_report", "string",
       R"("cabin")"},
      {"loadwarden", "cmd.config.set_whitelist", "object", R"([{"type":"boiler","id":4}])",
       "evt.config.whitelist_report", "object", R"([{"type":"boiler","id":4}])"},
      {"loadwarden", "cmd.config.get_whitelist", "null", "null", "evt.config.whitelist_report",
       "object", R"([{"type":"boiler","id":4}])"},
      {"loadwarden", "cmd.config.set_whitelist", "object", R"({"type":"boiler","id":4})", error, "",
       UnmarshalError<std::vector<WhitelistItem>>(R"({"type":"boiler","id":4})")},
      {"loadwarden", "cmd.config.set_whitelist", "str_array", R"(["boiler"])", error, "",
       "config: message value type str_array does not match the expected type object"},
      {"energy_price", "cmd.config.get_tariff", "null", "null", "evt.config.tariff_report",
       "object", R"({"name":"day","rate":0.5})"},
      // null empties an object setting; only a validator could refuse that.
      {"energy_price", "cmd.config.set_tariff", "object", "null", "evt.config.tariff_report",
       "object", "null"},
      {"energy_price", "cmd.config.get_tariff", "null", "null", "evt.config.tariff_report",
       "object", "null"},
      {"price_guard", "cmd.config.set_departure", "object", R"("2024-03-05T06:30:00+01:00")",
       "evt.config.departure_report", "object", R"("2024-03-05T06:30:00+01:00")"},
      {"price_guard", "cmd.config.get_departure", "null", "null", "evt.config.departure_report",
       "object", R"("2024-03-05T06:30:00+01:00")"},
      // The whole record, but never the broker's or InfluxDB's user name and password.
      {"loadwarden", "cmd.config.get_report", "null", "null", "evt.config.report", "object",
       R"({"mqtt_server_uri":"tcp://127.0.0.1:1883","mqtt_client_id_prefix":"","info_file":"",)"
       R"("log_file":"","log_level":"","log_format":"","configured_at":"",)"
       R"("influx_db_url":"http://127.0.0.1:8086",)"
       R"("loadwarden":{"enabled":true,"guard_interval":"30s"}})"},
      {"loadwarden", "cmd.log.get_level", "null", "null", "evt.log.level_report", "string",
       R"("info")"},
      {"loadwarden", "cmd.log.set_level", "string", R"("loud")", error, "",
       R"(log: not a valid level: "loud")"},
      {"loadwarden", "cmd.log.set_level", "int", "3", error, "",
       "wrong value type. expected string, got 3"},
      // The setter keeps the text as received; the reply names the level.
      {"loadwarden", "cmd.log.set_level", "string", R"("WARN")", "evt.log.level_report", "string",
       R"("warning")"},
      {"loadwarden", "cmd.log.get_level", "null", "null", "evt.log.level_report", "string",
       R"("WARN")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.type + " " + c.val_t + " " + c.val);
    // Cleared for each case, so the log checks below see only the lines of this one request.
    log_.Clear();
    auto reply = Exchange(c.service, c.type, c.val_t, c.val);
    // Silence is the expected result here, so the remaining checks, which need a reply, are
    // skipped. Events are not drained on this path either; one published by mistake would be
    // counted in the next case.
    if (c.reply_type.empty()) {
      EXPECT_FALSE(reply) << reply->dump();
      continue;
    }
    // Fatal on purpose: the checks below dereference the reply, and later cases build on the state
    // this one leaves.
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], c.reply_type);
    EXPECT_EQ((*reply)["serv"], c.service);
    const bool failed = c.reply_type == error;
    if (failed) {
      // An error report carries its text in "props", not in "val". The object check comes first
      // because props can be null, and looking up a key in a null value throws.
      const auto& props = (*reply)["props"];
      const std::string msg = props.is_object() ? props.value("msg", "") : "";
      // A text ending in ": " is the start of an error whose cause another package words.
      if (c.reply_val.ends_with(": ")) {
        EXPECT_THAT(msg, ::testing::StartsWith(c.reply_val));
      } else {
        EXPECT_EQ(msg, c.reply_val);
      }
    } else {
      EXPECT_EQ((*reply)["val_t"], c.reply_val_t);
      EXPECT_EQ((*reply)["val"], nlohmann::json::parse(c.reply_val));
    }
    int changes = 0;
    // The queue is emptied without waiting, so the count relies on change events being queued by
    // the time the handler has returned. Emptying it also gives the next case a fresh start.
    while (auto e = changes_->TryPop()) {
      ++changes;
      // In "cmd.config.set_enabled" the match is at index 11, so the name starts at 15 and gives
      // "enabled". Without "set_" in the type, find returns npos and adding 4 wraps round to 3;
      // the resulting text names no setting, so an event after a get fails the filter check.
      const std::string setting = c.type.substr(c.type.find("set_") + 4);
      EXPECT_TRUE(WaitForConfigurationUpdate(c.service, setting)(*e));
    }
    EXPECT_EQ(changes, c.changes);
    // Only a set that went through says so, with the value as it was received.
    const bool set = c.type.starts_with("cmd.config.set_");
    // The log line does not depend on the announcing option: setting guard_interval to "90m"
    // writes it once with no change event. The level commands start with "cmd.log." and so are not
    // counted as sets here.
    EXPECT_EQ(log_.Count("configuration setting has been changed"), set && !failed ? 1 : 0);
    for (const auto& entry : log_.Entries()) {
      if (entry.message != "configuration setting has been changed") continue;
      const auto val = nlohmann::json::parse(c.reply_val);
      // The fields must appear in exactly this order with none added. A text value is logged
      // without its JSON quotes, so "90m" becomes 90m, while other values are logged as their JSON
      // text, for example [7,3] or null. The reply can serve as the expected value because a set
      // answers with what it received.
      EXPECT_THAT(
          entry.fields,
          ::testing::ElementsAre(
              Field("service", c.service), Field("setting", c.type.substr(c.type.find("set_") + 4)),
              Field("value", val.is_string() ? val.get<std::string>() : c.reply_val)));
    }
  }
  // The refused texts and the false sent to max_guard must not have touched enabled. Likewise
  // max_current holds the one accepted value, 32, and the level comes from "WARN", not from the
  // refused "loud".
  EXPECT_TRUE(settings_.Get(settings_.enabled));
  EXPECT_EQ(settings_.Get(settings_.max_current), 32);
  EXPECT_EQ(base::log::GetLevel(), base::log::Level::kWarning);
}

TEST_F(ConfigRoutesTest, LogLevelSetMovesTheProcessLogger) {
  struct Case {
    std::string name;
    base::log::Level level;
    bool logged;  // the info line is written only at a level that shows it
  };
  // The order matters: error hides info lines, and trace then has to bring them back. The info
  // line expected for trace, although the logger was at error just before, shows that it is
  // written after the level has moved.
  for (const Case& c : {Case{"debug", base::log::Level::kDebug, true},
                        Case{"Error", base::log::Level::kError, false},
                        Case{"trace", base::log::Level::kTrace, true}}) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // The quotes are added here because the exchange takes its value as raw JSON.
    auto reply = Exchange("loadwarden", "cmd.log.set_level", "string", '"' + c.name + '"');
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["val"], base::log::LevelName(c.level));
    EXPECT_EQ(base::log::GetLevel(), c.level);
    // The stored text keeps the letter case of the request, "Error" for instance, while the reply
    // checked above carries the level's canonical name.
    EXPECT_EQ(settings_.Get(settings_.log_level), c.name);
    const std::string line = fmt::format("Log level updated to {}", base::log::LevelName(c.level));
    EXPECT_EQ(log_.Has(line, base::log::Level::kInfo), c.logged);
  }
}

}  // namespace
}  // namespace brackenfold::config
