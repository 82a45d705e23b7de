// The service keeps guarding when what it depends on fails: InfluxDB absent at start, the broker
// gone for longer than a command can wait, a command lost to a broker restart, and a meter that
// reports what no household meter can give.
#include <signal.h>

#include <atomic>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

const std::string kEvt = "pt:j1/mt:evt";

// Guarding of the balancing charger 2 on a 25 A fuse: the guard cycle every `interval`, no pause
// after a command, and a back-off of a millisecond after the charger started, so the first cycle
// acts. InfluxDB stays at the fixture's closed port.
nlohmann::json Guarding(std::string interval = "1s") {
  return {{"loadwarden",
           {{"enabled", true}, {"guard_interval", interval}, {"execution_cooldown", "0s"}}},
          {"device_manager", {{"auto_start_backoff", "1ms"}}},
          {"balance_guard",
           {{"controlled_devices", {2}}, {"fuse_limit", 25}, {"sensitivity", "balanced"}}}};
}

std::shared_ptr<trelkit::TrelMessage> MeterReport(trelkit::FloatMap values) {
  return trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map", std::move(values));
}

// 30 A on each phase of the 25 A fuse while the charger takes 16 A: the household draws 14 A,
// which leaves floor(22.5 - 14 + 0.2) = 8 A for the charger.
trelkit::FloatMap Overload() { return {{"i1", 30}, {"i2", 30}, {"i3", 30}}; }

// How long ago the command was made, by its "ctime".
base::Duration Age(const ChargerAdapter::Command& command) {
  auto envelope = trelkit::NewMessageFromBytes(command.envelope.dump());
  if (!envelope) return base::Duration::max();
  return base::SystemClock::Instance().Now().Sub((*envelope)->GetCreationTime());
}

// A device adapter whose answers never come, as when the commands are lost: it counts the
// commands that would change the device.
class DeafAdapter {
 public:
  explicit DeafAdapter(const std::string& uri) {
    auto peer = trelkit::testing::TrelPeer::Start(
        uri, {"pt:j1/mt:cmd/rt:dev/#"},
        [this](const std::string&, const trelkit::TrelMessage& command) {
          if (!command.Type.ends_with(".get_report")) ++commands_;
          return std::vector<trelkit::testing::TrelPeer::Reply>{};
        });
    if (peer) peer_ = std::move(*peer);
  }
  bool Started() const { return peer_ != nullptr; }
  int Commands() const { return commands_; }

 private:
  std::atomic<int> commands_{0};
  std::unique_ptr<trelkit::testing::TrelPeer> peer_;  // last: its thread stops first
};

void Report(TestClient& client, trelkit::FloatMap values) {
  auto body = MeterReport(std::move(values))->SerializeToJson();
  ASSERT_TRUE(body);
  ASSERT_TRUE(client.Publish(kEvt + ServiceAddress(5, "meter_elec"), *body));
}

// The service guarding a charging charger whose adapter is `deaf`, once the command that answers
// an overload has reached that adapter, which confirms nothing.
class LostCommandTest : public LoadwardenTest {
 protected:
  void LoseTheOverloadsCommand(std::unique_ptr<DeafAdapter>& deaf,
                               std::unique_ptr<Process>& service) {
    deaf = std::make_unique<DeafAdapter>(broker_.Uri());
    ASSERT_TRUE(deaf->Started());
    service = StartWith(Guarding(), {BalancingCharger(2), MainMeter(5)});
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(ReportCharging(2)) << service->Stderr();
    Report(*peer_, Overload());
    ASSERT_TRUE(Eventually([&] { return deaf->Commands() > 0; }, 30s)) << service->Stderr();
  }
};

TEST_F(LoadwardenTest, WithoutInfluxDbTheDevicesAreGuardedAtOnce) {
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  auto service = StartWith(Guarding(), {BalancingCharger(2), MainMeter(5)});
  ASSERT_NE(service, nullptr);
  Process& lw = *service;

  // The store builds its list without the meter history: ready, with the main meter.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    auto m = peer_->Next(
        std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now()));
    if (!m) break;
    auto body = nlohmann::json::parse(m->payload);
    ready = body["type"] == "evt.loadwarden.status_report" &&
            body["val"] == nlohmann::json{{"ready", true}, {"meter", true}};
  }
  ASSERT_TRUE(ready) << lw.Stderr();

  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();
  Report(*peer_, Overload());
  ASSERT_EQ(adapter->NextCurrent(0), 8) << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
  EXPECT_EQ(Count(lw.Stderr(),
                  "store: failed to retrieve the meter history, the devices go on without it"),
            1u)
      << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), Not(HasSubstr("store: failed to refresh devices")));
}

// The overload's command is decided around the broker's stop (on the report itself, often just
// before the service notices the loss, or at a cycle every 3 s while the broker is gone) and the
// broker is away longer than the 2 s a charger's command waits for its confirmation here: such a
// command never arrives, whatever the household draws by then.
TEST_F(LoadwardenTest, NoCommandOutlivesItsConfirmationTimeOutAcrossABrokerOutage) {
  auto before = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(before, nullptr);
  auto guarding = Guarding("3s");
  guarding["device_manager"]["device_timeout"] = "2s";
  auto service = StartWith(guarding, {BalancingCharger(2), MainMeter(5)});
  ASSERT_NE(service, nullptr);
  Process& lw = *service;
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();

  Report(*peer_, Overload());
  broker_.Stop();
  std::this_thread::sleep_for(3s);  // the outage itself, which outlasts the command's wait
  ASSERT_TRUE(broker_.Start());
  // Subscribed before the service is back: its reconnection waits for its growing pause.
  auto after = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(after, nullptr);
  auto household = TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(household);
  const std::string established = "Connection established with MQTT broker";
  ASSERT_TRUE(Eventually([&] { return Count(lw.Stderr(), established) >= 2; }, 60s)) << lw.Stderr();
  // The load is gone meanwhile.
  Report(**household, {{"i1", 10}, {"i2", 10}, {"i3", 10}});

  std::size_t seen = 0;
  while (auto command = after->Next(seen, 10s)) {
    ++seen;
    EXPECT_LT(Age(*command), 2s) << command->envelope.dump();
    EXPECT_NE(command->envelope["type"], "cmd.charge.stop") << command->envelope.dump();
  }
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// The charger's command is lost (nobody confirms it), then the broker restarts: the command
// decided before the loss is not sent again on the connection's return, when nothing says what
// the household draws and the device's adapter may not be back yet; the next main-meter report
// decides again, and its command follows at once instead of the charger staying busy for the
// rest of its 30 s wait and the back-off after it.
TEST_F(LostCommandTest, ACommandLostToABrokerRestartIsDecidedAgainFromTheNextReport) {
  std::unique_ptr<DeafAdapter> deaf;
  std::unique_ptr<Process> service;
  ASSERT_NO_FATAL_FAILURE(LoseTheOverloadsCommand(deaf, service));
  Process& lw = *service;

  ASSERT_TRUE(broker_.Restart());
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  auto household = TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(household);
  const std::string established = "Connection established with MQTT broker";
  ASSERT_TRUE(Eventually([&] { return Count(lw.Stderr(), established) >= 2; }, 60s)) << lw.Stderr();
  // Guard cycles every second and the end of the lost command's wait pass without a command.
  EXPECT_FALSE(adapter->Next(0, 5s)) << adapter->Next(0, 0s)->envelope.dump();

  const auto reported = std::chrono::steady_clock::now();
  Report(**household, Overload());
  ASSERT_EQ(adapter->NextCurrent(0, 10s), 8) << lw.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - reported, 10s);
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// The broker restarts while the charger's command awaits its confirmation, and the main meter
// reports before the charger's adapter has subscribed again: the command decided on that report
// reaches nobody but a bystander. The charger's first report shows its adapter back, and the
// command follows at once instead of after the rest of its 30 s wait and the back-off after it.
TEST_F(LostCommandTest, ACommandSentBeforeTheChargersAdapterIsBackFollowsItsFirstReport) {
  std::unique_ptr<DeafAdapter> deaf;
  std::unique_ptr<Process> service;
  ASSERT_NO_FATAL_FAILURE(LoseTheOverloadsCommand(deaf, service));
  Process& lw = *service;
  deaf.reset();

  ASSERT_TRUE(broker_.Restart());
  auto bystander = TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(bystander);
  ASSERT_TRUE((*bystander)->Subscribe("pt:j1/mt:cmd/rt:dev/#"));
  auto household = TestClient::Connect(broker_.Uri());
  ASSERT_TRUE(household);
  const std::string established = "Connection established with MQTT broker";
  ASSERT_TRUE(Eventually([&] { return Count(lw.Stderr(), established) >= 2; }, 60s)) << lw.Stderr();
  // The meter reports every second, as one does: the service subscribes again only after it logs
  // its connection.
  std::optional<trelkit::MqttReceived> lost;
  for (int i = 0; i < 30 && !lost; ++i) {
    Report(**household, Overload());
    lost = (*bystander)->Next(1s);
  }
  ASSERT_TRUE(lost) << lw.Stderr();
  EXPECT_THAT(lost->payload, HasSubstr("cmd.current_session.set_current"));

  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  Publish(kEvt + ServiceAddress(2, "chargepoint"),
          trelkit::NewStringMessage("evt.state.report", "chargepoint", "charging"));
  ASSERT_EQ(adapter->NextCurrent(0, 5s), 8) << lw.Stderr();
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// Readings of the main meter that no household meter can give are refused with one warning per
// reading name and stretch, and the energy status (the max guard's view) stays what the sound
// readings make it; a negative phase current is taken as the current it is, and the balance
// guard answers it as the overload it is.
TEST_F(LoadwardenTest, ReadingsNoHouseholdMeterCanGiveAreRefused) {
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  auto service = StartWith(Guarding(), {BalancingCharger(2), MainMeter(5)});
  ASSERT_NE(service, nullptr);
  Process& lw = *service;
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();

  const std::string refused = "store: refused a reading no household meter can give";
  struct Case {
    std::string name;
    trelkit::FloatMap values;
    int repeats;
  };
  const auto energyStatus = [&] {
    auto status = Ask(trelkit::NewNullMessage("cmd.max_guard.get_energy_status", "max_guard"));
    EXPECT_EQ(status["type"], "evt.max_guard.energy_status_report") << status.dump();
    return status;
  };
  std::size_t warnings = 0;
  double sound = 2000;
  for (const auto& c : std::vector<Case>{
           {"a power of a terawatt", {{"p_import", 1e12}}, 1},
           {"a power near the largest number, three times", {{"p_import", 1e308}}, 3},
           {"a negative import power", {{"p_import", -500}}, 1},
           {"a negative import energy", {{"e_import", -3}}, 1},
       }) {
    SCOPED_TRACE(c.name);
    // A sound reading first ends the stretch of the last case's refusals; the refused ones follow
    // once it is taken.
    sound += 100;
    Report(*peer_, {{"p_import", sound}, {"e_import", 100}});
    ASSERT_TRUE(Eventually([&] { return energyStatus()["val"]["power"] == sound; }, 30s))
        << lw.Stderr();
    for (int i = 0; i < c.repeats; ++i) Report(*peer_, c.values);
    ++warnings;
    ASSERT_TRUE(Eventually([&] { return Count(lw.Stderr(), refused) >= warnings; }, 30s))
        << lw.Stderr();

    auto status = energyStatus();
    EXPECT_EQ(status["val"]["power"], sound) << status.dump();
    // Some 2 kW for the whole hour would be some 2 kWh.
    EXPECT_LT(status["val"]["energy"].get<double>(), 10) << status.dump();
  }
  EXPECT_EQ(Count(lw.Stderr(), refused), warnings) << lw.Stderr();

  Report(*peer_, {{"i1", -30}, {"i2", 30}, {"i3", 30}});
  ASSERT_EQ(adapter->NextCurrent(0), 8) << lw.Stderr();
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// The main meter of a house with solar panels whose plain report gives the net power: negative
// while the house exports. It answers each report request at once, alternately importing and
// exporting 3 kW.
class ExportingMeter {
 public:
  explicit ExportingMeter(const std::string& uri) {
    auto peer = trelkit::testing::TrelPeer::Start(
        uri, {"pt:j1/mt:cmd/rt:dev/#"},
        [this](const std::string& topic, const trelkit::TrelMessage& command) {
          std::vector<trelkit::testing::TrelPeer::Reply> replies;
          if (command.Type != "cmd.meter.get_report") return replies;
          const double watts = served_++ % 2 == 0 ? 3000 : -3000;
          auto report = trelkit::NewMessage("evt.meter.report", "meter_elec", "float", watts,
                                            trelkit::Props{{"unit", "W"}});
          std::string evt = topic;
          evt.replace(evt.find("/mt:cmd/"), 8, "/mt:evt/");
          replies.push_back({evt, trelkit::testing::TrelPeer::Json(*report)});
          return replies;
        });
    if (peer) peer_ = std::move(*peer);
  }
  bool Started() const { return peer_ != nullptr; }
  int Served() const { return served_; }

  static prime::Device Device(std::int64_t id) {
    using loadwarden::devicemanager::testing::InventoryService;
    auto d = loadwarden::devicemanager::testing::InventoryDevice(
        id, "Main",
        {{"meter_elec",
          InventoryService({"cmd.meter.get_report", "evt.meter.report"}, {{"sup_units", {"W"}}})}});
    d.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
    return d;
  }

 private:
  std::atomic<int> served_{0};
  std::unique_ptr<trelkit::testing::TrelPeer> peer_;  // last: its thread stops first
};

// An exporting reading confirms its refresh as any other: the max guard's refreshes follow one
// another at its interval instead of each waiting out the device time-out (30 s). The energy
// status shows the export as the power it is, and the hour's energy, which counts the import
// alone, never goes down.
TEST_F(LoadwardenTest, AMainMeterThatExportsIsReadAndNeverLowersTheHoursEnergy) {
  ExportingMeter meter(broker_.Uri());
  ASSERT_TRUE(meter.Started());
  auto service =
      StartWith({{"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}}},
                 {"max_guard", {{"guard_interval", "1s"}, {"power_refresh_interval", "1s"}}}},
                {ExportingMeter::Device(5)});
  ASSERT_NE(service, nullptr);
  Process& lw = *service;
  ASSERT_TRUE(Eventually([&] { return meter.Served() >= 8; }, 60s)) << meter.Served() << " served\n"
                                                                    << lw.Stderr();

  std::string hour;  // the energy is compared within one clock hour
  double energy = 0;
  bool imported = false, exported = false;
  ASSERT_TRUE(Eventually(
      [&] {
        auto status = Ask(trelkit::NewNullMessage("cmd.max_guard.get_energy_status", "max_guard"));
        if (!status.is_object() || !status["val"].is_object()) return false;
        const auto& v = status["val"];
        const std::string at = v["time"].get<std::string>().substr(0, 13);
        if (at == hour) {
          EXPECT_GE(v["energy"].get<double>(), energy) << v.dump();
        }
        hour = at;
        energy = v["energy"].get<double>();
        imported = imported || v["power"] == 3000;
        exported = exported || v["power"] == -3000;
        return imported && exported;
      },
      60s))
      << lw.Stderr();
  EXPECT_EQ(Count(lw.Stderr(), "failed to refresh power measurement"), 0) << lw.Stderr();
  EXPECT_EQ(Count(lw.Stderr(), "refused a reading no household meter can give"), 0);
  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace

LW_BROKER_TESTS("LostCommandTest.*");
