/*
 * Drives the observer through its cache of components: loading on the first read, going stale
 * after the interval, and being patched by notifications. In the fixture tests a notification
 * travels from the fake central service through a broker into the inbox and then to
 * HandleNotification. Its effect is read back through the getters, the recorded requests and the
 * event channel. Patches are queued, so those tests read the components before they look for the
 * events of a patch. The tests of ordering, of the applier and of the fallback interval replace
 * the central service with a client that can hold an answer back.
 */
#include "brackenfold/prime/observer/observer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/prime/testing/fake_central_service.h"
#include "trelkit/sync_client.h"
#include "trelkit/testing/broker.h"
#include "trelkit/transport.h"

namespace brackenfold::prime::observer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeCentralService;
using ::testing::StartsWith;

// Time that moves only when the test says so.
std::unique_ptr<base::SimulatedEnvironment> ByHand() {
  return std::make_unique<base::SimulatedEnvironment>(
      base::Time::Unix(0), base::SimulatedEnvironment::Advancing::kByHand);
}

// Gives the observer one interval for the life of the object, which sets the age at which its
// cache goes stale. Zero and negative values pass through unchanged, as the fallback test needs.
class FixedConfig final : public ConfigService {
 public:
  explicit FixedConfig(base::Duration interval) : interval_(interval) {}
  base::Duration GetDeviceManagerPrimeIntegrityCheckInterval() const override { return interval_; }

 private:
  base::Duration interval_;
};

// Builds the answer to a get request in which device n has the model "mn". An empty list gives an
// empty device array, which is still a successful answer.
std::string DeviceList(const std::vector<std::int64_t>& ids) {
  std::string out;
  // The out string is still empty for the first id, so a comma comes before later records only:
  // {1, 2} gives {"id":1,"model":"m1"},{"id":2,"model":"m2"}.
  for (auto id : ids)
    out += fmt::format(R"({}{{"id":{},"model":"m{}"}})", out.empty() ? "" : ",", id, id);
  return fmt::format(R"({{"cmd":"get","success":true,"param":{{"device":[{}]}}}})", out);
}

// Keeps the order of the cache, so that a comparison with ElementsAre also checks where a patch
// has put a record.
std::vector<std::int64_t> IDs(const Devices& devices) {
  std::vector<std::int64_t> out;
  for (const auto& d : devices) out.push_back(d->ID);
  return out;
}

