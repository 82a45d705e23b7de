// Every device the guards cut comes back: the max guard cuts a water heater's switch, and the
// service gives it back when guarding is switched off.
#include <signal.h>

#include <functional>

#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;
namespace dmt = loadwarden::devicemanager::testing;
using loadwarden::timeseries::testing::Influxd;
using Publisher = std::function<void(std::string, std::shared_ptr<trelkit::TrelMessage>)>;

// A water heater behind a switch: a controller the max guard may cut.
prime::Device BoilerSwitch(std::int64_t id) {
  auto d = dmt::InventoryDevice(
      id, "Boiler",
      {{"meter_elec", dmt::MeterService()}, {"out_bin_switch", dmt::SwitchService()}});
  d.Type = {{"type", "boiler"}};
  return d;
}

// The hub's inventory: the switches 3 and 4 and a main meter.
std::vector<prime::Device> Inventory() { return {BoilerSwitch(3), BoilerSwitch(4), MainMeter(5)}; }

// The real InfluxDB, guarding on, a guard cycle every second and no pause after a command; the
// max guard controls the switch 3 and acts at once on a draw above its limit of 1 kWh an hour.
nlohmann::json Guarding(const Influxd& influx) {
  return {
      {"influx_db_url", influx.Url()},
      {"influx_db_user", influx.User()},
      {"influx_db_password", influx.Password()},
      {"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}, {"execution_cooldown", "0s"}}},
      {"max_guard",
       {{"controlled_devices", {3}},
        {"hourly_energy_limit", 1},
        {"guard_interval", "1s"},
        {"power_refresh_interval", "1h"},
        {"minimal_time_left", "2h"},
        {"scale_down_period", "10m"}}},
      // Only so that the user may put an override on the switch 4.
      {"price_guard", {{"controlled_devices", {4}}}}};
}

void Report(const Publisher& publish, bool on) {
  publish("pt:j1/mt:evt" + ServiceAddress(3, "out_bin_switch"),
          trelkit::NewBoolMessage("evt.binary.report", "out_bin_switch", on));
}

void Draw(const Publisher& publish, double watts) {
  publish("pt:j1/mt:evt" + ServiceAddress(5, "meter_elec"),
          trelkit::NewMessage("evt.meter.report", "meter_elec", "float", watts,
                              trelkit::Props{{"unit", "W"}}));
}

// The `seen`-th command after the ones before, a switching of the switch 3, confirmed as the
// switch would: its new state, or nullopt when none came within `limit`.
std::optional<bool> Switched(ChargerAdapter& adapter, const Publisher& publish, std::size_t seen,
                             base::Duration limit) {
  auto command = adapter.Next(seen, limit);
  if (!command) return std::nullopt;
  EXPECT_EQ(command->topic, "pt:j1/mt:cmd" + ServiceAddress(3, "out_bin_switch"));
  EXPECT_EQ(command->envelope["type"], "cmd.binary.set");
  const bool on = command->envelope["val"] == true;
  Report(publish, on);
  return on;
}

// The switch 3 is on and the main meter draws 50 kW, until the max guard switches the switch
// off; then the draw is back to normal, so that nothing more is cut.
bool Overload(ChargerAdapter& adapter, const Publisher& publish) {
  std::optional<bool> cut;
  Eventually(
      [&] {
        Report(publish, true);
        Draw(publish, 50000);
        cut = Switched(adapter, publish, 0, 200ms);
        return cut.has_value();
      },
      60s);
  Draw(publish, 100);
  return cut == false;
}

TEST_F(LoadwardenTest, SwitchingGuardingOffGivesBackTheCutSwitch) {
  auto* influx = InfluxdEnvironment::Server();
  ASSERT_NE(influx, nullptr);
  ASSERT_TRUE(influx->Reset());
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  auto lw = StartWith(Guarding(*influx), Inventory());
  ASSERT_TRUE(lw);
  const Publisher publish = [&](std::string topic, std::shared_ptr<trelkit::TrelMessage> m) {
    Publish(std::move(topic), std::move(m));
  };
  ASSERT_TRUE(Overload(*adapter, publish)) << lw->Stderr();

  auto set = Ask(trelkit::NewBoolMessage("cmd.config.set_enabled", "loadwarden", false));
  ASSERT_EQ(set["type"], "evt.config.enabled_report") << lw->Stderr();
  EXPECT_EQ(Switched(*adapter, publish, 1, 10s), true) << lw->Stderr();

  lw->Signal(SIGTERM);
  EXPECT_EQ(lw->Exit(), 0) << lw->Stderr();
  EXPECT_THAT(lw->Stderr(), Not(HasSubstr("failed to give back the guarded devices")));
}

}  // namespace
