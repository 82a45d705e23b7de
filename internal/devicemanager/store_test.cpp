/*
 * Drives the store through its public interface with a live MQTT broker, a double of the hub's
 * central service and a running influxd behind it. A test usually sets the inventory on the hub
 * double, lets the observer load it, calls refreshDevices and then looks at the lookups, the
 * device objects and the events collected by the fixture's channel. The order matters: a forced
 * refresh only sees what the observer has already learned, and the event channel has to be drained
 * before a step whose events are counted. Refusals, held answers and a switchable history stand
 * for the failures a refresh can meet.
 */
#include "internal/devicemanager/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/prime/testing/fake_central_service.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/timeseries/repository.h"
#include "internal/timeseries/testing/influxd.h"
#include "trelkit/sync_client.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace loadwarden::devicemanager {
namespace {

namespace event = brackenfold::event;
namespace prime = brackenfold::prime;
namespace series = ampwise::series;
using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using testing::InventoryDevice;
using testing::InventoryService;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using timeseries::testing::InfluxdEnvironment;

// The initializer registers the environment during static initialization, before main runs the
// tests, which is what GoogleTest needs to set it up ahead of the first one. GoogleTest owns the
// object from then on, so nothing here deletes it.
const auto* const kInfluxd = ::testing::AddGlobalTestEnvironment(new InfluxdEnvironment);

// ---- Inventory fixtures ----

prime::Device MainMeterDevice(std::int64_t id) {
  auto d = InventoryDevice(id, "Main", {{"meter_elec", testing::MeterService()}});
  // The subtype in the device's own type is what makes this one the main meter; the sub meter
  // below merely lists "main_elec" among its supported types. With both in the inventory,
  // GetMainMeter returns this device.
  d.Type = {{"type", "meter"}, {"subtype", "main_elec"}};
  return d;
}

prime::Device PotentialMainMeterDevice(std::int64_t id) {
  auto d = InventoryDevice(id, "Sub", {{"meter_elec", testing::MeterService()}});
  // With "main_elec" only supported, the device is still a meter, but its readings publish no main
  // meter event as long as a declared main meter is in the list beside it.
  d.Type = {{"supported", {{"meter", {"main_elec"}}}}};
  return d;
}

prime::Device Charger(std::int64_t id, bool balancing) {
  prime::AnyMap props = {{"sup_states", {"charging", "ready_to_charge"}}};
  // This property is the single difference between the two kinds of charger, since both offer the
  // same commands. Switching `balancing` for the same id therefore makes the store see a device
  // that changed kind, and only the balancing form is found by the load balancing lookups.
  if (balancing) props["sup_max_current"] = 32;
  return InventoryDevice(
      id, "Charger",
      {{"meter_elec", testing::MeterService()},
       {"chargepoint",
        InventoryService({"cmd.charge.start", "cmd.charge.stop", "cmd.state.get_report",
                          "evt.state.report", "cmd.current_session.set_current",
                          "cmd.current_session.get_report", "evt.current_session.report"},
                         std::move(props))}});
}

prime::Device Switch(std::int64_t id) {
  return InventoryDevice(
      id, "Switch",
      {{"meter_elec", testing::MeterService()}, {"out_bin_switch", testing::SwitchService()}});
}

// An inventory state device with one attribute value of `service`.
std::string StateOf(std::int64_t id, std::string_view service, std::string_view attribute,
                    std::string_view valueType, std::string_view value, base::Time at,
                    std::string_view props = "{}") {
  // Doubled braces are fmt's escape for literal ones. `value` and `props` go in as raw JSON, so a
  // string value must bring its own quotes, as in R"("ready_to_charge")", while a number is passed
  // bare, as in "1500".
  return fmt::format(R"({{"id":{},"services":[{{"name":"{}","attributes":[{{"name":"{}","values":[)"
                     R"({{"ts":"{}","val_t":"{}","val":{},"props":{}}}]}}]}}]}})",
                     id, service, attribute, trelkit::FormatCreationTime(at), valueType, value,
                     props);
}

// Cuts the time to whole seconds. Seeded history lines carry Unix seconds, and several tests
// compare a recorded time for equality with the one they passed in.
base::Time Seconds(base::Time t) { return base::Time::Unix(t.Unix()); }

// The hub's central service as the store meets it: the double over the real broker, answering
// the device and state requests from what the test set, and holding the state answer on demand.
class Hub {
 public:
  explicit Hub(std::unique_ptr<prime::testing::FakeCentralService> service)
      : service_(std::move(service)) {
    // The responder captures this object and runs for requests that arrive while the test goes on,
    // so everything Answer reads is set under `mu_`.
    service_->Respond([this](const trelkit::TrelMessage& request) { return Answer(request); });
  }
  // A state request may still be waiting in Answer; without this release it would wait for a
  // change that no one is left to make.
  ~Hub() { Release(); }

  void SetDevices(const std::vector<prime::Device>& devices) {
    prime::Devices list;
    for (const auto& d : devices) list.push_back(std::make_shared<prime::Device>(d));
    std::lock_guard l(mu_);
    // The list is kept as finished JSON text, which Answer splices into its reply unchanged.
    // Setting it tells the observer nothing; the fixture's Inventory does both steps.
    devices_ = base::json::Write(list).value();
  }
  void SetState(std::vector<std::string> devices) {
    std::string joined;
    // The comma goes before every entry but the first: two entries a and b give "[a,b]", and an
    // empty vector gives "[]", which is valid JSON for a hub without states.
    for (const auto& d : devices) joined += (joined.empty() ? "" : ",") + d;
    std::lock_guard l(mu_);
    state_ = "[" + joined + "]";
  }
  void RefuseDevices(bool refuse) {
    std::lock_guard l(mu_);
    refuseDevices_ = refuse;
  }
  void RefuseState(bool refuse) {
    std::lock_guard l(mu_);
    refuseState_ = refuse;
  }
  void HoldState() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    // Notifying after the inner scope has dropped the lock lets a woken request take `mu_` at
    // once. It has to be notify_all because the same condition variable also serves
    // WaitForStateRequests, and waking only that waiter would leave the held request asleep.
    changed_.notify_all();
  }
  // Waits until `n` state requests have come.
  bool WaitForStateRequests(int n) {
    std::unique_lock l(mu_);
    // The limit of five seconds turns a request that never comes into a false result the test can
    // assert on, instead of a hang. The count is cumulative, so callers pass the count they read
    // beforehand plus one.
    return changed_.wait_for(l, 5s, [&] { return stateRequests_ >= n; });
  }
  int StateRequests() {
    std::lock_guard l(mu_);
    return stateRequests_;
  }
  int Requests() { return static_cast<int>(service_->Requests().size()); }