// The observer over the real client, request/response client, transport and broker, against the
// double of the central service. Notifications reach it as the router would hand them over.
class ObserverTest : public ::testing::Test {
 protected:
  // The order matters: the transport and the fake need the broker's address, and the inbox is
  // registered and subscribed before the fake exists, so no notification can be sent ahead of it.
  // A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    mqtt_ = trelkit::testing::NewTestTransport(broker_.Uri());
    ASSERT_TRUE(mqtt_->Start());
    mqtt_->RegisterChannelWithFilter("observer_test", inbox_,
                                     {std::string(testing::kEventTopic), "*", "*"});
    ASSERT_TRUE(mqtt_->Subscribe(testing::kEventTopic));
    auto hub = FakeCentralService::Start(broker_.Uri());
    ASSERT_TRUE(hub.has_value()) << hub.error().Text();
    hub_ = std::move(*hub);
    // The lambda shares ownership of the sync client, which therefore lives as long as client_. It
    // runs on the system environment because nobody advances clock_ during a call, and a wait for
    // a missing answer has to end by itself.
    auto sync = std::make_shared<trelkit::SyncClient>(mqtt_, base::testing::SystemEnvironment());
    client_ = NewClient("loadwarden", std::make_shared<SyncClientFn>([sync](auto&&... args) {
                          return sync->SendReqRespTrel(args...);
                        }),
                        1s);
    // Subscribed before a test makes its observer, so that the event of the first refresh is seen
    // too.
    seen_ = events_->Subscribe("observer_test", 100);
  }
  void TearDown() override {
    // The transport is null when SetUp failed before creating it.
    if (mqtt_) mqtt_->Stop();
  }

  // Returns null when New fails. The failure is recorded with EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  std::shared_ptr<Observer> Make(std::vector<std::string> components = {"device"}) {
    auto o = New(client_, events_, config_, std::move(components), *clock_);
    EXPECT_TRUE(o.has_value()) << o.error().Text();
    return o.value_or(nullptr);
  }

  // The payloads published since the last call; every event must be of "prime", "observer".
  std::vector<event::Event> Events() {
    std::vector<event::Event> out;
    // TryPop does not wait, so what is published later is left for the next call. A test that
    // expects the event of a patch has to make a read first.
    while (auto e = seen_->TryPop()) {
      EXPECT_EQ(e->Domain(), "prime");
      EXPECT_EQ(e->Class(), "observer");
      out.push_back(*e);
    }
    return out;
  }

  // Broadcasts a notification and hands it to the observer's route handler once it arrives.
  base::Result<void> Deliver(Observer& o, std::string_view notify) {
    EXPECT_TRUE(hub_->Notify(notify));
    // Takes the oldest message in the inbox, so notifications have to be delivered one at a time
    // for the message to be the one just sent. The error returned at the end is that of
    // HandleNotification, which the failure tests compare.
    auto message = inbox_->PopFor(5s);
    if (!message) return base::Fail("notification did not arrive");
    return HandleNotification(o, **message);
  }

  trelkit::testing::Broker broker_;
  std::shared_ptr<trelkit::MqttTransport> mqtt_;
  // On the system environment, so that the 5s wait in Deliver passes in real time while clock_
  // stands still.
  trelkit::MessageCh inbox_ =
      std::make_shared<trelkit::MessageQueue>(base::testing::SystemEnvironment(), 10);
  std::unique_ptr<FakeCentralService> hub_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<event::Manager> events_ =
      event::NewManager(base::testing::SystemEnvironment(), 10);
  event::Channel seen_;
  // An observer made by a test is a local of the test body and is gone before the fixture's
  // members, including this clock it runs on.
  std::unique_ptr<base::SimulatedEnvironment> clock_ = ByHand();
  // The steps of 24h, 25h and 1ns in the tests are chosen against this interval.
  FixedConfig config_{24h};
};

LW_BROKER_TESTS("ObserverTest.*");

TEST_F(ObserverTest, RefreshesWhenFirstReadAndAfterTheInterval) {
  // This one answer serves the three requests of the test, so the later refreshes bring no change
  // in the data.
  hub_->Answer(DeviceList({1, 2}));
  auto o = Make();
  EXPECT_TRUE(hub_->Requests().empty());  // nothing is fetched at construction

  // The clock still stands at its starting point, so it is the missing load and not the age of the
  // cache that makes this read fetch.
  auto devices = o->GetDevices();
  ASSERT_TRUE(devices.has_value()) << devices.error().Text();
  EXPECT_THAT(IDs(*devices), ElementsAre(1, 2));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].PayloadAs<RefreshEvent>(), RefreshEvent{{"device"}});
  EXPECT_THAT(hub_->Requests()[0], ::testing::HasSubstr(R"("components":["device"])"));

  // Within the interval, and at exactly its end, reads come from the cache.
  clock_->Advance(24h);
  ASSERT_TRUE(o->GetDevices());
  // Refresh(false) follows the same rule as a read: at an age of exactly 24h it sends no request.
  ASSERT_TRUE(o->Refresh(false));
  EXPECT_EQ(hub_->Requests().size(), 1u);
  EXPECT_TRUE(Events().empty());

  // Past it, the next read asks again and announces the refresh even though nothing changed.
  clock_->Advance(1ns);
  // The age is now 24h and 1ns, the smallest step past the interval.
  ASSERT_TRUE(o->GetDevices());
  EXPECT_EQ(hub_->Requests().size(), 2u);
  EXPECT_EQ(Events().size(), 1u);

  // The cache was loaded at this very instant, so the request can come only from the force flag.
  ASSERT_TRUE(o->Refresh(true));
  EXPECT_EQ(hub_->Requests().size(), 3u);
  EXPECT_EQ(Events().size(), 1u);
}

