// Runs the built executable as the hub would: a configuration directory, a working directory and
// a real broker, stopped by a signal or a factory reset.
#include "cmd/loadwarden_test.h"

#include <signal.h>

#include <array>
#include <set>

namespace {

using namespace loadwarden::cmd::testing;

TEST_F(LoadwardenTest, AnswersDiscoveryAndStopsCleanlyOnSigterm) {
  // The working directory's file is laid over the defaults.
  Write(work_ / "config.json", R"({"log_format":"json","log_file":"lw.log"})");
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started", "lw.log")) << lw.Stderr();

  auto request = trelkit::NewNullMessage("cmd.discovery.request", "system");
  Publish("pt:j1/mt:cmd/rt:discovery", request);
  // The service's own reports (its status and effective schedule at start) may come first.
  auto answer = peer_->Next();
  while (answer && answer->topic != "pt:j1/mt:evt/rt:discovery") answer = peer_->Next();
  ASSERT_TRUE(answer);
  auto body = nlohmann::json::parse(answer->payload);
  EXPECT_EQ(body["corid"], request->UID);
  EXPECT_EQ(body["src"], "loadwarden");
  EXPECT_EQ(body["val"]["resource_name"], "loadwarden");
  EXPECT_EQ(body["val"]["resource_full_name"], "Loadwarden");
  EXPECT_EQ(body["val"]["instance_id"], "1");
  EXPECT_EQ(body["val"]["configs"], nullptr);
  // InfluxDB is down, so the store cannot seed the charger's meter history; the store builds its
  // list without it, and a later refresh seeds it.
  ASSERT_TRUE(lw.WaitFor("store: failed to retrieve the meter history", "lw.log")) << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  const std::string log = Read(work_ / "lw.log");
  std::vector<std::string> messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line);
    std::string msg = entry["msg"];
    if (msg.starts_with("application:")) messages.push_back(msg);
    if (msg == "failed to initialize loadwarden repository, continuing without it" ||
        msg == "store: failed to retrieve the meter history, the devices go on without it") {
      EXPECT_EQ(entry["level"], "error") << msg;
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"application: starting the application",
                                                "application: the application is started",
                                                "application: stopping the application",
                                                "application: the application is stopped"}));
  // Nor can the guards' database be set up; start-up goes on without it.
  EXPECT_THAT(log, HasSubstr("failed to initialize loadwarden repository, continuing without it"));
  EXPECT_THAT(log, Not(HasSubstr(kInfluxPassword)));
  EXPECT_TRUE(fs::exists(work_ / "data.db"));
}

TEST_F(LoadwardenTest, FollowsTheInventoryAndTheDeviceReportsOfTheHub) {
  auto* influx = InfluxdEnvironment::Server();
  ASSERT_NE(influx, nullptr);
  ASSERT_TRUE(influx->Reset());
  WriteConfig({{"influx_db_url", influx->Url()},
               {"influx_db_user", influx->User()},
               {"influx_db_password", influx->Password()}});
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  // The observer's first load, then the store seeding its new charger.
  ASSERT_TRUE(hub_->WaitForRequests(2)) << lw.Stderr();

  // The charger's reports reach the store through the device subscriptions, and session
  // detection stores what it announced (the reports go out again until the store has the charger).
  const std::string topic =
      "pt:j1/mt:evt" + loadwarden::devicemanager::testing::ServiceAddress(2, "chargepoint");
  auto started = trelkit::NewMessage("evt.current_session.report", "chargepoint", "float", 1.5,
                                     trelkit::Props{{"started_at", "2024-03-05T10:00:00Z"}});
  EXPECT_TRUE(Eventually(
      [&] {
        Publish(topic, trelkit::NewStringMessage("evt.state.report", "chargepoint", "charging"));
        Publish(topic, started);
        return Read(work_ / "data.db").find("device_manager:charging_session_detection:2") !=
               std::string::npos;
      },
      60s))
      << lw.Stderr();

  // A device added in the hub: the notification patches the inventory and the store seeds the
  // new meter.
  const std::string added = *base::json::Write(MainMeter(5));
  ASSERT_TRUE(hub_->Notify(R"({"cmd":"add","component":"device","id":5,"param":)" + added + "}"));
  ASSERT_TRUE(hub_->WaitForRequests(3)) << lw.Stderr();
  EXPECT_THAT(Requested(), ElementsAre("device", "state", "state"));

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(ContainsRegex("ERRO[^\n]*store: failed")));
  EXPECT_THAT(lw.Stderr(), HasSubstr("application: the application is stopped"));
}

// With a delivery area set, the first reporting run asks the cloud; its gzip'ed answer on the
// compressed cloud topic is stored and the price now is reported on the service's own topic.
TEST_F(LoadwardenTest, AsksTheCloudForPricesAndReportsThePriceNow) {
  WriteConfig({{"energy_price", {{"delivery_area", "NO1"}, {"vat_rate", 25}}}});
  auto cloud = TestClient::Connect(broker_.Uri(), "cloud");
  ASSERT_TRUE(cloud);
  ASSERT_TRUE((*cloud)->Subscribe("pt:j1/mt:cmd/rt:cloud/rn:loadwarden/ad:energy_price"));
  Process lw(work_, {"-c", config_.string()});
  auto request = (*cloud)->Next(30s);
  ASSERT_TRUE(request) << lw.Stderr();
  auto asked = nlohmann::json::parse(request->payload);
  EXPECT_EQ(asked["type"], "cmd.energy_price.get_schedule_report");
  EXPECT_EQ(asked["val"],
            nlohmann::json::parse(R"({"delivery_area":"NO1","vat_rate":25,"scale":100})"));

  // A flat price from a day ago to a day ahead, due in an hour.
  const nlohmann::json report = FlatPriceSchedule({{"vat_rate", 25}});
  auto answer = trelkit::NewMessage("evt.energy_price.schedule_report", "energy_price", "object",
                                    trelkit::ObjectValue{report.dump()});
  auto body = trelkit::NewMsgCompressor()->CompressTrelMsg(*answer);
  ASSERT_TRUE(body);
  ASSERT_TRUE((*cloud)->Publish("pt:j1c1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price", *body));

  std::optional<nlohmann::json> priceNow;
  while (auto m = peer_->Next(30s)) {
    auto envelope = nlohmann::json::parse(m->payload);
    if (m->topic == "pt:j1/mt:evt/rt:app/rn:loadwarden/ad:1" &&
        envelope["type"] == "evt.energy_price.report") {
      priceNow = envelope["val"];
      break;
    }
  }
  ASSERT_TRUE(priceNow) << lw.Stderr();
  EXPECT_EQ((*priceNow)["spot_price"], 100);
  EXPECT_EQ((*priceNow)["currency"], "NOK");
  EXPECT_EQ((*priceNow)["classification"], "low");
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// A stop signal ends the process cleanly whatever state the broker is in: while the connect
// ladder is still retrying a refusing broker, and after the broker went away (the stop then skips
// the unsubscriptions instead of failing on them).
TEST_F(LoadwardenTest, StopSignalsEndTheProcessWithStatusZeroWhateverTheBroker) {
  struct Case {
    std::string name;
    bool brokerGoneBeforeStart;
    std::string waitFor;
  };
  for (const auto& c : std::vector<Case>{
           {"refusing broker during the start", true, "Connecting to MQTT broker"},
           {"broker gone after the start", false, "application: the application is started"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(broker_.Running() || broker_.Start());
    if (c.brokerGoneBeforeStart) broker_.Stop();
    Process lw(work_, {"-c", config_.string()});
    ASSERT_TRUE(lw.WaitFor(c.waitFor)) << lw.Stderr();
    if (!c.brokerGoneBeforeStart) broker_.Stop();
    lw.Signal(SIGTERM);
    EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  }
}

TEST_F(LoadwardenTest, FactoryResetEndsTheProcessNormallyAndTheDefaultDirectoryIsHere) {
  // Without "-c" the defaults file is the working directory's own.
  fs::copy_file(config_ / "config.json", work_ / "config.json");
  Process lw(work_, {});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  Publish("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1",
          trelkit::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_NE(lw.Stderr().find("application: factory reset of the application data is completed"),
            std::string::npos)
      << lw.Stderr();
  EXPECT_TRUE(fs::exists(work_ / "config.json")) << "the defaults file is never removed";
}

TEST_F(LoadwardenTest, FactoryResetRemovesTheConfigurationFileAndItsBackup) {
  Write(work_ / "config.json", R"({"log_level": "debug"})");
  Write(work_ / "config.json.bak", R"({"log_level": "trace"})");
  const std::string defaults = Read(config_ / "config.json");
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  Publish("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1",
          trelkit::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(),
              HasSubstr("application: factory reset of the application data is completed"));
  EXPECT_FALSE(fs::exists(work_ / "config.json"));
  EXPECT_FALSE(fs::exists(work_ / "config.json.bak"));
  EXPECT_EQ(Read(config_ / "config.json"), defaults);
}

TEST_F(LoadwardenTest, LogLevelCommandsChangeAndSaveTheSetting) {
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  auto set = Ask(trelkit::NewStringMessage("cmd.log.set_level", "loadwarden", "WARN"));
  ASSERT_FALSE(set.is_null()) << lw.Stderr();
  EXPECT_EQ(set["type"], "evt.log.level_report");
  EXPECT_EQ(set["val"], "warning");
  auto saved = nlohmann::json::parse(Read(work_ / "config.json"));
  EXPECT_EQ(saved["log_level"], "WARN");
  EXPECT_EQ(saved["influx_db_password"], kInfluxPassword) << "the whole record is saved";

  auto get = Ask(trelkit::NewNullMessage("cmd.log.get_level", "loadwarden"));
  ASSERT_FALSE(get.is_null()) << lw.Stderr();
  EXPECT_EQ(get["val"], "WARN");

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(HasSubstr(kInfluxPassword)));
}

// Two sets of one setting published back to back by one client are applied in the order sent:
// the second is what the service keeps, in its answer to a get and in its file. Each round sends
// the value the last round kept first, so a swap shows.
TEST_F(LoadwardenTest, TwoSetsOfOneSettingSentBackToBackKeepTheSecond) {
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";
  struct Case {
    std::string service;
    std::string name;  // also the key in the service's section of the file
    std::array<nlohmann::json, 2> values;
  };
  auto set = [](const Case& c, const nlohmann::json& v) {
    const std::string type = "cmd.config.set_" + c.name;
    return v.is_string() ? trelkit::NewStringMessage(type, c.service, v.get<std::string>())
                         : trelkit::NewMessage(type, c.service, "float", v.get<double>());
  };
  for (const auto& c : std::vector<Case>{{"energy_price", "delivery_area", {"NO1", "NO2"}},
                                         {"max_guard", "hourly_energy_limit", {7.5, 9.5}}}) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 50; ++round) {
      const auto& second = c.values[round % 2];
      auto first = set(c, c.values[(round + 1) % 2]);
      auto last = set(c, second);
      Publish(topic, first);
      Publish(topic, last);
      std::set<std::string> unanswered = {first->UID, last->UID};
      while (!unanswered.empty()) {
        auto m = peer_->Next(30s);
        ASSERT_TRUE(m) << lw.Stderr();
        auto body = nlohmann::json::parse(m->payload, nullptr, false);
        if (body.is_object()) unanswered.erase(body.value("corid", ""));
      }
      auto get = Ask(trelkit::NewNullMessage("cmd.config.get_" + c.name, c.service));
      ASSERT_EQ(get["val"], second) << "round " << round;
      EXPECT_EQ(nlohmann::json::parse(Read(work_ / "config.json"))[c.service][c.name], second)
          << "round " << round;
    }
  }
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

TEST_F(LoadwardenTest, StartUpFailuresEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view text;
  };
  const std::string empty = (root_ / "empty").string();
  fs::create_directories(empty);
  fs::create_directories(root_ / "ftp");
  Write(root_ / "ftp" / "config.json", nlohmann::json{{"influx_db_url", "ftp://127.0.0.1:8086"},
                                                      {"influx_db_password", kInfluxPassword}}
                                           .dump());
  for (const auto& c : std::vector<Case>{
           {{"-c", empty}, 1, "failed to load configuration"},
           {{"-c", (root_ / "ftp").string()}, 1, "failed to create Influx DB client"},
           {{"-x"}, 2, "flag provided but not defined: -x"},
           {{"-h"}, 0, "Configuration directory."},
       }) {
    SCOPED_TRACE(c.text);
    Process lw(root_ / "empty", c.args);
    EXPECT_EQ(lw.Exit(), c.status);
    EXPECT_NE(lw.Stderr().find(c.text), std::string::npos) << lw.Stderr();
    EXPECT_THAT(lw.Stderr(), Not(HasSubstr(kInfluxPassword)));
  }
}

// The max guard's alert cannot be read: the legacy file is no file at all. The process ends
// with the one fatal line before it connects anywhere.
TEST_F(LoadwardenTest, AnUnreadableAlertStateEndsTheProcess) {
  fs::create_directories(work_ / "alert.json");
  Process lw(work_, {"-c", config_.string()});
  EXPECT_EQ(lw.Exit(), 1);
  EXPECT_THAT(lw.Stderr(), HasSubstr("failed to load alert state")) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(HasSubstr("application: starting the application")));
}