 private:
  // Answers requests for exactly one component, "device" or "state"; whatever cannot be parsed or
  // asks for something else gets no answer. The refusal flags are read per request, so a test can
  // change them between two refreshes of the same store.
  std::optional<std::string> Answer(const trelkit::TrelMessage& request) {
    auto body = base::json::Read<prime::Request>(request.GetRawObjectValue());
    if (!body || !body->Param || body->Param->Components.size() != 1) return std::nullopt;
    std::unique_lock l(mu_);
    if (body->Param->Components[0] == "device" && refuseDevices_) return kRefusal;
    if (body->Param->Components[0] == "device")
      return fmt::format(R"({{"cmd":"get","success":true,"param":{{"device":{}}}}})", devices_);
    if (body->Param->Components[0] != "state") return std::nullopt;
    // Counted and announced before the wait below, so a test can learn that a refresh has reached
    // the network while its answer is still held back.
    ++stateRequests_;
    changed_.notify_all();
    // The wait gives up `mu_` while it sleeps, which lets the test thread call the setters and
    // Release. The refusal flag and the state text are read after it, so a held request is
    // answered with what is set at the time of its release.
    changed_.wait(l, [&] { return !held_; });
    if (refuseState_) return kRefusal;
    return fmt::format(R"({{"cmd":"get","success":true,"param":{{"state":{{"devices":{}}}}}}})",
                       state_);
  }

  static constexpr const char* kRefusal =
      R"({"cmd":"get","success":false,"errors":"busy","param":{}})";

  std::unique_ptr<prime::testing::FakeCentralService> service_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string devices_ = "[]";
  std::string state_ = "[]";
  bool refuseDevices_ = false;
  bool refuseState_ = false;
  bool held_ = false;
  int stateRequests_ = 0;
};

// The meter history, which the test can take down and bring back.
class SwitchableHistory final : public series::Repository {
 public:
  SwitchableHistory(std::shared_ptr<series::Repository> up,
                    std::shared_ptr<series::Repository> down)
      : up_(std::move(up)), down_(std::move(down)) {}
  void SetDown(bool down) { isDown_ = down; }

  base::Result<series::Measurements> AmperageMeasurements(
      base::Time from, base::Time to, const std::vector<std::int64_t>& ids) override {
    return current().AmperageMeasurements(from, to, ids);
  }
  base::Result<series::Measurements> EnergyMeasurements(
      base::Time from, base::Time to, const std::vector<std::int64_t>& ids) override {
    return current().EnergyMeasurements(from, to, ids);
  }
  base::Result<series::Measurements> Measurements(base::Time from, base::Time to,
                                                  const std::vector<std::int64_t>& ids) override {
    return current().Measurements(from, to, ids);
  }
  base::Result<series::Values> PowerMaximumValues(const std::vector<std::int64_t>& ids) override {
    return current().PowerMaximumValues(ids);
  }
  base::Result<series::Measurements> PowerMeasurements(
      base::Time from, base::Time to, const std::vector<std::int64_t>& ids) override {
    return current().PowerMeasurements(from, to, ids);
  }

 private:
  // Chosen anew on every call, so SetDown takes effect on a store that was built long before. The
  // flag is atomic because the store may ask from another thread than the one that flips it.
  series::Repository& current() { return isDown_ ? *down_ : *up_; }

  std::shared_ptr<series::Repository> up_;
  std::shared_ptr<series::Repository> down_;
  std::atomic<bool> isDown_ = false;
};

class FixedIntegrity final : public prime::observer::ConfigService {
 public:
  // Far longer than a test runs, so nothing timed by this interval adds requests to the ones the
  // tests count.
  base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const override { return 24h; }
};

// The store over the real inventory observer and client (broker, request/response client and
// the central service's double) and the real meter history (influxd).
class StoreTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the broker's address feeds the transport and the hub double,
  // and the client and observer talk through them. A fatal failure here skips the test body but
  // not TearDown, which is why TearDown checks its pointers.
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    ASSERT_TRUE(mqtt_->Start());
    auto service = prime::testing::FakeCentralService::Start(broker_.Uri());
    ASSERT_TRUE(service) << service.error().Text();
    hub_ = std::make_unique<Hub>(std::move(*service));
    auto sync = std::make_shared<trelkit::SyncClient>(mqtt_, base::testing::SystemEnvironment());
    // The lambda holds its own reference to the request/response client, so that client lives as
    // long as the hub client that calls it. The observer and the store share this one hub client:
    // inventory requests come from the first, state requests from the second.
    client_ = prime::NewClient("loadwarden",
                               std::make_shared<prime::SyncClientFn>([sync](auto&&... args) {
                                 return sync->SendReqRespTrel(args...);
                               }),
                               5s);
    auto observer = prime::observer::New(client_, events_, integrity_, {"device"}, *env_);
    ASSERT_TRUE(observer);
    observer_ = *observer;

    db_ = InfluxdEnvironment::Server();
    ASSERT_NE(db_, nullptr);
    // The influxd server is shared by the whole test program and the tests reuse the same device
    // ids, so readings left by an earlier test would otherwise show up in this one's series and
    // maxima.
    ASSERT_TRUE(db_->Reset());
    auto influx = timeseries::NewHTTPClient(
        {.address = db_->Url(), .username = db_->User(), .password = db_->Password()});
    ASSERT_TRUE(influx);
    history_ = timeseries::NewRepository(*influx);
    store_ = Make(history_);
    // Subscribed before any test refreshes a store, so no announcement is missed. The filter keeps
    // out the observer's own events, which travel through the same manager; every store built with
    // Make publishes into this channel.
    seen_ = events_->Subscribe("store_test", 200, {event::WaitForDomain(kEventDomain)});
  }
  void TearDown() override {
    if (hub_) hub_->Release();
    if (mqtt_) mqtt_->Stop();
  }

  std::shared_ptr<Store> Make(std::shared_ptr<series::Repository> history) {
    return Make(std::move(history), *env_);
  }
  std::shared_ptr<Store> Make(std::shared_ptr<series::Repository> history,
                              const base::Clock& clock) {
    // The first 24h is the maximum power refresh interval, the second the measurement retention. A
    // reading 30 hours old is thus left out of a meter's series but can still be its stored
    // maximum. The store keeps only a reference to `clock`, so the clock has to outlive it.
    return NewStore(NewExtractor({}, AllDeviceTypes()), observer_, client_, std::move(history),
                    events_, 24h, 24h, clock);
  }

  // The inventory changes and the observer learns of it, as after a change notification.
  void Inventory(const std::vector<prime::Device>& devices) {
    // The hub must hold the new list before the observer asks for it. The store is not told:
    // without a running listener it keeps its old list until the test calls refreshDevices itself.
    hub_->SetDevices(devices);
    ASSERT_TRUE(observer_->Refresh(true));
  }

  // The classes of the device events published since the last call.
  std::vector<std::string> Events() {
    // TryPop never waits, so this takes what is there and leaves the channel empty. Tests also
    // call it and drop the result, to discard the events of their preparation.
    std::vector<std::string> out;
    while (auto e = seen_->TryPop()) out.push_back(e->Class());
    return out;
  }

  // Callers end each line with a time in Unix seconds, so a value stamped 1000 lies early in 1970,
  // outside every retention window the tests use, and can count only as a maximum.
  void Seed(const std::string& lines) { ASSERT_TRUE(db_->Write("historian", "gen_raw", lines)); }

  // Members are destroyed in reverse order, so the store goes before the environment whose clock
  // it refers to, and the broker goes last, after the hub double and the transport connected to
  // it.
  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  std::unique_ptr<Hub> hub_;
  std::shared_ptr<prime::Client> client_;
  std::shared_ptr<event::Manager> events_ =
      event::NewManager(base::testing::SystemEnvironment(), 10);
  FixedIntegrity integrity_;
  const std::unique_ptr<base::Environment> env_ = base::NewSystemEnvironment();
  std::shared_ptr<prime::observer::Observer> observer_;
  timeseries::testing::Influxd* db_ = nullptr;
  std::shared_ptr<series::Repository> history_;
  std::shared_ptr<Store> store_;
  event::Channel seen_;
};

std::vector<double> Values(const series::Series& s) {
  std::vector<double> out;
  for (const auto& p : s) out.push_back(p.value);
  return out;
}

LW_BROKER_TESTS("StoreTest.*");

TEST_F(StoreTest, FirstRefreshSeedsFromInventoryStateAndMeterHistory) {
  base::Time now = Seconds(env_->Now());
  Seed(fmt::format(
      "electricity_meter_power,dev_id=1,unit=W,dir=import value=1000 {}\n"
      "electricity_meter_power,dev_id=1,unit=kW,dir=import value=3 {}\n"
      "electricity_meter_power,dev_id=1,unit=W,dir=import value=5000 {}\n",  // only the maximum
      now.Add(-2h).Unix(), now.Add(-1h).Unix(), now.Add(-30h).Unix()));
  // Only the hub is set, without a refresh of the observer: the observer has loaded nothing yet,
  // so its first GetDevices has to fetch the inventory itself.
  hub_->SetDevices({MainMeterDevice(1), Charger(2, true)});
  hub_->SetState(
      {StateOf(1, "meter_elec", "meter", "float", "1500", now.Add(-10min), R"({"unit":"W"})"),
       StateOf(2, "chargepoint", "state", "string", R"("ready_to_charge")", now)});

  EXPECT_FALSE(store_->IsReady());
  ASSERT_TRUE(store_->refreshDevices(true));
  EXPECT_TRUE(store_->IsReady());
  EXPECT_THAT(Events(), ElementsAre("devices_refresh"));

  auto main = store_->GetMainMeter();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->ID(), 1);
  // Stored and last known readings end up in one series ordered by time and in watts: 1000 W from
  // two hours ago, 3 kW as 3000 from one hour ago, then the inventory state's 1500 from ten
  // minutes ago. The 5000 W of 30 hours ago is older than the retention and appears only in the
  // maximum below.
  EXPECT_THAT(Values(main->PowerSeries()), ElementsAre(1000, 3000, 1500));
  EXPECT_EQ(main->Power(), 1500);
  EXPECT_EQ(main->MaximumPower(), 5000);
  auto charger = store_->GetLoadBalancingCapableCarChargerByID(2);
  ASSERT_NE(charger, nullptr);
  EXPECT_EQ(charger->State(), NewStateValue("ready_to_charge"));
  EXPECT_EQ(store_->GetControllers({}).size(), 1u);
  EXPECT_THAT(store_->GetControllers({DeviceCategoryHeating}), IsEmpty());
  // The charger counts twice, as a controller and as a meter, because it has its own metering
  // service; the main meter is no controller.
  EXPECT_EQ(store_->GetMeters().size(), 2u);
  EXPECT_TRUE(store_->HasDeviceType(DeviceTypeCarCharger));
  EXPECT_EQ(store_->GetMeterByTopic("pt:j1/mt:evt" + testing::ServiceAddress(2, "meter_elec")),
            charger);
}

TEST_F(StoreTest, AnUnchangedInventoryKeepsTheObjectsAndAsksNothing) {
  // An empty inventory equals the empty list: ready, but nothing to announce.
  ASSERT_TRUE(store_->refreshDevices(true));
  EXPECT_TRUE(store_->IsReady());
  EXPECT_THAT(Events(), IsEmpty());

  Inventory({MainMeterDevice(1), Switch(3)});
  ASSERT_TRUE(store_->refreshDevices(true));
  EXPECT_THAT(Events(), ElementsAre("devices_refresh"));
  Devices before = store_->GetDevices();
  // Taken after the first build. When the extracted list equals the current one, the refresh
  // returns before it asks for state or history, so this count must not move even though the next
  // call is forced.
  int requests = hub_->Requests();

  ASSERT_TRUE(store_->refreshDevices(true));
  EXPECT_EQ(store_->GetDevices(), before);
  EXPECT_EQ(hub_->Requests(), requests);
  EXPECT_THAT(Events(), IsEmpty());

  // The user's control since the last rebuild makes the list differ.
  before[1]->SetLastManualControl(env_->Now());
  ASSERT_TRUE(store_->refreshDevices(true));
  EXPECT_NE(store_->GetDevices(), before);
  EXPECT_THAT(Events(), ElementsAre("devices_refresh"));
}

TEST_F(StoreTest, TopicLookupsFollowTheListThatReplacedTheLastOne) {
  auto topic = [](std::int64_t id, std::string_view service) {
    return "pt:j1/mt:evt" + testing::ServiceAddress(id, service);
  };
  Inventory({MainMeterDevice(1), Switch(3)});
  ASSERT_TRUE(store_->refreshDevices(true));
  auto oldSwitch = store_->GetDeviceByID(3);
  EXPECT_EQ(store_->GetControllerByTopic(topic(3, "out_bin_switch")), oldSwitch);
  EXPECT_THAT(store_->GetMetersByTopic(topic(3, "meter_elec")), ElementsAre(oldSwitch));

  // The switch leaves, a charger arrives and the main meter moves from first to second place. The
  // topic index stores positions in the list, so an index left over from the old list would lead
  // the switch's topics to the main meter and miss the charger.
  Inventory({Charger(2, true), MainMeterDevice(1)});
  ASSERT_TRUE(store_->refreshDevices(true));
  auto charger = store_->GetLoadBalancingCapableCarChargerByID(2);
  ASSERT_NE(charger, nullptr);
  EXPECT_EQ(store_->GetControllerByTopic(topic(3, "out_bin_switch")), nullptr);
  EXPECT_THAT(store_->GetMetersByTopic(topic(3, "meter_elec")), IsEmpty());
  EXPECT_EQ(store_->GetDeviceByTopic(topic(2, "chargepoint")), charger);
  EXPECT_EQ(store_->GetLoadBalancingCapableCarChargerByTopic(topic(2, "chargepoint")), charger);
  EXPECT_EQ(store_->GetMeterByTopic(topic(2, "meter_elec")), charger);
  EXPECT_THAT(store_->GetMetersByTopic(topic(1, "meter_elec")),
              ElementsAre(store_->GetMainMeter()));
  EXPECT_EQ(store_->GetControllerByTopic(topic(1, "meter_elec")), nullptr);  // a meter only
}

TEST_F(StoreTest, AFailedRefreshChangesNothingAndThePeriodicTaskRetriesIt) {
  auto tasks = TaskStore(store_);
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.duration, 5min);
    EXPECT_THAT(t.voters, IsEmpty());
  }
  auto& retry = tasks[0].handler;

  // Unforced, with nothing failed, the task leaves the refresh to the change events.
  Inventory({MainMeterDevice(1)});
  // The store has no list yet, but nothing has failed and no history is owed, so the unforced call
  // returns at once. The changed inventory alone is no reason for the task to act.
  int requests = hub_->Requests();
  retry();
  EXPECT_EQ(hub_->Requests(), requests);
  ASSERT_TRUE(store_->refreshDevices(true));
  Devices before = store_->GetDevices();
  Events();

  Inventory({MainMeterDevice(1), Switch(3)});
  // Only the switch is new, since the meter inherits its records, but one device without records
  // is enough to need a state request. Its refusal discards the whole new list, including the part
  // that was ready.
  hub_->RefuseState(true);
  auto failed = store_->refreshDevices(true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(),
              StartsWith("store: failed to refresh devices: store: failed to initialize devices: "
                         "store: failed to retrieve state from the prime client: prime client:"));
  EXPECT_EQ(store_->GetDevices(), before);
  // Readiness means that some refresh once succeeded. A later failure does not take it back,
  // because the previous list is still being served.
  EXPECT_TRUE(store_->IsReady());
  EXPECT_THAT(Events(), IsEmpty());

  {
    base::log::CapturingSink log;
    retry();
    EXPECT_TRUE(log.Has("store: failed to refresh devices", base::log::Level::kError));
  }
  EXPECT_EQ(store_->GetDevices(), before);

  hub_->RefuseState(false);
  int states = hub_->StateRequests();
  retry();
  // The failure mark lets the unforced call through, and it asks for state exactly once. Success
  // clears the mark, so the second run below asks for nothing.
  EXPECT_EQ(hub_->StateRequests(), states + 1);
  EXPECT_EQ(store_->GetDevices().size(), 2u);
  EXPECT_THAT(Events(), ElementsAre("devices_refresh"));
  retry();
  EXPECT_EQ(hub_->StateRequests(), states + 1);
}

TEST_F(StoreTest, EveryFailingRequestFailsTheWholeRefresh) {
  hub_->SetDevices({MainMeterDevice(1), Charger(2, false)});
  const std::string initializing =
      "store: failed to refresh devices: store: failed to initialize devices: store: failed to ";
  struct Case {
    std::string name;
    bool refuseDevices;
    bool refuseState;
    std::shared_ptr<series::Repository> history;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"inventory refused", true, false, history_,
            "store: failed to refresh devices: store: failed to retrieve devices from the prime "
            "observer: "},
           {"state refused", false, true, history_,
            initializing + "retrieve state from the prime client: "},
       }) {
    SCOPED_TRACE(c.name);
    // The refused inventory has to be the first case. All stores here share one observer, and once
    // that has loaded the devices it answers from its own copy, so a refusal set later would never
    // be met. The second case is the one that loads it.
    hub_->RefuseDevices(c.refuseDevices);
    hub_->RefuseState(c.refuseState);
    // A store of its own for each case, so that the checks for "not ready" and an empty list are
    // not answered by an earlier case.
    auto store = Make(c.history);
    auto r = store->refreshDevices(true);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), StartsWith(c.text));
    EXPECT_FALSE(store->IsReady());
    EXPECT_THAT(store->GetDevices(), IsEmpty());
  }
  EXPECT_THAT(Events(), IsEmpty());
}