// One cache goes through the whole table. Each step expects the order left by the step before, so
// steps cannot be moved or dropped without changing the ids that follow.
TEST_F(ObserverTest, PatchesFromNotifications) {
  hub_->Answer(DeviceList({1, 2, 3}));
  auto o = Make();
  ASSERT_TRUE(o->GetDevices());
  // Drops the refresh event of the first read, so that each step counts its own events.
  Events();

  struct Step {
    std::string_view notify;
    std::vector<std::int64_t> ids;
    // Empty when the notification is accepted but must not be announced.
    std::optional<ComponentEvent> event;
  };
  // Unknown ids are no errors. The edit of 5 appends the record, and the delete of 99 changes
  // nothing but is announced. The id "4" given as a string still removes device 4: in {3, 2, 4, 5}
  // the last record, 5, takes its place and leaves {3, 2, 5}.
  const Step steps[] = {
      // The last record moves into the place of the deleted one.
      {R"({"cmd":"delete","component":"device","id":1})",
       {3, 2},
       ComponentEvent{"device", "delete", 1}},
      {R"({"cmd":"add","component":"device","id":4,"param":{"id":4,"model":"m4"}})",
       {3, 2, 4},
       ComponentEvent{"device", "add", 4}},
      // An add of a cached id keeps the cached record, and is still announced.
      {R"({"cmd":"add","component":"device","id":2,"param":{"id":2,"model":"other"}})",
       {3, 2, 4},
       ComponentEvent{"device", "add", 2}},
      {R"({"cmd":"edit","component":"device","id":3,"param":{"id":3,"model":"edited"}})",
       {3, 2, 4},
       ComponentEvent{"device", "edit", 3}},
      {R"({"cmd":"edit","component":"device","id":5,"param":{"id":5,"model":"m5"}})",
       {3, 2, 4, 5},
       ComponentEvent{"device", "edit", 5}},
      {R"({"cmd":"delete","component":"device","id":99})",
       {3, 2, 4, 5},
       ComponentEvent{"device", "delete", 99}},
      {R"({"cmd":"delete","component":"device","id":"4"})",
       {3, 2, 5},
       ComponentEvent{"device", "delete", 4}},
      {R"({"cmd":"sync","component":"device","id":2,"param":{"id":2}})", {3, 2, 5}, std::nullopt},
      // Rooms are not observed: nothing changes, nothing is announced, and it is no error.
      {R"({"cmd":"add","component":"room","id":8,"param":{"id":8}})", {3, 2, 5}, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.notify);
    ASSERT_TRUE(Deliver(*o, step.notify));
    // The read applies the queued patch, which has to happen before Events looks for its
    // announcement.
    auto devices = o->GetDevices();
    ASSERT_TRUE(devices.has_value());
    EXPECT_THAT(IDs(*devices), ElementsAreArray(step.ids));
    auto events = Events();
    ASSERT_EQ(events.size(), step.event ? 1u : 0u);
    if (step.event) {
      EXPECT_EQ(*events[0].PayloadAs<ComponentEvent>(), *step.event);
    }
  }
  auto devices = *o->GetDevices();
  // The ids alone cannot tell a kept record from a replaced one, so the models are compared:
  // "other" was dropped and "edited" was taken.
  EXPECT_EQ(FindByID(devices, 2)->Model, "m2");
  EXPECT_EQ(FindByID(devices, 3)->Model, "edited");
  EXPECT_EQ(hub_->Requests().size(), 1u);  // patches never refresh
}

// A patch that cannot be decoded leaves the cache possibly out of step with the central service.
// The observer reports the error, announces nothing and loads everything again at the next read.
TEST_F(ObserverTest, FailedPatchRefreshesAtTheNextRead) {
  hub_->Answer(DeviceList({1}));
  auto o = Make();
  struct Case {
    std::string_view notify;
    // Only the start of the text. Where the JSON reader adds its own words, they follow this
    // prefix and are not compared.
    std::string_view error;
  };
  for (const auto& c : {
           Case{R"({"cmd":"edit","component":"device","id":1,"param":[1]})",
                "observer: failed to process a prime notification: prime observer: failed to "
                "process update for component device: prime observer: failed to update device: "
                "notify: failed to unmarshal component device: "},
           Case{R"({"cmd":"add","component":"device","param":"x"})",
                "observer: failed to process a prime notification: prime observer: failed to "
                "process update for component device: prime observer: failed to add device: "},
           // Without a record, nothing to cache: not a device with id 0.
           Case{R"({"cmd":"add","component":"device","id":3})",
                "observer: failed to process a prime notification: prime observer: failed to "
                "process update for component device: prime observer: failed to add device: "
                "notify: failed to unmarshal component device: no record"},
           Case{R"({"cmd":"edit","component":"device","id":3,"param":null})",
                "observer: failed to process a prime notification: prime observer: failed to "
                "process update for component device: prime observer: failed to update device: "
                "notify: failed to unmarshal component device: no record"},
           Case{R"({"cmd":"delete","component":"device","id":true})",
                "observer: failed to process a prime notification: prime observer: failed to "
                "process update for component device: prime observer: failed to parse ID of a "
                "device: notify: id is of unsupported type bool"},
       }) {
    SCOPED_TRACE(c.notify);
    // Loads the cache in the first case. In later cases it is already fresh, because the read at
    // the end of the case before has refreshed it. The count is taken after this read for that
    // reason.
    ASSERT_TRUE(o->GetDevices());
    auto requests = hub_->Requests().size();
    // Drops the refresh events so far, so that the check after Deliver sees just what the failed
    // patch published.
    Events();
    auto r = Deliver(*o, c.notify);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Text(), StartsWith(c.error));
    EXPECT_TRUE(Events().empty());
    // The interval has not passed, yet the whole cache is asked for again.
    ASSERT_TRUE(o->GetDevices());
    EXPECT_EQ(hub_->Requests().size(), requests + 1);
  }

  // A JSON string is not a notification at all, so this fails while being read, before a component
  // is known, and carries a different prefix from the cases above.
  auto r = Deliver(*o, R"("not a notification")");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("observer: failed to read a prime notification: "
                                           "notify: failed to unmarshal message value: "));
}

TEST_F(ObserverTest, RefreshFailuresFailTheRead) {
  hub_->Answer(DeviceList({1, 2}));
  auto o = Make();
  ASSERT_TRUE(o->GetDevices());
  Events();
  // 25h is past the interval of 24h, so the next read has to refresh. A failed refresh leaves the
  // cache stale, which is why neither case needs to move the clock again.
  clock_->Advance(25h);

  // One way for a refresh to fail, with the start of the error that the read has to return.
  struct Case {
    std::optional<std::string> answer;  // none: the central service does not answer
    std::string_view error;
  };
  for (const auto& c : {
           Case{std::nullopt,
                "observer: error while refreshing components: prime client: error "
                "while sending get request for components device: "},
           // A refusal without the devices must not empty the cache and mark it fresh.
           Case{R"({"success":false,"errors":"busy","param":{}})",
                "observer: error while refreshing components: prime client: get request for "
                "components device was refused: \"busy\""},
       }) {
    SCOPED_TRACE(c.error);
    if (c.answer) {
      hub_->Answer(*c.answer);
    } else {
      hub_->Silence();
    }
    // The devices loaded earlier are still there, but a stale cache is not served when its refresh
    // fails: the caller gets the error.
    auto devices = o->GetDevices();
    ASSERT_FALSE(devices.has_value());
    EXPECT_THAT(devices.error().Text(), StartsWith(c.error));
    // A missing answer has to stay recognisable as a timeout through the added error texts, while
    // a refusal must not look like one.
    EXPECT_EQ(base::IsTimeout(devices.error()), !c.answer.has_value());
    EXPECT_TRUE(Events().empty());
  }

  // The refresh task logs the failure and goes on.
  base::log::CapturingSink log;
  // The handler is called directly, so the test does not wait for the 5 minutes between runs.
  auto tasks = TaskObserver(o);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].duration, 5min);
  EXPECT_TRUE(tasks[0].voters.empty());
  // The last case left the central service refusing and the cache stale, so this run fails.
  tasks[0].handler();
  ASSERT_TRUE(log.Has("observer: failed to refresh", base::log::Level::kError));
  for (const auto& e : log.Entries()) {
    // The sink may hold entries from other code as well, so the entry is picked by its message.
    if (e.message != "observer: failed to refresh") continue;
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].key, "error");
    EXPECT_THAT(e.fields[0].value, StartsWith("observer: error while refreshing components: "));
  }

  hub_->Answer(DeviceList({2, 3}));
  // The same task recovers once the answer is good: the cache is still stale, so the run loads
  // devices 2 and 3 and the read after it finds them.
  tasks[0].handler();
  EXPECT_THAT(IDs(*o->GetDevices()), ElementsAre(2, 3));
}

TEST_F(ObserverTest, OtherComponents) {
  // One unsupported name fails the construction, even next to a supported one.
  EXPECT_EQ(New(client_, events_, config_, {"device", "house"}, *clock_).error().Text(),
            "prime observer: unsupported component house");

  hub_->Answer(R"({"success":true,"param":{"room":[{"id":1,"alias":"Hall"}],)"
               R"("thing":[{"id":7,"name":"Charger","devices":[3]}]}})");
  auto o = Make({"room", "thing"});
  auto rooms = o->GetRooms();
  ASSERT_TRUE(rooms.has_value()) << rooms.error().Text();
  ASSERT_EQ(rooms->size(), 1u);
  EXPECT_EQ((*rooms)[0]->Alias, "Hall");
  // The components are requested in the order in which they were given to Make.
  EXPECT_THAT(hub_->Requests()[0], ::testing::HasSubstr(R"("components":["room","thing"])"));
  EXPECT_EQ(*Events().at(0).PayloadAs<RefreshEvent>(), (RefreshEvent{{"room", "thing"}}));

  // Three notifications are delivered before the next read, which then has to apply the queued
  // ones in the order they came.
  ASSERT_TRUE(
      Deliver(*o, R"({"cmd":"add","component":"room","id":2,"param":{"id":2,"alias":"Attic"}})"));
  // An id written as 7.0 counts as the integer 7, as the event below shows.
  ASSERT_TRUE(Deliver(*o, R"({"cmd":"delete","component":"thing","id":7.0})"));
  // The id "x" is not a number, yet no error comes back, because the component is not observed.
  ASSERT_TRUE(Deliver(*o, R"({"cmd":"delete","component":"area","id":"x"})"));  // not observed
  ASSERT_TRUE(o->GetRooms()) << "a read applies what was queued";
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].PayloadAs<ComponentEvent>(), (ComponentEvent{"room", "add", 2}));
  EXPECT_EQ(*events[1].PayloadAs<ComponentEvent>(), (ComponentEvent{"thing", "delete", 7}));
  // The loaded room 1 and the added room 2.
  EXPECT_EQ(o->GetRooms()->size(), 2u);
  EXPECT_TRUE(o->GetThings()->empty());
  // Areas are not among the observed components. Their getter gives an empty list and no error.
  EXPECT_TRUE(o->GetAreas()->empty());
}

// A central service whose second answer waits until the test lets it go, so that a refresh
// holds the observer's lock as long as the test likes.
class HeldClient final : public Client {
 public:
  // The first call returns at once. The second reports through held that it has begun and then
  // blocks until release is counted down. A latch must not be counted below zero, so one client
  // can serve two calls at most.
  base::Result<ComponentSet> GetComponents(const std::vector<std::string>&) override {
    if (calls_++ > 0) {
      held.count_down();
      release.wait();
    }
    ComponentSet set;
    for (auto id : {1, 5}) {
      auto d = std::make_shared<Device>();
      d->ID = id;
      set.Devices.push_back(d);
    }
    // The set is built with devices 1 and 5, and the first answer drops 5. A forced refresh
    // therefore brings in a device that the cache did not have.
    if (calls_ == 1) set.Devices.pop_back();
    return set;
  }
  // held lets the test wait until the refresh is inside the call; release lets that call finish. A
  // test that wants no blocking counts release down beforehand.
  std::latch held{1}, release{1};
  int Calls() const { return calls_; }

// Overrides a getter so that it fails. The observer here loads through GetComponents, and a call
// to one of these would show up as an error in the test.
#define LW_UNUSED(R, N) \
  base::Result<R> N() override { return base::Fail("unused"); }
  LW_UNUSED(ComponentSet, GetAll)
  LW_UNUSED(Areas, GetAreas)
  LW_UNUSED(Devices, GetDevices)
  LW_UNUSED(std::shared_ptr<const House>, GetHouse)
  LW_UNUSED(std::shared_ptr<const Hub>, GetHub)
  LW_UNUSED(Modes, GetModes)
  LW_UNUSED(Rooms, GetRooms)
  LW_UNUSED(Shortcuts, GetShortcuts)
  LW_UNUSED(std::shared_ptr<const State>, GetState)
  LW_UNUSED(Things, GetThings)
  LW_UNUSED(Timers, GetTimers)
  LW_UNUSED(std::shared_ptr<const CorlundServices>, GetCorlundServices)
#undef LW_UNUSED
  base::Result<Response> ChangeMode(const std::string&) override { return base::Fail("unused"); }
  base::Result<Response> RunShortcut(std::int64_t) override { return base::Fail("unused"); }

 private:
  // Atomic because the refresh thread counts a call while the test thread owns the client.
  std::atomic<int> calls_ = 0;
};

// The result is dereferenced unchecked, so the text has to be a valid notification.
Notify Notification(std::string_view json) { return *base::json::Read<Notify>(json); }

// The refresh returns devices 1 and 5 while four patches wait. Applied after it and in order, they
// leave device 1 alone: the add finds 5 cached, the delete removes it, and the edits set the model
// to "a" and then "b". Applied before the refresh, they would be lost and 5 would be back.
TEST(ObserverOrder, ConcurrencyNotificationsDuringARefreshApplyAfterItInOrder) {
  auto client = std::make_shared<HeldClient>();
  auto events = event::NewManager(base::testing::SystemEnvironment(), 10);
  auto seen = events->Subscribe("order_test", 100);
  FixedConfig config(24h);
  auto env = base::NewSystemEnvironment();
  auto o = *New(client, events, config, {"device"}, *env);
  ASSERT_TRUE(o->GetDevices());
  std::jthread refresh([&] { EXPECT_TRUE(o->Refresh(true)); });
  // Without this wait the updates could run before the refresh has begun, and the test would not
  // show that they overlap.
  client->held.wait();

  // Each returns at once although the refresh holds the cache.
  std::promise<void> updated;
  std::jthread updates([&] {
    // The notification has no id of its own. The id 5 in the event comes from the record in param.
    EXPECT_TRUE(o->Update(Notification(R"({"cmd":"add","component":"device","param":{"id":5}})")));
    EXPECT_TRUE(o->Update(Notification(R"({"cmd":"delete","component":"device","id":5})")));
    EXPECT_TRUE(o->Update(
        Notification(R"({"cmd":"edit","component":"device","param":{"id":1,"model":"a"}})")));
    EXPECT_TRUE(o->Update(
        Notification(R"({"cmd":"edit","component":"device","param":{"id":1,"model":"b"}})")));
    updated.set_value();
  });
  // Not fatal on purpose: the lines below still have to release the client, or the threads could
  // not be joined.
  EXPECT_EQ(updated.get_future().wait_for(30s), std::future_status::ready)
      << "an update waited for the refresh";
  client->release.count_down();
  refresh.join();
  updates.join();

  // Applies what may still be queued, so the events below are complete.
  auto devices = o->GetDevices();
  ASSERT_TRUE(devices);
  EXPECT_THAT(IDs(*devices), ElementsAre(1)) << "the delete came after the add";
  EXPECT_EQ((*devices)[0]->Model, "b");
  std::vector<ComponentEvent> changes;
  while (auto e = seen->TryPop()) {
    // The channel also carries the refresh events. Their payload is of another type and is
    // skipped.
    if (auto c = e->PayloadAs<ComponentEvent>()) changes.push_back(*c);
  }
  EXPECT_THAT(
      changes,
      ElementsAre(ComponentEvent{"device", "add", 5}, ComponentEvent{"device", "delete", 5},
                  ComponentEvent{"device", "edit", 1}, ComponentEvent{"device", "edit", 1}));
}

// The applier is a thread of the environment: a simulated one moves on only once a notification
// is applied and announced. The observer outlives a run of the service, so its applier still
// applies them after the service's stop.
TEST(ObserverApplier, AppliesANotificationBeforeTimeMovesOnAndAfterTheServicesStop) {
  // The test makes a single read, so the client is called once and does not block.
  auto client = std::make_shared<HeldClient>();
  auto events = event::NewManager(base::testing::SystemEnvironment(), 10);
  auto seen = events->Subscribe("applier_test", 100);
  FixedConfig config(24h);
  auto env = ByHand();
  auto o = *New(client, events, config, {"device"}, *env);
  ASSERT_TRUE(o->GetDevices());
  // Empties the channel of the refresh event, so that the next event is that of the add.
  while (seen->TryPop()) {
  }

  ASSERT_TRUE(o->Update(Notification(R"({"cmd":"add","component":"device","param":{"id":5}})")));
  // Moves the clock by nothing but still lets the applier finish first, which is why the TryPop
  // after it needs no wait. No read is made here, as a read would apply the patch itself.
  env->Advance(0s);
  auto added = seen->TryPop();
  ASSERT_TRUE(added) << "time moved on before the patch";
  EXPECT_EQ(*added->PayloadAs<ComponentEvent>(), (ComponentEvent{"device", "add", 5}));

  // From here on the clock is not advanced, so the test waits for the applier in real time with
  // PopFor.
  env->Stop().Request();
  ASSERT_TRUE(o->Update(Notification(R"({"cmd":"delete","component":"device","id":5})")));
  auto deleted = seen->PopFor(30s);
  ASSERT_TRUE(deleted) << "the applier ended at the service's stop";
  EXPECT_EQ(*deleted->PayloadAs<ComponentEvent>(), (ComponentEvent{"device", "delete", 5}));
}

TEST(ObserverIntegrity, AnIntervalThatIsNotPositiveFallsBackWithOneWarning) {
  for (auto interval : {base::Duration(0s), base::Duration(-1s)}) {
    SCOPED_TRACE(interval.count());
    // The sink has to exist before New, since the warning is logged during construction.
    base::log::CapturingSink log;
    auto client = std::make_shared<HeldClient>();
    FixedConfig config(interval);
    auto timer = ByHand();
    // The second load would otherwise block in the client, as no other thread is there to release
    // it.
    client->release.count_down();
    auto o = *New(client, event::NewManager(base::testing::SystemEnvironment(), 10), config,
                  {"device"}, *timer);
    EXPECT_EQ(log.Count("prime observer: integrity check interval"), 1);
    ASSERT_TRUE(o->GetDevices());
    timer->Advance(23h);
    ASSERT_TRUE(o->GetDevices());
    EXPECT_EQ(client->Calls(), 1) << "the second read came from the cache";
    // 23h + 1h + 1ns is 1ns past 24h. The cache was still fresh at 23h and is stale now, so the
    // fallback behaves like an interval of 24h.
    timer->Advance(1h + 1ns);
    ASSERT_TRUE(o->GetDevices());
    EXPECT_EQ(client->Calls(), 2);
  }
}

// A refresh matches when its list holds the component, in whatever position. A single change
// matches WaitForDeviceChange for add, edit and delete of a device, but not for sync. The same
// payload from another domain, or an event without a payload, matches neither filter.
TEST(ObserverFilters, DeviceChange) {
  struct Case {
    event::Event e;
    bool device_change;
    bool room_refresh;
  };
  auto prime = [](auto payload) { return event::NewWithPayload("prime", "observer", payload); };
  for (const auto& c : {
           Case{prime(RefreshEvent{{"device"}}), true, false},
           Case{prime(RefreshEvent{{"room", "device"}}), true, true},
           Case{prime(RefreshEvent{{"room"}}), false, true},
           Case{prime(ComponentEvent{"device", "add", 1}), true, false},
           Case{prime(ComponentEvent{"device", "edit", 1}), true, false},
           Case{prime(ComponentEvent{"device", "delete", 1}), true, false},
           Case{prime(ComponentEvent{"device", "sync", 1}), false, false},
           Case{prime(ComponentEvent{"room", "add", 1}), false, false},
           Case{event::NewWithPayload("config", "observer", RefreshEvent{{"device"}}), false,
                false},
           Case{event::New("prime", "observer"), false, false},
       }) {
    EXPECT_EQ(WaitForDeviceChange()(c.e), c.device_change);
    EXPECT_EQ(WaitForRefresh("room")(c.e), c.room_refresh);
  }
  // Without a list of commands even sync passes; with {"add"} an edit does not.
  EXPECT_TRUE(WaitForComponent("room")(prime(ComponentEvent{"room", "sync", 1})));
  EXPECT_FALSE(WaitForComponent("room", {"add"})(prime(ComponentEvent{"room", "edit", 1})));
}

// Reads, patches and refreshes from several threads at once see one consistent cache.
TEST_F(ObserverTest, ConcurrencyReadsAndPatches) {
  hub_->Answer(DeviceList({1}));
  auto o = Make();
  constexpr int kAdds = 40;
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    // Adds the ids 100 to 139, which do not collide with the loaded device 1.
    for (int id = 100; id < 100 + kAdds; ++id) {
      auto n = base::json::Read<Notify>(
          fmt::format(R"({{"cmd":"add","component":"device","param":{{"id":{}}}}})", id));
      EXPECT_TRUE(o->Update(*n));
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto devices = o->GetDevices();
        // ASSERT leaves just this lambda, so the other threads run on after a failure.
        ASSERT_TRUE(devices.has_value()) << devices.error().Text();
        for (const auto& d : *devices) EXPECT_NE(d, nullptr);
      }
    });
  }
  // Destroying a jthread joins it, so the threads are finished before the results are read.
  threads.clear();
  // Whatever the interleaving, the first read loaded device 1 and every add was kept or came
  // before that load; a load replaces the cache, so count only what follows it.
  auto devices = *o->GetDevices();
  EXPECT_NE(FindByID(devices, 1), nullptr);
  // The readers race for the first load, yet one request is enough: the clock stands still and the
  // patches do not refresh.
  EXPECT_EQ(hub_->Requests().size(), 1u);
  EXPECT_LE(devices.size(), 1u + kAdds);
  // One refresh and 40 adds make 41 events. An add that the load overwrote was announced all the
  // same.
  EXPECT_EQ(Events().size(), 1u + kAdds);
}

}  // namespace
}  // namespace brackenfold::prime::observer
