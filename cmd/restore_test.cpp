// Every device the guards cut comes back: the max guard cuts a water heater's switch, and the
// service gives it back when guarding is switched off, when the switch was missing from the
// hub's inventory for a while, and at the pause's end when the next hold begins long after; the
// balance guard cuts a charger, and the charger gets back what it had when its session ends,
// while a charger no guard changed keeps what its user set.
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

// The binary's InfluxDB server, emptied for the test; null when there is none or it could not be
// emptied.
const Influxd* EmptiedInflux() {
  auto* influx = InfluxdEnvironment::Server();
  return influx != nullptr && influx->Reset() ? influx : nullptr;
}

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

const std::string kChargepoint = "pt:j1/mt:evt" + ServiceAddress(2, "chargepoint");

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
  const Influxd* influx = EmptiedInflux();
  ASSERT_NE(influx, nullptr);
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

// A pause of an hour, and the user's own hold of the switch from 55 minutes after its end: the
// pause was carried over the whole gap, keeping the switch off 55 minutes that nothing asked for.
// Only a gap that would start and stop the switch within minutes is bridged.
TEST_F(LoadwardenTest, APauseEndsAtItsPeriodWhenTheNextHoldBeginsLongAfter) {
  const Influxd* influx = EmptiedInflux();
  ASSERT_NE(influx, nullptr);
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  auto config = Guarding(*influx);
  config["max_guard"]["scale_down_period"] = "60m";
  auto lw = StartWith(config, Inventory());
  ASSERT_TRUE(lw);
  const Publisher publish = [&](std::string topic, std::shared_ptr<trelkit::TrelMessage> m) {
    Publish(std::move(topic), std::move(m));
  };
  const auto now = base::SystemClock::Instance().Now();
  const nlohmann::json hold = {{"device_id", 3},
                               {"from", now.Add(115min).FormatRFC3339()},
                               {"to", now.Add(120min).FormatRFC3339()},
                               {"tier", "override"},
                               {"type", "keep_scaled_down"},
                               {"source", "app"}};
  auto added = Answer("pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1",
                      trelkit::NewMessage("cmd.schedule.add_schedule_override", "schedule",
                                          "object", trelkit::ObjectValue{hold.dump()}));
  ASSERT_EQ(added["type"], "evt.schedule.schedule_override_report") << added.dump();
  ASSERT_TRUE(Overload(*adapter, publish)) << lw->Stderr();

  auto report = Ask(trelkit::NewNullMessage("cmd.schedule.get_active_schedule", "schedule"));
  std::optional<base::Duration> pause;
  if (report.is_object() && report["val"].is_array())
    for (const auto& s : report["val"])
      if (s.value("device_id", 0) == 3 && s.value("source", "") == "max_guard") {
        auto from = base::Time::ParseRFC3339(s.value("from", ""));
        auto to = base::Time::ParseRFC3339(s.value("to", ""));
        ASSERT_TRUE(from && to) << s.dump();
        pause = to->Sub(*from);
      }
  ASSERT_TRUE(pause) << report.dump();
  EXPECT_EQ(*pause, 60min) << report.dump();

  lw->Signal(SIGTERM);
  EXPECT_EQ(lw->Exit(), 0) << lw->Stderr();
}

// The switch 3 leaves the hub's inventory while the max guard holds it off, and is back with the
// next change. Seeing it gone, the guard ends its span at once; the span waits for the switch, and
// the switch is switched on when it is back.
TEST_F(LoadwardenTest, ACutSwitchMissingFromOneRefreshIsGivenBackWhenItReturns) {
  const Influxd* influx = EmptiedInflux();
  ASSERT_NE(influx, nullptr);
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  // The effective schedule is reported at start and then only after a processing of the spans.
  auto config = Guarding(*influx);
  config["schedule"] = {{"reporter_interval", "1h"}};
  auto lw = StartWith(config, Inventory());
  ASSERT_TRUE(lw);
  const Publisher publish = [&](std::string topic, std::shared_ptr<trelkit::TrelMessage> m) {
    Publish(std::move(topic), std::move(m));
  };
  ASSERT_TRUE(Overload(*adapter, publish)) << lw->Stderr();
  // The end of the switch's active span as the service reports it; empty when there is none.
  const auto spanEnd = [&] {
    auto report = Ask(trelkit::NewNullMessage("cmd.schedule.get_active_schedule", "schedule"));
    if (report.is_object() && report["val"].is_array())
      for (const auto& s : report["val"])
        if (s.value("device_id", 0) == 3 && s.value("status", "") == "active")
          return s.value("to", "");
    return std::string();
  };
  const std::string held = spanEnd();
  ASSERT_FALSE(held.empty());

  // One refresh without the switch, and a processing of the spans without it: the guard cuts its
  // span, which stays to be reverted.
  ServeInventory({BoilerSwitch(4), MainMeter(5)});
  ASSERT_TRUE(hub_->Notify(R"({"cmd":"delete","component":"device","id":3})"));
  const auto processedWithout = [&] {
    while (auto m = peer_->Next(30s)) {
      auto body = nlohmann::json::parse(m->payload, nullptr, false);
      if (!body.is_object() || body.value("type", "") != "evt.schedule.effective_schedule_report" ||
          !body.value("corid", "").empty() || !body["val"].is_array())
        continue;
      if (std::ranges::none_of(body["val"],
                               [](const auto& d) { return d.value("device_id", 0) == 3; }))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(processedWithout()) << lw->Stderr();
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string end = spanEnd();
        return !end.empty() && end != held;
      },
      30s))
      << lw->Stderr();

  // Back with the next one, with no state the hub knows of.
  ServeInventory(Inventory());
  const std::string back = *base::json::Write(BoilerSwitch(3));
  ASSERT_TRUE(hub_->Notify(R"({"cmd":"add","component":"device","id":3,"param":)" + back + "}"));
  EXPECT_EQ(Switched(*adapter, publish, 1, 30s), true) << lw->Stderr();

  lw->Signal(SIGTERM);
  EXPECT_EQ(lw->Exit(), 0) << lw->Stderr();
}

// The balance guard moves the charger from 16 A on three phases to one phase for an overload on
// L2, and the car leaves before the guard lets go. The charger is given back what it had: its
// lower current first, once while it is idle, which its adapter does not confirm; that neither
// repeats nor holds the charger's next commands: as soon as the car charges again the charger
// gets its 16 A and its three phases.
TEST_F(LoadwardenTest, AChargerWhoseSessionEndsWhileCutGetsBackWhatItHadOnceItCharges) {
  ASSERT_TRUE(ChargerAndMainMeterOverInflux(
      {{"log_level", "debug"},
       {"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}, {"execution_cooldown", "0s"}}},
       {"device_manager", {{"auto_start_backoff", "1ms"}}},
       {"balance_guard",
        BalanceGuardingCharger2({{"balancing_backoff_v2", "1ms"}, {"report_internals", true}})}}));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  auto service = Start({PhaseSwitchingCharger(2), MainMeter(5)});
  ASSERT_TRUE(service);
  Process& lw = *service;
  ASSERT_TRUE(ReportCharging(2)) << lw.Stderr();
  const auto mainMeter = [&](double l2) {
    Publish("pt:j1/mt:evt" + ServiceAddress(5, "meter_elec"),
            trelkit::NewMessage("evt.meter_ext.report", "meter_elec", "float_map",
                                trelkit::FloatMap{{"i1", 16}, {"i2", l2}, {"i3", 16}}));
  };
  // The balance guard's cycle sees the charger on three phases; the charger alone on the fuse
  // leaves nothing to do while its charging is not steady.
  ASSERT_TRUE(Eventually(
      [&] {
        Publish(kChargepoint,
                trelkit::NewStringMessage("evt.phase_mode.report", "chargepoint", "NL1L2L3"));
        mainMeter(16);
        return lw.WaitFor(R"("phase_mode": "NL1L2L3")", "stderr.txt", 500ms);
      },
      60s))
      << lw.Stderr();

  // The charger's 16 A and 16 A more on L2: 6 A left there, the charger goes to one phase.
  mainMeter(32);
  auto cut = adapter->Next(0, 30s);
  ASSERT_TRUE(cut) << lw.Stderr();
  ASSERT_EQ(cut->envelope["type"], "cmd.phase_mode.set") << cut->envelope.dump();
  ASSERT_NE(cut->envelope["val"], "NL1L2L3") << cut->envelope.dump();
  // The next pass gives the charger the current its one phase has room for.
  auto lowered = adapter->NextCurrent(1);
  ASSERT_TRUE(lowered) << lw.Stderr();

  // The car leaves: the charger is done, and its session has finished.
  Publish(kChargepoint, trelkit::NewStringMessage("evt.state.report", "chargepoint", "finished"));
  Publish(kChargepoint,
          trelkit::NewMessage(
              "evt.current_session.report", "chargepoint", "float", 1.5,
              trelkit::Props{{"finished_at", base::SystemClock::Instance().Now().FormatRFC3339()},
                             {"offered_current", std::to_string(*lowered)}}));
  std::size_t seen = 2;
  auto next = [&](base::Duration limit) {
    auto c = adapter->Next(seen, limit);
    if (!c) return std::string("none");
    ++seen;
    return c->envelope["type"].get<std::string>() + " " + c->envelope["val"].dump();
  };
  // Its one phase had room for more than 16 A: the current comes down first, once.
  ASSERT_GT(*lowered, 16);
  EXPECT_EQ(next(30s), "cmd.current_session.set_current 16") << lw.Stderr();
  EXPECT_EQ(next(5s), "none") << lw.Stderr();

  // The car is back, charging at the cut current on one phase; the phases follow the current.
  ASSERT_TRUE(ReportCharging(2, static_cast<double>(*lowered))) << lw.Stderr();
  EXPECT_EQ(next(10s), "cmd.current_session.set_current 16") << lw.Stderr();
  EXPECT_EQ(next(10s), R"(cmd.phase_mode.set "NL1L2L3")") << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

// A charger that only the price guard may control, at the 10 A on one phase that its user set in
// the charger's app: no guard ever changed it, so the end of its session and the start of the
// next send it nothing.
TEST_F(LoadwardenTest, AChargerNoGuardChangedKeepsItsUsersChoiceAcrossSessions) {
  ASSERT_TRUE(ChargerAndMainMeterOverInflux(
      {{"loadwarden", {{"enabled", true}, {"guard_interval", "1s"}, {"execution_cooldown", "0s"}}},
       {"device_manager", {{"auto_start_backoff", "1ms"}}},
       {"price_guard", {{"controlled_devices", {2}}}}}));
  auto adapter = ChargerAdapter::Start(broker_.Uri());
  ASSERT_NE(adapter, nullptr);
  auto service = Start({PhaseSwitchingCharger(2), MainMeter(5)});
  ASSERT_TRUE(service);
  Process& lw = *service;
  Publish(kChargepoint, trelkit::NewStringMessage("evt.phase_mode.report", "chargepoint", "NL1"));
  ASSERT_TRUE(ReportCharging(2, 10)) << lw.Stderr();

  Publish(kChargepoint, trelkit::NewStringMessage("evt.state.report", "chargepoint", "finished"));
  Publish(kChargepoint,
          trelkit::NewMessage(
              "evt.current_session.report", "chargepoint", "float", 1.5,
              trelkit::Props{{"finished_at", base::SystemClock::Instance().Now().FormatRFC3339()},
                             {"offered_current", "10"}}));
  ASSERT_TRUE(lw.WaitFor("device_manager:charging_session_detection:2", "data.db")) << lw.Stderr();
  EXPECT_FALSE(adapter->Next(0, 5s)) << lw.Stderr();
  // The next session: a charger that confirms what it is sent.
  ASSERT_TRUE(ReportCharging(2, 10)) << lw.Stderr();
  auto command = adapter->Next(0, 10s);
  EXPECT_FALSE(command) << command->envelope.dump() << lw.Stderr();

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace
