#include "cmd/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file/testing/temp_dir.h"
#include "base/log.h"
#include "internal/timeseries/testing/influxd.h"

namespace loadwarden::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Nothing here connects: the transport connects when the application starts, and InfluxDB is
// down, so only the guards' database set-up reaches out, and fails.
class GraphTest : public ::testing::Test {
 protected:
  // The configuration as start-up hands it over: loaded from a defaults file and initialised.
  std::shared_ptr<config::Service> Down() const {
    std::ofstream(work_ / "config.json") << nlohmann::json{
        {"mqtt_server_uri", "tcp://127.0.0.1:1"},
        {"mqtt_client_id_prefix", "lw-graph-test"},
        {"influx_db_url", timeseries::testing::UnusedAddress()},
        {"influx_db_user", "lw"},
        {"influx_db_password", "influx-secret"}}.dump();
    auto cfg = config::NewConfigService(work_.string(), work_.string(), *env_);
    EXPECT_TRUE(cfg->Load());
    cfg->Model().Initialize();
    return cfg;
  }

  const std::unique_ptr<base::Environment> env_ = base::NewSystemEnvironment();
  base::file::testing::TempDir dir_{"graph"};
  fs::path work_ = dir_.path();
};

TEST_F(GraphTest, BuildMakesEachSlotOnceInputsFirst) {
  base::log::CapturingSink logs;
  Graph graph(Down(), *env_);
  auto app = graph.Build();
  ASSERT_TRUE(app) << app.error().Text();

  // The transport, then the routes' inputs, the tasks', the services' and the resetters', each
  // after what it is built from. The scheduler's eligible-device providers follow it at once.
  const std::vector<std::string> order = {"mqtt transport",
                                          "prime client",
                                          "event manager",
                                          "prime observer",
                                          "device extractor",
                                          "influx client",
                                          "series repository",
                                          "device store",
                                          "device manager",
                                          "database",
                                          "scheduler",
                                          "energy price manager",
                                          "price guard manager",
                                          "device watcher",
                                          "max guard alert state",
                                          "max guard engine",
                                          "notification service",
                                          "timeline manager",
                                          "operation logger",
                                          "balance guard detector",
                                          "loadwarden repository",
                                          "max guard manager",
                                          "balance guard state",
                                          "balance guard engine",
                                          "balance guard manager",
                                          "schedule executor",
                                          "loadwarden manager",
                                          "charging-schedules validator",
                                          "loadwarden reporter",
                                          "max guard reporter",
                                          "price guard reporter",
                                          "balance guard reporter",
                                          "balance guard watcher",
                                          "schedule reporter",
                                          "activation reporter",
                                          "session detector",
                                          "price guard notifier",
                                          "event listener"};
  EXPECT_EQ(graph.Built(), order);

  // The InfluxDB client stops first, ending requests the handlers wait on; the database last,
  // after the handlers and the executions that still write to it, and after the balance guard's
  // state, which stores its last guardianship at the stop.
  auto services = graph.getServices();
  ASSERT_EQ(services.size(), 6u);
  EXPECT_EQ(services[0],
            std::static_pointer_cast<brackenfold::root::Service>(graph.getInfluxClient()));
  EXPECT_EQ(services[1],
            std::static_pointer_cast<brackenfold::root::Service>(graph.getLoadwardenRepository()));
  EXPECT_EQ(services[2],
            std::static_pointer_cast<brackenfold::root::Service>(graph.getEventListener()));
  EXPECT_EQ(services[3], std::static_pointer_cast<brackenfold::root::Service>(
                             graph.getLoadwardenScheduleExecutor()));
  EXPECT_EQ(services[4],
            std::static_pointer_cast<brackenfold::root::Service>(graph.getBalanceGuardState()));
  EXPECT_EQ(services[5], std::static_pointer_cast<brackenfold::root::Service>(graph.getDatabase()));

  // The handlers subscribe in this order.
  EXPECT_THAT(
      graph.getEventListener()->SubscriptionIds(),
      ElementsAre(
          "device_manager_device_change_handler", "device_manager_session_detection_handler",
          "loadwarden_schedule_update_handler", "schedule_schedule_processed_handler",
          "loadwarden_device_refresh_handler", "max_guard_device_refresh_handler",
          "max_guard_configuration_change_handler", "price_guard_device_refresh_handler",
          "price_guard_scaling_operation_handler", "price_guard_session_lifecycle_handler",
          "price_guard_configuration_change_handler", "price_guard_notification_handler",
          "balance_guard_main_meter_current_update_handler",
          "balance_guard_device_current_update_handler",
          "balance_guard_charger_state_update_handler", "balance_guard_device_refresh_handler",
          "energy_price_configuration_change_handler", "loadwarden_enabled_change_handler",
          "loadwarden_session_finished_handler"));

  // The service's own topic, the cloud's price schedule plain and gzip'ed, the hub's central
  // service, the adapters' charge point and meter events, then the device manager's six; the
  // builder adds discovery and the gateway's factory reset.
  EXPECT_THAT(
      graph.topics(),
      ElementsAre("pt:j1/+/rt:app/rn:loadwarden/ad:1",
                  "pt:j1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price",
                  "pt:j1c1/mt:evt/rt:cloud/rn:loadwarden/ad:energy_price",
                  "pt:j1/mt:evt/rt:app/rn:corlund/ad:1", "pt:j1/mt:evt/rt:dev/+/+/sv:chargepoint/+",
                  "pt:j1/mt:evt/rt:dev/+/+/sv:meter_elec/+", "+/+/rt:dev/+/+/sv:meter_elec/#",
                  "+/+/rt:dev/+/+/sv:out_bin_switch/#", "+/+/rt:dev/+/+/sv:chargepoint/#",
                  "+/+/rt:dev/+/+/sv:thermostat/#", "+/+/rt:dev/+/+/sv:water_heater/#",
                  "+/mt:cmd/rt:dev/#"));

  // Later requests are served from the slots.
  auto store = graph.getDeviceStore();
  auto client = graph.getInfluxClient();
  auto points = graph.getLoadwardenRepository();
  auto scheduler = graph.getScheduler();
  auto manager = graph.getLoadwardenManager();
  auto reporter = graph.getLoadwardenReporter();
  auto maxGuard = graph.getMaxGuardManager();
  auto maxGuardReporter = graph.getMaxGuardReporter();
  auto alert = graph.getMaxGuardAlertState();
  EXPECT_EQ(graph.getMaxGuardManager(), maxGuard);
  EXPECT_EQ(graph.getMaxGuardReporter(), maxGuardReporter);
  EXPECT_EQ(graph.getScheduler(), scheduler);
  EXPECT_EQ(graph.getLoadwardenManager(), manager);
  EXPECT_EQ(graph.getLoadwardenReporter(), reporter);
  auto prices = graph.getEnergyPriceManager();
  EXPECT_EQ(graph.getEnergyPriceManager(), prices);
  auto balanceGuard = graph.getBalanceGuardManager();
  auto detector = graph.getBalanceGuardDetector();
  EXPECT_EQ(graph.getBalanceGuardManager(), balanceGuard);
  EXPECT_EQ(graph.getBalanceGuardDetector(), detector);
  EXPECT_EQ(graph.getBalanceGuardState(), graph.getBalanceGuardState());
  EXPECT_EQ(graph.getBalanceGuardEngine(), graph.getBalanceGuardEngine());
  EXPECT_EQ(graph.getBalanceGuardWatcher(), graph.getBalanceGuardWatcher());
  EXPECT_EQ(graph.getBalanceGuardReporter(), graph.getBalanceGuardReporter());
  EXPECT_EQ(graph.getPriceGuardReporter(), graph.getPriceGuardReporter());
  EXPECT_EQ(graph.getPriceGuardNotifier(), graph.getPriceGuardNotifier());
  EXPECT_EQ(graph.getPriceGuardChargingSchedulesValidator(),
            graph.getPriceGuardChargingSchedulesValidator());
  EXPECT_EQ(graph.getActivationReporter(), graph.getActivationReporter());
  EXPECT_EQ(graph.getDeviceStore(), store);
  EXPECT_EQ(graph.getInfluxClient(), client);
  EXPECT_EQ(graph.getLoadwardenRepository(), points);
  EXPECT_EQ(graph.Built(), order);

  // A factory reset forgets the user's settings first, then the store, then the hour's alert.
  auto resetters = graph.getResetters();
  ASSERT_EQ(resetters.size(), 3u);
  EXPECT_EQ(resetters[2], std::static_pointer_cast<brackenfold::root::Resetter>(alert));

  // With InfluxDB down the guards' database is not set up; that is the one line, and start-up
  // goes on with the repository as it is.
  auto entries = logs.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, base::log::Level::kError);
  EXPECT_EQ(entries[0].message,
            "failed to initialize loadwarden repository, continuing without it");
  ASSERT_EQ(entries[0].fields.size(), 1u);
  EXPECT_EQ(entries[0].fields[0].key, "error");
  EXPECT_EQ(entries[0].fields[0].value.find("influx-secret"), std::string::npos);
  ASSERT_NE(points, nullptr);
  // The set-up is tried again, by a later Init as by the queued points' first write.
  EXPECT_FALSE(points->Init());
}

// A guard manager asked for before the scheduler exists: the scheduler's factory registers the
// guards, which asks for that very manager again. A second manager would be registered and lost.
TEST_F(GraphTest, AFactoryThatAsksForItsOwnObjectEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Graph graph(Down(), *env_);
        graph.getMaxGuardManager();
      },
      ::testing::ExitedWithCode(1), "asked for an object while it is being built");
}

}  // namespace
}  // namespace loadwarden::cmd