// The road from the fuse to the charger: the hub's main meter reports phase currents above what
// the fuse allows while the controlled charger charges, and the balance guard's lower current
// reaches the charger as its device command.
TEST_F(LoadwardenTest, AnOverloadedFuseLowersTheChargersCurrent) {
  auto* influx = InfluxdEnvironment::Server();
  ASSERT_NE(influx, nullptr);
  ASSERT_TRUE(influx->Reset());
  ServeInventory({BalancingCharger(2), MainMeter(5)});
  // The guard cycle runs every second, so the balance guard's action is applied within one; no
  // pause after a command, and a back-off after the charger started of a millisecond (zero
  // means the default of 30 s), so the first cycle acts.
  WriteConfig(
      {{"influx_db_url", influx->Url()},
       {"influx_db_user", influx->User()},
       {"influx_db_password", influx->Password()},
       {"log_level", "debug"},
       {"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}, {"execution_cooldown", "0s"}}},
       {"device_manager", {{"auto_start_backoff", "1ms"}}},
       {"balance_guard",
        {{"controlled_devices", {2}},
         {"fuse_limit", 25},
         {"sensitivity", "balanced"},
         {"report_internals", true}}}});
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  auto discovery = trelkit::NewNullMessage("cmd.discovery.request", "system");
  Publish("pt:j1/mt:cmd/rt:discovery", discovery);
  auto answer = peer_->Next();
  while (answer && answer->topic != "pt:j1/mt:evt/rt:discovery") answer = peer_->Next();
  ASSERT_TRUE(answer) << lw.Stderr();
  EXPECT_EQ(nlohmann::json::parse(answer->payload)["corid"], discovery->UID);

  // The charger charges at 16 A on every phase.
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();
  const std::string evt = "pt:j1/mt:evt";

  // 30 A on each phase of a 25 A fuse at "balanced" (22.5 A allowed): without the charger's 16 A
  // the household draws 14 A, which leaves floor(22.5 - 14 + 0.2) = 8 A for the charger.
  Publish(evt + ServiceAddress(5, "meter_elec"),
          trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                              trelkit::FloatMap{{"i1", 30}, {"i2", 30}, {"i3", 30}}));
  auto command = adapter->Next(0);
  ASSERT_TRUE(command) << lw.Stderr();
  EXPECT_EQ(command->topic, "pt:j1/mt:cmd" + ServiceAddress(2, "chargepoint"));
  EXPECT_EQ(command->envelope["type"], "cmd.current_session.set_current");
  EXPECT_EQ(command->envelope["val_t"], "int");
  EXPECT_LT(command->envelope["val"], 16);
  EXPECT_EQ(command->envelope["val"], 8);
  EXPECT_EQ(command->envelope["src"], "loadwarden");
  EXPECT_THAT(lw.Stderr(), HasSubstr("Balance guard recommendations:"));

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  // The charger confirmed the new current, so the execution logged a success and nothing else
  // was sent.
  EXPECT_FALSE(adapter->Next(1, 0s)) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(ContainsRegex("ERRO[^\n]*(manager|loadwarden|balance_guard):")));
}

}  // namespace