// Guarding needs the devices, not their history: without InfluxDB the list is built at once
// (the failure logged once), and a later refresh lays the history under the readings recorded
// meanwhile.
TEST_F(StoreTest, AnUnreachableMeterHistoryIsSeededOnALaterRefresh) {
  base::Time now = Seconds(env_->Now());
  Seed(
      fmt::format("electricity_meter_power,dev_id=1,unit=W,dir=import value=1000 {}\n"
                  "electricity_meter_power,dev_id=1,unit=W,dir=import value=5000 {}\n",
                  now.Add(-2h).Unix(), now.Add(-30h).Unix()));
  auto down = timeseries::NewHTTPClient({.address = timeseries::testing::UnusedAddress()});
  ASSERT_TRUE(down);
  auto history = std::make_shared<SwitchableHistory>(history_, timeseries::NewRepository(*down));
  history->SetDown(true);
  auto store = Make(history);
  // Copied out of a temporary vector; the handler holds its own reference to the store, so it
  // stays usable after the vector is gone.
  auto retry = TaskStore(store)[0].handler;
  Inventory({MainMeterDevice(1)});

  {
    base::log::CapturingSink log;
    ASSERT_TRUE(store->refreshDevices(true));
    // This run finds the list unchanged and goes straight to the missing history, whose renewed
    // failure is not logged. Together with the forced refresh before it, that leaves exactly one
    // message.
    retry();
    EXPECT_EQ(log.Count("store: failed to retrieve the meter history"), 1);
    EXPECT_TRUE(log.Has("store: failed to retrieve the meter history, the devices go on without it",
                        base::log::Level::kError));
    EXPECT_FALSE(log.Has("store: failed to refresh devices"));
  }
  EXPECT_TRUE(store->IsReady());
  auto main = store->GetMainMeter();
  ASSERT_NE(main, nullptr);
  EXPECT_THAT(main->PowerSeries(), IsEmpty());
  store->recordPower(*main, 1500, now.Add(-1min), Flow::kNet);

  history->SetDown(false);
  int states = hub_->StateRequests();
  retry();
  EXPECT_EQ(hub_->StateRequests(), states) << "only the history is asked for";
  EXPECT_EQ(store->GetMainMeter(), main);
  // The seeded 1000 W from two hours ago goes in front of the 1500 W recorded while the history
  // was down, and the current power stays at the newer reading. The 5000 W lies outside the
  // retention and sets only the maximum.
  EXPECT_THAT(Values(main->PowerSeries()), ElementsAre(1000, 1500));
  EXPECT_EQ(main->Power(), 1500);
  EXPECT_EQ(main->MaximumPower(), 5000);
  retry();  // seeded once
  EXPECT_THAT(Values(main->PowerSeries()), ElementsAre(1000, 1500));
}

// What no household meter can give is refused: nothing recorded, nothing announced, and one
// warning per meter and reading name until that reading is accepted again.
TEST_F(StoreTest, ReadingsNoHouseholdMeterCanGiveAreRefused) {
  Inventory({MainMeterDevice(1)});
  ASSERT_TRUE(store_->refreshDevices(true));
  auto meter = store_->GetMainMeter();
  Store& s = *store_;
  const std::string refused = "store: refused a reading no household meter can give";
  struct Case {
    std::string name;
    std::function<void(base::Time)> record;
  };
  const double inf = std::numeric_limits<double>::infinity();
  base::Time t = Seconds(env_->Now());
  for (const auto& c : std::vector<Case>{
           {"a power above 1 MW",
            [&](base::Time at) { s.recordPower(*meter, 1e12, at, Flow::kNet); }},
           {"an infinite power",
            [&](base::Time at) { s.recordPower(*meter, inf, at, Flow::kNet); }},
           {"a negative import power",
            [&](base::Time at) { s.recordPower(*meter, -500, at, Flow::kImport); }},
           {"a negative import energy",
            [&](base::Time at) { s.recordEnergy(*meter, -3, at, Flow::kImport); }},
           {"a current above 1,000 A",
            [&](base::Time at) {
              // The magnitude, 10,000 A, is what exceeds the limit of 1,000. The minus sign alone
              // would not be refused, because currents are judged after the sign is dropped.
              s.recordAmperage(*meter, {{"i2", -1e4}}, at);
            }},
       }) {
    SCOPED_TRACE(c.name);
    // Sound readings end the stretch of the last case's refusals.
    s.recordPower(*meter, 2000, t, Flow::kNet);
    s.recordEnergy(*meter, 100, t, Flow::kNet);
    s.recordAmperage(*meter, {{"i1", 10}, {"i2", 10}, {"i3", 10}}, t);
    Events();
    base::log::CapturingSink log;
    // Each refused reading is one to three seconds newer than the accepted one, so if a single one
    // got through it would replace the values and the time checked below. Three attempts must
    // still give one warning.
    for (int i = 0; i < 3; ++i) c.record(t.Add(std::chrono::seconds(i + 1)));
    EXPECT_EQ(log.Count(refused), 1);
    EXPECT_TRUE(log.Has(refused, base::log::Level::kWarning));
    EXPECT_THAT(Events(), IsEmpty());
    EXPECT_EQ(meter->Power(), 2000);
    EXPECT_EQ(meter->Energy(), 100);
    EXPECT_EQ(meter->Current("i2"), 10);
    EXPECT_THAT(Values(meter->PowerSeries()), Each(2000));
    EXPECT_EQ(meter->PowerAt(), t);
  }
  // A sound reading ends the stretch: the next refusal is warned of again.
  base::log::CapturingSink log;
  // The limit itself belongs to the accepted range: 1e6 W is recorded and 1e7 W is refused. The
  // sink was opened after the loop, so it counts only this new refusal.
  s.recordPower(*meter, 1e6, t.Add(10s), Flow::kNet);
  s.recordPower(*meter, 1e7, t.Add(11s), Flow::kNet);
  EXPECT_EQ(meter->Power(), 1e6);
  EXPECT_EQ(log.Count(refused), 1);
  // The net flow of a plain report is negative while the house exports: it is taken and
  // announced, while the import of an extended report never is negative.
  Events();
  s.recordPower(*meter, -3000, t.Add(12s), Flow::kNet);
  s.recordEnergy(*meter, -2.5, t.Add(12s), Flow::kNet);
  EXPECT_EQ(meter->Power(), -3000);
  EXPECT_EQ(meter->Energy(), -2.5);
  // One event for the power and one for the energy.
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(log.Count(refused), 1);
}

TEST_F(StoreTest, ADeviceThatChangesKindIsSeededAfresh) {
  base::Time t = Seconds(env_->Now());
  hub_->SetState({StateOf(2, "chargepoint", "state", "string", R"("ready_to_charge")", t)});
  Inventory({MainMeterDevice(1), Charger(2, false)});
  ASSERT_TRUE(store_->refreshDevices(true));
  auto oldMeter = store_->GetMeterByID(1);
  auto oldCharger = store_->GetControllerByID(2);
  store_->recordState(*oldCharger, NewStateValue("charging"), t.Add(1s));
  store_->recordPower(*oldMeter, 700, t.Add(1s), Flow::kNet);

  Inventory({MainMeterDevice(1), Charger(2, true)});
  // The charger now has another kind, so it inherits no records and is seeded from the hub's
  // state, which still says "ready_to_charge". The "charging" reported through the old object is
  // gone, and what the old object records from here on no longer reaches the new one.
  ASSERT_TRUE(store_->refreshDevices(true));
  auto charger = store_->GetLoadBalancingCapableCarChargerByID(2);
  ASSERT_NE(charger, nullptr);
  EXPECT_EQ(charger->State(), NewStateValue("ready_to_charge"));
  store_->recordState(*oldCharger, NewStateValue("error"), t.Add(2s));
  EXPECT_EQ(charger->State(), NewStateValue("ready_to_charge"));

  // The meter kept its kind: a new object sharing the old one's records.
  auto meter = store_->GetMeterByID(1);
  EXPECT_NE(meter, oldMeter);
  EXPECT_EQ(meter->Power(), 700);
  store_->recordPower(*oldMeter, 900, t.Add(3s), Flow::kNet);
  EXPECT_EQ(meter->Power(), 900);
}

TEST_F(StoreTest, PhaseCurrentsAreRecordedByName) {
  Inventory({MainMeterDevice(1), PotentialMainMeterDevice(4)});
  ASSERT_TRUE(store_->refreshDevices(true));
  Events();
  auto main = store_->GetMainMeter();
  auto other = store_->GetMeterByID(4);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(main, other);

  struct Case {
    std::string name;
    std::shared_ptr<Meter> meter;
    std::map<std::string, double> values;
    std::map<std::string, double> currents;
    std::vector<std::string> events;
  };
  const std::vector<std::string> both = {"measurement_update", "main_meter_measurement_update"};
  base::Time t = Seconds(env_->Now());
  // The cases build on each other: the one without any current expects i1 to be still 9, left by
  // the case before it on the same meter, and no event. In that earlier case "i" and "i1" carry
  // the same time, so a later record with an equal time replaces the first.
  for (const auto& c : std::vector<Case>{
           {"the plain current is i1", main, {{"i", 7}}, {{"i1", 7}}, both},
           {"i1 is recorded after i", main, {{"i", 7}, {"i1", 9}}, {{"i1", 9}}, both},
           {"other names are ignored",
            other,
            {{"i1", 5}, {"i2", 6}, {"i3", 7}, {"p_import", 100}, {"i4", 1}},
            {{"i1", 5}, {"i2", 6}, {"i3", 7}},
            {"measurement_update"}},
           {"no current at all", main, {{"p_import", 1}, {"e_import", 2}}, {{"i1", 9}}, {}},
           {"the fuse carries a negative current's magnitude",
            main,
            {{"i1", -30}, {"i2", 30.5}, {"i3", -0.5}},
            {{"i1", 30}, {"i2", 30.5}, {"i3", 0.5}},
            both},
       }) {
    SCOPED_TRACE(c.name);
    // Each case is a second newer than the last; with an equal or older time a check could pass or
    // fail because of what an earlier case had recorded.
    t = t.Add(1s);
    store_->recordAmperage(*c.meter, c.values, t);
    EXPECT_EQ(c.meter->PhasesCurrent(), c.currents);
    EXPECT_EQ(Events(), c.events);
  }
}

TEST_F(StoreTest, EveryReadingIsAnnouncedAlsoWhenTheRecordKeptANewerOne) {
  Inventory({MainMeterDevice(1), Charger(2, true)});
  ASSERT_TRUE(store_->refreshDevices(true));
  auto meter = store_->GetMainMeter();
  auto charger = store_->GetLoadBalancingCapableCarChargerByID(2);
  Store& s = *store_;
  const auto import = series::DirectionImport;

  struct Case {
    std::string name;
    std::function<void(base::Time)> record;
    std::optional<event::Event> want;  // none: nothing published
  };
  for (const auto& c : std::vector<Case>{
           {"power", [&](base::Time t) { s.recordPower(*meter, 10, t, Flow::kNet); },
            newMeasurementUpdateEvent(1, "W", import)},
           {"energy", [&](base::Time t) { s.recordEnergy(*meter, 10, t, Flow::kNet); },
            newMeasurementUpdateEvent(1, "kWh", import)},
           {"charger power", [&](base::Time t) { s.recordPower(*charger, 10, t, Flow::kNet); },
            newMeasurementUpdateEvent(2, "W", import)},
           {"state", [&](base::Time t) { s.recordState(*charger, NewStateValue("charging"), t); },
            newStateUpdateEvent(2, NewStateValue("charging"))},
           {"offered current", [&](base::Time t) { s.recordOfferedCurrent(*charger, 16, t); },
            newOfferedCurrentUpdateEvent(2, 16)},
           {"max current", [&](base::Time t) { s.recordMaxCurrent(*charger, 32, t); },
            newMaxCurrentUpdateEvent(2, 32)},
           {"cable current", [&](base::Time t) { s.recordCableCurrent(*charger, 20, t); },
            newCableCurrentUpdateEvent(2, 20)},
           {"no cable current",
            [&](base::Time t) { s.recordCableCurrent(*charger, std::nullopt, t); },
            newCableCurrentUpdateEvent(2, std::nullopt)},
           {"phase mode", [&](base::Time t) { s.recordPhaseMode(*charger, PhaseMode("NL1"), t); },
            newPhaseModeUpdateEvent(2, PhaseMode("NL1"))},
           {"session start", [&](base::Time t) { s.recordSessionStartedAt(*charger, t, t); },
            newSessionUpdateEvent(2)},
           {"session finish", [&](base::Time t) { s.recordSessionFinishedAt(*charger, t, t); },
            std::nullopt},
           {"session energy", [&](base::Time t) { s.recordSessionEnergy(*charger, 3.5, t); },
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    Events();
    base::Time t = Seconds(env_->Now());
    c.record(t);
    // A report older than the one recorded still confirms a command waiting for it.
    auto waiter = events_->WaitFor(c.want ? 1s : 10ms, {[](const event::Event&) { return true; }});
    c.record(t.Add(-1h));
    // One event is expected for each of the two records, with the same class and payload, and the
    // check after the loop makes sure that there is no third.
    for (int i = 0; i < 2; ++i) {
      auto e = seen_->TryPop();
      ASSERT_EQ(e.has_value(), c.want.has_value());
      if (!e) continue;
      EXPECT_EQ(e->Class(), c.want->Class());
      EXPECT_TRUE(e->GetPayload() == c.want->GetPayload());
    }
    EXPECT_FALSE(seen_->TryPop());
    EXPECT_EQ(waiter.Get().has_value(), c.want.has_value());
  }
  // The older readings were announced, not kept.
  EXPECT_EQ(meter->Power(), 10);
  // Both power readings were 10 W, so the value alone cannot tell which one was kept. The time
  // can: the older reading was an hour old, and the one that was kept must be less than ten
  // minutes old.
  EXPECT_TRUE(meter->PowerAt().After(env_->Now().Add(-10min)));
}

TEST_F(StoreTest, AChargerMeteringPowerWhileNotChargingIsInMismatch) {
  Inventory({MainMeterDevice(1), Charger(2, true)});
  ASSERT_TRUE(store_->refreshDevices(true));
  auto charger = store_->GetLoadBalancingCapableCarChargerByID(2);
  auto main = store_->GetMainMeter();
  base::Time t = Seconds(env_->Now());
  auto at = [&](int s) { return t.Add(std::chrono::seconds(s)); };

  struct Step {
    std::string name;
    std::function<void()> report;
    base::Time mismatchAt;  // zero: no mismatch
  };
  // The steps form one history of the charger. The 1500 W of the second step stays on record, so
  // leaving "charging" in the fifth step is a mismatch at once, without a new power reading; the
  // final 0 W ends it. The main meter's 9000 W in between must not move the mark from the second
  // step's time.
  for (const auto& step : std::vector<Step>{
           {"ready without power",
            [&] { store_->recordState(*charger, NewStateValue("ready_to_charge"), at(1)); },
            {}},
           {"power while ready", [&] { store_->recordPower(*charger, 1500, at(2), Flow::kNet); },
            at(2)},
           {"the main meter is no charger",
            [&] { store_->recordPower(*main, 9000, at(3), Flow::kNet); }, at(2)},
           {"charging",
            [&] { store_->recordState(*charger, NewStateValue("charging"), at(4)); },
            {}},
           {"ready again with power",
            [&] { store_->recordState(*charger, NewStateValue("ready_to_charge"), at(5)); }, at(5)},
           {"no power", [&] { store_->recordPower(*charger, 0, at(6), Flow::kNet); }, {}},
       }) {
    SCOPED_TRACE(step.name);
    step.report();
    EXPECT_EQ(charger->StateMismatchAt(), step.mismatchAt);
  }
}

// Commands that went unconfirmed while a charger was idle or silent say nothing of it once it
// charges again: its report of charging clears the back-off ladder, while a charging charger's
// later reports keep what its own unconfirmed commands climbed.
TEST_F(StoreTest, AChargerThatChargesAgainStartsItsBackoffLadderAfresh) {
  Inventory({MainMeterDevice(1), Charger(2, true)});
  ASSERT_TRUE(store_->refreshDevices(true));
  auto charger = store_->GetLoadBalancingCapableCarChargerByID(2);
  base::Time t = Seconds(env_->Now());
  store_->recordState(*charger, NewStateValue("ready_to_charge"), t);
  // Three unconfirmed commands while the charger is idle. The next report repeats
  // "ready_to_charge", which is no start of charging, so the count has to stay at three.
  for (int i = 0; i < 3; ++i) charger->recordControlTimeout();
  store_->recordState(*charger, NewStateValue("ready_to_charge"), t.Add(1s));
  EXPECT_EQ(charger->ControlTimeouts(), 3);
  store_->recordState(*charger, NewStateValue("charging"), t.Add(2s));
  EXPECT_EQ(charger->ControlTimeouts(), 0);
  EXPECT_TRUE(charger->ControlTimeoutAt().IsZero());
  charger->recordControlTimeout();
  store_->recordState(*charger, NewStateValue("charging"), t.Add(3s));
  // The charger was already charging before this report, so nothing started anew and the one
  // timeout recorded since then stays.
  EXPECT_EQ(charger->ControlTimeouts(), 1);
}

// The InfluxDB client stops before the tasks do; a refresh it cuts short is no failure to report.
TEST_F(StoreTest, ARefreshCutShortByTheStopIsNoError) {
  auto stopped = timeseries::NewHTTPClient({.address = timeseries::testing::UnusedAddress()});
  ASSERT_TRUE(stopped);
  ASSERT_TRUE((*stopped)->Stop());
  auto store = Make(timeseries::NewRepository(*stopped));
  Inventory({MainMeterDevice(1)});
  // A history that is merely unreachable would let the list be built without it. A stopped client
  // reports a cancellation instead, and that fails the refresh as a whole, so the store stays
  // without a list and the task below has something to retry.
  ASSERT_FALSE(store->refreshDevices(true));
  base::log::CapturingSink log;
  TaskStore(store)[0].handler();  // retries the failed refresh
  EXPECT_FALSE(store->IsReady());
  EXPECT_TRUE(log.Has("store: refresh cut short by the stop", base::log::Level::kInfo));
  EXPECT_FALSE(log.Has("store: failed to refresh devices", base::log::Level::kError));
}

TEST_F(StoreTest, MaximumPowerIsReloadedOnceTheIntervalHasPassed) {
  // The store holds only a reference to this clock. Being declared first, the clock is destroyed
  // after the store that uses it.
  auto clock = std::make_shared<base::FakeClock>(Seconds(env_->Now()));
  auto down = timeseries::NewHTTPClient({.address = timeseries::testing::UnusedAddress()});
  ASSERT_TRUE(down);
  auto history = std::make_shared<SwitchableHistory>(history_, timeseries::NewRepository(*down));
  auto store = Make(history, *clock);
  auto reload = TaskStore(store)[1].handler;

  // No meters: nothing is due, even with the history down.
  history->SetDown(true);
  // Without meters the reload returns before it looks at the interval or asks the repository, so
  // the unreachable history goes unnoticed.
  EXPECT_TRUE(store->refreshMaximumPowerValues());
  history->SetDown(false);

  Seed("electricity_meter_power,dev_id=1,unit=W,dir=import value=4000 1000\n");
  Inventory({MainMeterDevice(1), PotentialMainMeterDevice(4)});
  ASSERT_TRUE(store->refreshDevices(true));
  auto main = store->GetMainMeter();
  auto other = store->GetMeterByID(4);
  EXPECT_EQ(main->MaximumPower(), 4000);
  // Recorded on the device alone: its maximum rises to 300 although the history knows nothing of
  // this meter.
  other->recordPower(300, clock->Now(), 24h);
  EXPECT_EQ(other->MaximumPower(), 300);

  Seed("electricity_meter_power,dev_id=1,unit=kW,dir=import value=6 1001\n");
  // One hour short of the 24 hour interval, so the 6 kW just stored is not looked up yet.
  clock->Advance(23h);
  ASSERT_TRUE(store->refreshMaximumPowerValues());
  EXPECT_EQ(main->MaximumPower(), 4000);

  // Now exactly 24 hours have passed. The reload is skipped only while the due time lies after
  // now, so the moment itself already counts as due.
  clock->Advance(1h);
  ASSERT_TRUE(store->refreshMaximumPowerValues());
  EXPECT_EQ(main->MaximumPower(), 6000);
  // The reload replaces the maximum with what the history holds, so the 300 W seen only by the
  // device gives way to 0.
  EXPECT_EQ(other->MaximumPower(), 0);  // no stored history
  EXPECT_EQ(main->MaximumPowerRefreshedAt(), clock->Now());

  // A failed reload keeps the maxima and their times, so the next run tries again.
  Seed("electricity_meter_power,dev_id=1,unit=W,dir=import value=7000 1002\n");
  clock->Advance(24h);
  history->SetDown(true);
  {
    base::log::CapturingSink log;
    reload();
    EXPECT_TRUE(log.Has("store: failed to refresh maximum power values of devices",
                        base::log::Level::kError));
  }
  EXPECT_EQ(main->MaximumPower(), 6000);
  history->SetDown(false);
  // The clock has not moved since the failed run. The reload is still due because the failure left
  // the time of the last one as it was.
  reload();
  EXPECT_EQ(main->MaximumPower(), 7000);
}

TEST_F(StoreTest, TheDeviceChangeHandlerBuildsTheList) {
  auto handler = NewDeviceChangeEventHandler(store_);
  EXPECT_EQ(handler.sub_id, "device_manager_device_change_handler");
  EXPECT_EQ(handler.buffer, 10u);
  auto listener = event::NewListener(base::testing::SystemEnvironment(), events_, {handler});
  ASSERT_TRUE(listener->Start());
  auto ready = StoreIsReady(store_);
  EXPECT_FALSE(ready());

  // The wait is set up before the inventory changes; registered afterwards it could miss an event
  // that was already published by the listener's thread.
  auto refreshed = events_->WaitFor(5s, {WaitForDevicesRefresh()});
  Inventory({MainMeterDevice(1)});  // the observer's refresh event
  EXPECT_TRUE(refreshed.Get());
  // The announcement is published from inside the refresh, while its mutex is held. The readiness
  // check takes the same mutex, so it waits for the refresh to finish and then finds the store
  // ready.
  EXPECT_TRUE(ready());
  EXPECT_NE(store_->GetMainMeter(), nullptr);
  ASSERT_TRUE(listener->Stop());
}

// A refresh waiting for the network holds neither lookups nor reports, and IsReady waits for it.
TEST_F(StoreTest, ConcurrencyLookupsAndReportsGoOnDuringARefresh) {
  Inventory({MainMeterDevice(1)});
  ASSERT_TRUE(store_->refreshDevices(true));
  auto old = store_->GetMainMeter();
  Events();

  Inventory({MainMeterDevice(1), Switch(3)});
  hub_->HoldState();
  int states = hub_->StateRequests();
  auto refresh = std::async(std::launch::async, [&] { return store_->refreshDevices(true); });
  // From here on the refresh is known to be inside its state request with the refresh mutex held.
  // Without this wait the checks below might run before it had begun.
  ASSERT_TRUE(hub_->WaitForStateRequests(states + 1));

  auto ready = std::async(std::launch::async, [&] { return store_->IsReady(); });
  base::Time t = Seconds(env_->Now());
  const std::string topic = "pt:j1/mt:evt" + testing::ServiceAddress(1, "meter_elec");
  std::vector<std::thread> reporters;
  for (int i = 0; i < 4; ++i)
    reporters.emplace_back([&, i] {
      // Four threads with 25 reports each make the 100 events counted below. The threads reuse the
      // same 25 times, the newest being 24 seconds after `t`, which is the time the new object
      // must show at the end.
      for (int j = 0; j < 25; ++j) {
        auto meter = store_->GetMeterByTopic(topic);
        if (meter)
          store_->recordPower(*meter, 100 * i + j, t.Add(std::chrono::seconds(j)), Flow::kNet);
      }
    });
  for (auto& r : reporters) r.join();
  EXPECT_EQ(store_->GetDevices(), Devices{old});
  EXPECT_EQ(Events().size(), 100u);
  // Still waiting after 50 ms shows that the readiness check is blocked by the running refresh,
  // while the hundred reports have already gone through.
  EXPECT_EQ(ready.wait_for(50ms), std::future_status::timeout);

  hub_->Release();
  ASSERT_TRUE(refresh.get());
  EXPECT_TRUE(ready.get());
  EXPECT_THAT(Events(), ElementsAre("devices_refresh"));
  auto now = store_->GetMainMeter();
  EXPECT_EQ(store_->GetDevices().size(), 2u);
  EXPECT_NE(now, old);
  // The new object took over the old one's records before the state request was sent. Because the
  // records are shared and not copied, readings reported during the wait are in it too, as is the
  // one recorded through the old object below.
  EXPECT_EQ(now->PowerAt(), t.Add(24s));
  old->recordPower(1234, t.Add(1min), 24h);
  EXPECT_EQ(now->Power(), 1234);
}

}  // namespace
}  // namespace loadwarden::devicemanager
