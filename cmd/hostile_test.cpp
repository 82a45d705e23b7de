// Requests a hostile or careless peer sends the running service: texts as large as a message may
// be, values without their members, settings with control characters. Each is refused with an
// error report, quoted short in the report and in the log, and changes nothing.
#include <signal.h>

#include <sstream>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

constexpr const char* kTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";

// The answer to a request of `service` with "val" written as raw JSON, skipping whatever else the
// service reports meanwhile; its body's size in `bytes`.
nlohmann::json AskRaw(TestClient& peer, const std::string& service, const std::string& type,
                      const std::string& val_t, const std::string& val,
                      std::size_t* bytes = nullptr) {
  const std::string uid = base::NewUUID();
  const std::string body =
      R"({"type":")" + type + R"(","serv":")" + service + R"(","val_t":")" + val_t + R"(","val":)" +
      val + R"(,"props":null,"tags":null,"src":"test","ver":"1","uid":")" + uid + R"("})";
  EXPECT_TRUE(peer.Publish(kTopic, body));
  for (int i = 0; i < 200; ++i) {
    auto m = peer.Next(30s);
    if (!m) break;
    auto reply = nlohmann::json::parse(m->payload);
    if (reply.value("corid", "") != uid) continue;
    if (bytes) *bytes = m->payload.size();
    return reply;
  }
  ADD_FAILURE() << "no answer to " << type;
  return nullptr;
}

// The error text of an error report; empty for any other answer.
std::string Failure(const nlohmann::json& reply) {
  if (reply.is_null() || reply.value("type", "") != "evt.error.report") return "";
  return reply["props"].value("msg", "");
}

TEST_F(LoadwardenTest, LargeTextsAreQuotedShortInTheErrorReportAndTheLog) {
  Write(work_ / "config.json", R"({"log_file":"lw.log"})");
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started", "lw.log")) << lw.Stderr();

  // Just below what the service receives at all (4 MiB with the envelope).
  const std::string huge = "\"" + std::string((4u << 20) - 4096, 'x') + "\"";
  struct Case {
    std::string service, type, failure;
  };
  for (const auto& c : {
           Case{"balance_guard", "cmd.config.set_balancing_backoff",
                "config: failed to parse duration: invalid duration \"xxx"},
           Case{"balance_guard", "cmd.config.set_sensitivity",
                "config: failed to validate setting: config: invalid sensitivity value xxx"},
           Case{"schedule", "cmd.schedule.remove_schedule_override",
                "schedule: provided schedule span ID xxx"},
       }) {
    SCOPED_TRACE(c.type);
    std::size_t bytes = 0;
    const auto reply = AskRaw(*peer_, c.service, c.type, "string", huge, &bytes);
    EXPECT_THAT(Failure(reply), ::testing::StartsWith(c.failure));
    EXPECT_THAT(Failure(reply), HasSubstr("... (4190208 bytes)"));
    EXPECT_LT(bytes, 4096u);
  }

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  const std::string log = Read(work_ / "lw.log");
  EXPECT_THAT(log, HasSubstr("handler failed to process incoming message"));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 16u << 10) << line.substr(0, 200);
  }
}

TEST_F(LoadwardenTest, EnergyPriceSettingsWithoutTheirMembersOrWithUnboundedTextsAreRefused) {
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  const auto report = [&] {
    return AskRaw(*peer_, "energy_price", "cmd.config.get_report", "null", "null");
  };
  const auto before = report();
  ASSERT_EQ(before["type"], "evt.config.report") << before.dump();

  const std::string configure = "cmd.config.configure_energy_price";
  const std::string setOperator = "cmd.config.set_energy_operator";
  const std::string members =
      R"("delivery_area":"NO1","vat_rate":25,"manual_tariff":null,"energy_operator":)";
  struct Case {
    std::string name, type, val_t, val, failure;
  };
  for (const auto& c : {
           Case{"null", configure, "object", "null",
                "energy_price: provided price configuration schedule has an incorrect format: "
                "json: cannot read null into object"},
           Case{"other members", configure, "object", R"({"foo":1})",
                "energy_price: provided price configuration schedule has an incorrect format: "
                "json: member \"delivery_area\" is missing"},
           Case{"one member missing", configure, "object",
                R"({"delivery_area":"NO1","vat_rate":25,"energy_operator":"Elvia"})",
                "energy_price: provided price configuration schedule has an incorrect format: "
                "json: member \"manual_tariff\" is missing"},
           Case{"a long operator", configure, "object",
                "{" + members + "\"" + std::string(1 << 20, 'o') + "\"}",
                "energy_price: invalid energy operator: config: energy_operator must be at most "
                "256 bytes long, got 1048576 bytes"},
           Case{"a long operator", setOperator, "string", "\"" + std::string(1 << 20, 'o') + "\"",
                "config: failed to validate setting: config: energy_operator must be at most 256 "
                "bytes long, got 1048576 bytes"},
           Case{"an escape sequence", setOperator, "string", R"("Elvia\u001b[2J")",
                "config: failed to validate setting: config: energy_operator must not contain a "
                "control character"},
           Case{"a line break", configure, "object", "{" + members + R"("Elvia\nAS"})",
                "energy_price: invalid energy operator: config: energy_operator must not contain "
                "a control character"},
       }) {
    SCOPED_TRACE(c.name + " " + c.type);
    EXPECT_EQ(Failure(AskRaw(*peer_, "energy_price", c.type, c.val_t, c.val)), c.failure);
  }
  EXPECT_EQ(report()["val"], before["val"]);

  // The whole request, and a plain operator, still go through.
  auto configured =
      AskRaw(*peer_, "energy_price", configure, "object", "{" + members + R"("Elvia AS"})");
  EXPECT_EQ(configured["type"], "evt.config.report") << configured.dump();
  EXPECT_EQ(report()["val"]["energy_operator"], "Elvia AS");

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace
