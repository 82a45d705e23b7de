// Requests a hostile or careless peer sends the running service: texts as large as a message may
// be, values without their members, settings with control characters. Each is refused with an
// error report, quoted short in the report and in the log, and changes nothing.
#include <signal.h>

#include <sstream>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

// Every request goes to this one topic. The "serv" member of the body picks the service that is to
// answer it.
constexpr const char* kTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";

// The answer to a request of `service` with "val" written as raw JSON, skipping whatever else the
// service reports meanwhile; its body's size in `bytes`.
nlohmann::json AskRaw(TestClient& peer, const std::string& service, const std::string& type,
                      const std::string& val_t, const std::string& val,
                      std::size_t* bytes = nullptr) {
  const std::string uid = base::NewUUID();
  // `val` is spliced in unescaped, so a caller can send a value that contradicts `val_t`, such as
  // null declared as an object. A text must therefore bring its own quotes: "string" goes with
  // "\"NO3\"", not with "NO3".
  const std::string body =
      R"({"type":")" + type + R"(","serv":")" + service + R"(","val_t":")" + val_t + R"(","val":)" +
      val + R"(,"props":null,"tags":null,"src":"test","ver":"1","uid":")" + uid + R"("})";
  EXPECT_TRUE(peer.Publish(kTopic, body));
  // Reports the service sends unasked arrive on the same connection, so up to 200 messages are
  // read and one whose "corid" is not this request's uid is passed over. A silence of 30 s ends
  // the search early.
  for (int i = 0; i < 200; ++i) {
    auto m = peer.Next(30s);
    if (!m) break;
    auto reply = nlohmann::json::parse(m->payload);
    if (reply.value("corid", "") != uid) continue;
    // The size is taken from the payload as it was received, not from the parsed reply. Without an
    // answer `bytes` keeps the value the caller gave it.
    if (bytes) *bytes = m->payload.size();
    return reply;
  }
  // The failure is recorded without ending the test, and the caller gets a JSON null, which
  // Failure() turns into an empty text that matches no expected refusal.
  ADD_FAILURE() << "no answer to " << type;
  return nullptr;
}

// The error text of an error report; empty for any other answer.
std::string Failure(const nlohmann::json& reply) {
  // The null check has to come first, because value() throws on a JSON value that is not an
  // object.
  if (reply.is_null() || reply.value("type", "") != "evt.error.report") return "";
  return reply["props"].value("msg", "");
}

// Three handlers that quote the text they were given receive nearly 4 MiB each from one running
// service. Both the replies and the log file are then held to a size that leaves no room for the
// whole text.
TEST_F(LoadwardenTest, LargeTextsAreQuotedShortInTheErrorReportAndTheLog) {
  Write(work_ / "config.json", R"({"log_file":"lw.log"})");
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started", "lw.log")) << lw.Stderr();

  // Just below what the service receives at all (4 MiB with the envelope).
  const std::string huge = "\"" + std::string((4u << 20) - 4096, 'x') + "\"";
  struct Case {
    std::string service, type, failure;
  };
  // Each expected text stops after three x's, since StartsWith only has to show that the quotation
  // begins with what was sent. How it ends is checked apart from that.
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
    // The count is that of the text without its JSON quotes: 4 * 1048576 - 4096 = 4190208. It
    // shows that the whole text arrived and was shortened only for the report.
    EXPECT_THAT(Failure(reply), HasSubstr("... (4190208 bytes)"));
    // The whole reply, envelope included, stays below 4 KiB, about a thousandth of the request it
    // answers.
    EXPECT_LT(bytes, 4096u);
  }

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  // The log is read only once the process has exited, so lines written during shutdown are in it
  // too.
  const std::string log = Read(work_ / "lw.log");
  EXPECT_THAT(log, HasSubstr("handler failed to process incoming message"));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // 16 KiB leaves room for a long log line but not for one that carries a 4 MiB text. A line
    // that fails is itself printed only up to 200 characters.
    EXPECT_LT(line.size(), 16u << 10) << line.substr(0, 200);
  }
}

// All the cases go to one running service, one after another, and its settings are compared once
// after the last. A refused request that had still stored part of its values would show there.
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
  // The text ends right after the "energy_operator" key, so each case appends the operator and the
  // closing brace. The other members are valid, which leaves the operator as the only ground for
  // refusal.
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
                R"({"delivery_area":"NO1","energy_operator":"Elvia","manual_tariff":null})",
                "energy_price: provided price configuration schedule has an incorrect format: "
                "json: member \"vat_rate\" is missing"},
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
    // The whole message is compared, so an answer that is no error report, which reads as an empty
    // text, fails here as well.
    EXPECT_EQ(Failure(AskRaw(*peer_, "energy_price", c.type, c.val_t, c.val)), c.failure);
  }
  // Only "val" is compared, because the envelope differs from answer to answer, its "corid" at
  // least.
  EXPECT_EQ(report()["val"], before["val"]);

  // The whole request, and a plain operator, still go through.
  auto configured =
      AskRaw(*peer_, "energy_price", configure, "object", "{" + members + R"("Elvia AS"})");
  EXPECT_EQ(configured["type"], "evt.config.report") << configured.dump();
  // The accepted operator has a space where the refused one had a line break. It is read back with
  // a request of its own, so the setting is shown to be held and not merely acknowledged.
  EXPECT_EQ(report()["val"]["energy_operator"], "Elvia AS");
  // "manual_tariff" may be null, and one left out is.
  configured = AskRaw(*peer_, "energy_price", configure, "object",
                      R"({"delivery_area":"NO2","vat_rate":25,"energy_operator":"Elvia"})");
  EXPECT_EQ(configured["type"], "evt.config.report") << configured.dump();
  // The area differs from the NO1 set just before, so this value can only come from the second
  // request.
  EXPECT_EQ(report()["val"]["delivery_area"], "NO2");

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// A request body cut short, null members, a value that does not fit its list or map, and the
// texts of an override beyond what a user writes: each answered with its error report, or for a
// cut body dropped with one warning and no answer, and none changes what the service holds.
TEST_F(LoadwardenTest, CutNullMisfitAndUnboundedRequestsAreRefusedAloudAndChangeNothing) {
  auto service = StartWith({{"balance_guard", {{"controlled_devices", {2}}}}}, {Charger(2)});
  ASSERT_NE(service, nullptr);
  Process& lw = *service;
  const auto held = [&] {
    return std::pair{
        AskRaw(*peer_, "energy_price", "cmd.config.get_report", "null", "null")["val"],
        AskRaw(*peer_, "schedule", "cmd.schedule.get_active_schedule", "null", "null")["val"]};
  };
  // A "val" that is absent reads as null, and two nulls would compare equal at the end, hence the
  // check that follows.
  const auto before = held();
  ASSERT_FALSE(before.first.is_null());

  // Cut at its closing brace, inside its uid and inside its creation time.
  const std::string uid = base::NewUUID();
  // The uid stands last and the creation time just before it, so that cuts from the end reach them
  // in turn. The request asks for the area NO3, which would show up in the held settings if a cut
  // body were carried out.
  const std::string whole =
      R"({"type":"cmd.config.set_delivery_area","serv":"energy_price","val_t":"string",)"
      R"("val":"NO3","props":null,"tags":null,"src":"test","ver":"1",)"
      R"("resp_to":"pt:j1/mt:evt/rt:app/rn:test/ad:1","ctime":")" +
      trelkit::FormatCreationTime(base::SystemClock::Instance().Now()) + R"(","uid":")" + uid +
      R"("})";
  // These are the bytes dropped from the end. With a uid of 36 characters, 1 takes the brace, 5
  // and 20 end inside the uid, 40 takes all of it with the quote and colon before it, and 60
  // reaches 13 characters into the creation time.
  const std::vector<std::size_t> cuts = {1, 5, 20, 40, 60};
  for (std::size_t cut : cuts)
    ASSERT_TRUE(peer_->Publish(kTopic, whole.substr(0, whole.size() - cut)));
  // Whatever the cut ones drew would come before this answer.
  const std::string marker = base::NewUUID();
  ASSERT_TRUE(peer_->Publish(
      kTopic, R"({"type":"cmd.config.get_report","serv":"energy_price","val_t":"null",)"
              R"("val":null,"ver":"1","uid":")" +
                  marker + R"("})"));
  for (;;) {
    auto m = peer_->Next(30s);
    ASSERT_TRUE(m) << lw.Stderr();
    auto reply = nlohmann::json::parse(m->payload);
    ASSERT_NE(reply.value("corid", ""), uid) << reply.dump();
    if (reply.value("corid", "") == marker) break;
  }
  ASSERT_TRUE(Eventually(
      [&] {
        // The count must be exactly five, one for each cut. Since the output only grows, a second
        // warning for one of them would keep this from coming true before the wait runs out.
        return Count(lw.Stderr(), "<MqttAd> Message is not one whole JSON object, dropped.") ==
               cuts.size();
      },
      30s))
      << lw.Stderr();

  const std::string huge((4u << 20) - 4096, 'x');  // within what a message may be
  // The span lies one to two hours ahead and is worked out at each call, so the times stay valid
  // and the refusal falls on `members`. That text has to close its own quotes, as only the brace
  // is added after it.
  const auto overrideWith = [&](const std::string& members) {
    const auto from = base::SystemClock::Instance().Now().Add(1h).FormatRFC3339();
    const auto to = base::SystemClock::Instance().Now().Add(2h).FormatRFC3339();
    return R"({"device_id":2,"from":")" + from + R"(","to":")" + to +
           R"(","tier":"override","type":"keep_scaled_down",)" + members + "}";
  };
  const std::string format =
      "energy_price: provided price configuration schedule has an incorrect format: json: member ";
  const std::string override = "schedule: provided override span request is invalid: config: ";
  const std::string unmarshal =
      "config: failed to unmarshal message value: trelkit: member "
      "\"val\" is missing or not ";
  struct Case {
    std::string name, service, type, val_t, val, failure;
  };
  // A refusal names the first member at fault: with all of them null it is "delivery_area", and
  // with the area given it is "vat_rate", although "energy_operator" is null too. The float map is
  // refused for its declared type, so the message speaks of a map and not of the 5 that was sent.
  for (const auto& c : {
           Case{"every member null", "energy_price", "cmd.config.configure_energy_price", "object",
                R"({"delivery_area":null,"vat_rate":null,"energy_operator":null,)"
                R"("manual_tariff":null})",
                format + "\"delivery_area\" is null"},
           Case{"only the area", "energy_price", "cmd.config.configure_energy_price", "object",
                R"({"delivery_area":"NO3","vat_rate":null,"energy_operator":null})",
                format + "\"vat_rate\" is null"},
           Case{"a list of null", "max_guard", "cmd.config.set_controlled_devices", "int_array",
                "null", unmarshal + "an array"},
           Case{"a list of an object", "price_guard", "cmd.config.set_controlled_devices",
                "int_array", R"({"a":2})", unmarshal + "an array"},
           Case{"a map of a number", "balance_guard", "cmd.config.set_controlled_devices",
                "float_map", "5", "wrong value type. expected []int64], got map[]"},
           Case{"a context of nearly 4 MiB", "schedule", "cmd.schedule.add_schedule_override",
                "object", overrideWith(R"("source":"app","context":")" + huge + "\""),
                override + "context must be at most 256 bytes long, got 4190208 bytes"},
           Case{"a source of nearly 4 MiB", "schedule", "cmd.schedule.add_schedule_override",
                "object", overrideWith(R"("source":")" + huge + "\""),
                override + "source must be at most 256 bytes long, got 4190208 bytes"},
           Case{"an escape sequence in the source", "schedule",
                "cmd.schedule.add_schedule_override", "object",
                overrideWith(R"("source":"app\u001b[2J\u0000\u0007\r\n")"),
                override + "source must not contain a control character"},
       }) {
    SCOPED_TRACE(c.name);
    std::size_t bytes = 0;
    const auto reply = AskRaw(*peer_, c.service, c.type, c.val_t, c.val, &bytes);
    EXPECT_EQ(Failure(reply), c.failure) << reply.dump().substr(0, 500);
    EXPECT_LT(bytes, 4096u);
  }
  // One comparison covers the five cut bodies and the eight refused requests, for the price
  // settings and the active schedule alike.
  EXPECT_EQ(held(), before);

  // A clean exit on SIGTERM also shows that the process lived through all of these requests.
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace
