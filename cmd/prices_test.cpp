// The executable's price schedule as the hub's cloud serves it: the request, the cloud's answer and
// the schedule report the service publishes from what it stored.
#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

constexpr const char* kCloudCommands = "pt:j1/mt:cmd/rt:cloud/rn:loadwarden/ad:energy_price";
constexpr const char* kCloudEvents = "pt:j1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price";
constexpr const char* kOwnEvents = "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1";

// A manual tariff without an end reaches every price, whichever form the cloud echoes the open
// end in: the service asks with the tariff, the cloud sends it back with its schedule, and the
// stored schedule's prices carry its fee.
TEST_F(LoadwardenTest, AManualTariffEchoedByTheCloudGivesItsFeeWhateverFormItsOpenEndHas) {
  const nlohmann::json tariff = nlohmann::json::parse(R"({
      "valid_from": "2024-01-01T00:00:00Z", "valid_to": null,
      "rules": [{"hour_from": 0, "hour_to": 0, "days": [0, 1, 2, 3, 4, 5, 6],
                 "months": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], "holidays_mode": 0,
                 "price": 35, "scale": 100}]})");
  WriteConfig({{"energy_price", {{"delivery_area", "NO1"}, {"manual_tariff", tariff}}}});
  struct Case {
    std::string name;
    nlohmann::json echoedEnd;
  };
  for (const Case& c : {Case{"zero_time", "0001-01-01T00:00:00Z"}, Case{"null", nullptr}}) {
    SCOPED_TRACE(c.name);
    auto cloud = TestClient::Connect(broker_.Uri(), "cloud-" + c.name);
    ASSERT_TRUE(cloud);
    ASSERT_TRUE((*cloud)->Subscribe(kCloudCommands));
    auto app = TestClient::Connect(broker_.Uri(), "app-" + c.name);
    ASSERT_TRUE(app);
    ASSERT_TRUE((*app)->Subscribe(kOwnEvents));
    const fs::path work = work_ / c.name;
    fs::create_directories(work);
    Process lw(work, {"-c", config_.string()});

    auto request = (*cloud)->Next(30s);
    ASSERT_TRUE(request) << lw.Stderr();
    auto asked = nlohmann::json::parse(request->payload)["val"];
    ASSERT_EQ(asked["energy_tariffs"].size(), 1u) << asked.dump();
    nlohmann::json echoed = asked["energy_tariffs"];
    echoed[0]["valid_to"] = c.echoedEnd;
    auto answer = trelkit::NewMessage(
        "evt.energy_price.schedule_report", "energy_price", "object",
        trelkit::ObjectValue{FlatPriceSchedule({{"energy_tariffs", echoed}}).dump()});
    ASSERT_TRUE((*cloud)->Publish(kCloudEvents, *answer->SerializeToJson()));

    std::optional<nlohmann::json> report;
    while (auto m = (*app)->Next(30s)) {
      auto envelope = nlohmann::json::parse(m->payload);
      if (envelope["type"] == "evt.energy_price.schedule_report") {
        report = envelope["val"];
        break;
      }
    }
    ASSERT_TRUE(report) << lw.Stderr();
    ASSERT_EQ((*report)["prices"].size(), 48u) << "the echoed schedule was not stored";
    for (const auto& price : (*report)["prices"]) {
      EXPECT_EQ(price["operator_fee"], 35) << price.dump();
      EXPECT_EQ(price["value"], 135) << price.dump();
    }
    EXPECT_EQ((*report)["energy_tariffs"][0]["valid_to"], "0001-01-01T00:00:00Z");
    lw.Signal(SIGTERM);
    EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  }
}

}  // namespace
