/*
 * Tests the notifier over the real push and timeline senders, with fakes for the store,
 * configuration, prices and scheduler, and a publisher that records what is sent. The session
 * tests need no database and pass none. The postponement tests add a real database file, one
 * active span and a running session, and reopen the file to act out a restart. Failures are caused
 * by naming a topic that the publisher refuses, removing the prices, asking for an unknown span or
 * stopping the database.
 */
#include "internal/priceguard/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/testing/environment.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/devicemanager/state.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"
#include "internal/devicemanager/testing/recording_publisher.h"
#include "internal/priceguard/testing/fakes.h"
#include "internal/priceguard/testing/fixtures.h"
#include "internal/schedule/testing/fake_scheduler.h"

namespace loadwarden::priceguard {
namespace {

namespace notification = brackenfold::notification;
using base::Time;
using base::Zone;
using devicemanager::NewStateValue;
using devicemanager::testing::FakeStore;
using devicemanager::testing::RecordingPublisher;
using std::chrono::hours;
using ::testing::ElementsAre;
using testing::FakeConfigService;
using testing::FakeEnergyPriceManager;
using testing::Hourly;
using ::testing::IsEmpty;
using testing::Local;
using testing::WednesdayMorning;

// Builds the event the way a charger would report it. The notifier takes the device, lifecycle and
// energy from it, not the start time, so the fixed 22:15 start has no effect on what is sent.
devicemanager::SessionLifecycleEvent Session(std::int64_t device,
                                             devicemanager::SessionLifecycle lifecycle,
                                             double energy = 0) {
  devicemanager::SessionLifecycleEvent e;
  e.DeviceID = device;
  e.Lifecycle = std::move(lifecycle);
  e.StartedAt = Local(5, 22, 15);
  e.Energy = energy;
  return e;
}

// Push notifications and timeline entries over the real senders on a recording publisher; the
// publisher fails every envelope to the topic in `failTopic_`.
class NotifierTest : public ::testing::Test {
 protected:
  // The fixture that derives from this one calls it first, since its own setup relies on these
  // devices being in the store.
  void SetUp() override {
    store_->SetDevices({charger_, plainCharger_, boiler_});
    charger_->recordState(NewStateValue("charging"), Local(5, 22));
  }

  // On the operating system's clock, as the service builds it, unless a test gives another.
  std::shared_ptr<Notifier> MakeNotifier(std::shared_ptr<brackenfold::database::Database> db,
                                         const base::Clock& clock = base::SystemClock::Instance()) {
    // The senders take the publisher that `publisher_` points to at this moment. A test that
    // replaces `publisher_` has to build a new notifier afterwards, or its messages go to the old
    // one.
    return NewNotifier(cfg_, notification::NewNotification(publisher_),
                       notification::NewTimeline(publisher_), prices_,
                       NewManager(cfg_, store_, prices_, scheduler_, clock), store_, std::move(db),
                       scheduler_, clock);
  }

  // What went out, in order: "push <name>" or "timeline <name>".
  std::vector<std::string> Sent() const {
    // Includes envelopes the publisher refused, because it records each attempt. A failed push
    // therefore still shows up as "push ...".
    std::vector<std::string> out;
    for (const auto& m : publisher_->Sent()) {
      auto value = m.message.GetStrMapValue();
      // A message whose value is not a string map is listed as "?", so the comparison fails
      // readably instead of reading a missing value.
      const std::string name = value ? (*value)["EventName"] : "?";
      out.push_back((m.topic == notification::kTimelineTopic ? "timeline " : "push ") + name);
    }
    return out;
  }

  std::shared_ptr<RecordingPublisher> FailingOn() {
    return std::make_shared<RecordingPublisher>(
        [this](std::string_view topic, const trelkit::TrelMessage&) -> base::Result<void> {
          // Read through `this` at each publish, not when the publisher is made, so a test can set
          // or clear the topic while a notifier is in use. It also means the publisher must not be
          // used after the fixture is gone.
          if (topic == failTopic_) return base::Fail("mqtt: not connected");
          return {};
        });
  }

  std::string failTopic_;
  std::shared_ptr<RecordingPublisher> publisher_ = FailingOn();
  // The tests name the devices by number: 9 can balance load, 7 is a plain charger and 5 is the
  // water heater.
  std::shared_ptr<devicemanager::LoadBalancingCapableCarCharger> charger_ =
      devicemanager::testing::NewTestLoadBalancingCapableCarCharger(9,
                                                                    base::SystemClock::Instance());
  std::shared_ptr<devicemanager::CarCharger> plainCharger_ =
      devicemanager::testing::NewTestCarCharger(7, base::SystemClock::Instance());
  std::shared_ptr<devicemanager::Controller> boiler_ =
      devicemanager::testing::NewTestWaterBoiler(5, base::SystemClock::Instance());
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakeConfigService> cfg_ = std::make_shared<FakeConfigService>();
  std::shared_ptr<FakeEnergyPriceManager> prices_ = std::make_shared<FakeEnergyPriceManager>();
  std::shared_ptr<schedule::testing::FakeScheduler> scheduler_ =
      std::make_shared<schedule::testing::FakeScheduler>(base::SystemClock::Instance());
};

using SessionNotifications = NotifierTest;

TEST_F(SessionNotifications, PushThenTimelineByLifecycleAndControl) {
  struct Case {
    const char* name;
    devicemanager::SessionLifecycle lifecycle;
    bool enabled;
    std::vector<std::int64_t> controlled;  // of all guards
    std::string failTopic;
    // What was attempted, in order. A refused envelope is listed too, which is why the failed push
    // case still expects one entry and the failed timeline case two.
    std::vector<std::string> sent;
    std::string error = {};  // empty: success
  };
  const std::string push(notification::kNotificationTopic);
  const std::string timeline(notification::kTimelineTopic);
  // Device 3 stands for some other device under control: a list of {3} keeps the plain names for
  // charger 9, while {3, 9} gives the smart ones. The two failure cases differ in where the method
  // stops, after the push or after the timeline entry.
  for (const auto& c : std::vector<Case>{
           {"started, no guard controls it",
            "started",
            true,
            {},
            "",
            {"push charging_started", "timeline charger_session_started"}},
           {"finished, no guard controls it",
            "finished",
            true,
            {3},
            "",
            {"push charging_finished", "timeline charger_session_finished"}},
           {"started under control",
            "started",
            true,
            {9},
            "",
            {"push smart_charging_started", "timeline charger_smart_session_started"}},
           {"finished under control",
            "finished",
            true,
            {3, 9},
            "",
            {"push smart_charging_finished", "timeline charger_smart_session_finished"}},
           {"controlled while loadwarden is disabled",
            "finished",
            false,
            {9},
            "",
            {"push charging_finished", "timeline charger_session_finished"}},
           {"another lifecycle", "paused", true, {9}, "", {}},
           {"failed push sends no timeline entry",
            "finished",
            true,
            {},
            push,
            {"push charging_finished"},
            "notification: failed to send a notification event: mqtt: not connected"},
           {"failed timeline entry",
            "started",
            true,
            {},
            timeline,
            {"push charging_started", "timeline charger_session_started"},
            "failed to send timeline event: mqtt: not connected"},
       }) {
    SCOPED_TRACE(c.name);
    failTopic_ = c.failTopic;
    // A fresh publisher for each case, so Sent() holds this case's messages only. It has to be in
    // place before MakeNotifier is called below.
    publisher_ = FailingOn();
    cfg_->SetLoadwardenEnabled(c.enabled);
    cfg_->SetLoadwardenControlledDevices(c.controlled);
    // No database is given, because the session path reads and stores no record.
    auto r = MakeNotifier(nullptr)->ChargingSessionLifecycleChanged(Session(9, c.lifecycle, 7.5));
    EXPECT_EQ(Sent(), c.sent);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// Two events give four envelopes: push and timeline for the finished session at 0 and 1, then the
// same pair for the started one at 2 and 3.
TEST_F(SessionNotifications, CarryTheChargerAndTheEnergyWithTwoDecimals) {
  auto notifier = MakeNotifier(nullptr);
  ASSERT_TRUE(notifier->ChargingSessionLifecycleChanged(Session(9, "finished", 12.3456)));
  ASSERT_TRUE(notifier->ChargingSessionLifecycleChanged(Session(9, "started")));
  auto sent = publisher_->Sent();
  ASSERT_EQ(sent.size(), 4u);

  const auto& push = sent[0].message;
  EXPECT_EQ(push.Type, "evt.notification.report");
  auto value = push.GetStrMapValue();
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["MessageContent"], "12.35");
  EXPECT_EQ((*value)["DeviceId"], "9");
  EXPECT_EQ((*value)["DeviceName"], charger_->Name());
  // Loadwarden is enabled, but without a price guard departure there is none to tell.
  EXPECT_EQ(push.Properties.Values(), (trelkit::Props::Map{{"session_energy", "12.35"}}));

  auto entry = sent[1].message.GetStrMapValue();
  ASSERT_TRUE(entry);
  EXPECT_EQ(sent[1].message.Type, "cmd.timeline.set");
  EXPECT_EQ((*entry)["MessageContent"], "12.35");
  EXPECT_EQ((*entry)["DeviceId"], "9");
  EXPECT_EQ((*entry)["DeviceName"], charger_->Name());

  // The push of the second event, whose energy was left at 0. A zero is still written with two
  // decimals.
  EXPECT_EQ((*sent[2].message.GetStrMapValue())["MessageContent"], "0.00");
}

// Device 5 exists but is no car charger, and 404 is not in the store. Both end at the same null
// check and count as success.
TEST_F(SessionNotifications, OnlyCarChargersAreToldOf) {
  auto notifier = MakeNotifier(nullptr);
  for (std::int64_t id : {5, 404}) {  // a water heater, an unknown device
    SCOPED_TRACE(id);
    EXPECT_TRUE(notifier->ChargingSessionLifecycleChanged(Session(id, "started")));
  }
  EXPECT_THAT(Sent(), IsEmpty());
  // A charger that cannot balance load is a car charger too.
  EXPECT_TRUE(notifier->ChargingSessionLifecycleChanged(Session(7, "started")));
  EXPECT_THAT(Sent(), ElementsAre("push charging_started", "timeline charger_session_started"));
}

// The departure told is the one the price guard plans in the prices' zone, whatever zone the
// charger keeps its session start in.
TEST_F(SessionNotifications, TellTheDepartureThePriceGuardPlansFor) {
  cfg_->Set(settings::kControlledDevices, {9});
  cfg_->Set(settings::kChargingSchedules, WednesdayMorning(9));
  // The same instant in another zone: 22:15 in Oslo is recorded as 21:15 UTC. A departure worked
  // out in the charger's zone would not give the expected 07:00+01:00.
  charger_->recordSessionStartedAt(Local(5, 22, 15).UTC(), Local(5, 22, 15));
  struct Case {
    const char* name;
    bool prices;
    bool enabled;
    std::vector<std::int64_t> priceGuardControlled;
    // Without a value, the property must be missing from the message, not merely empty.
    std::optional<std::string> departure;
  };
  for (const auto& c : std::vector<Case>{
           {"planned in Oslo", true, true, {9}, "2024-03-06T07:00:00+01:00"},
           {"no price schedule, no plan", false, true, {9}, std::nullopt},
           {"not controlled by the price guard", true, true, {5}, std::nullopt},
           {"loadwarden disabled", true, false, {9}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // The parentheses matter: 48 hourly prices of 100 each, from midnight on the 5th to the end of
    // the 6th, so the departure at 07:00 on the 6th is covered. Braces would make a list of the
    // two numbers 48 and 100.
    prices_->SetSchedule(c.prices ? Hourly(Local(5, 0), std::vector<std::int64_t>(48, 100))
                                  : nullptr);
    cfg_->SetLoadwardenEnabled(c.enabled);
    // Replaces the list set before the loop. In the case with {5} the schedule for charger 9 is
    // still there, so only the missing control explains the missing departure.
    cfg_->Set(settings::kControlledDevices, c.priceGuardControlled);
    // The publisher is kept across the cases here, so each case looks at the two messages after
    // those already recorded.
    const auto before = publisher_->Sent().size();
    ASSERT_TRUE(MakeNotifier(nullptr)->ChargingSessionLifecycleChanged(Session(9, "started", 1)));
    auto sent = publisher_->Sent();
    ASSERT_EQ(sent.size(), before + 2);
    const auto& props = sent[before].message.Properties;
    EXPECT_EQ(props.GetStringValue("departure_time"), c.departure);
    EXPECT_EQ(props.GetStringValue("session_energy"), "1.00");
  }
}

// Postponed-charging notifications over a real database file in a directory of the test's own.
class PostponedNotifications : public NotifierTest {
 protected:
  // Sets up a state in which one scale-down of charger 9 gives exactly one push. Each test then
  // changes a single part of it.
  void SetUp() override {
    NotifierTest::SetUp();
    prices_->SetSchedule(Hourly(Local(5, 0), std::vector<std::int64_t>(48, 100)));
    // The end is given in UTC, 01:00 on the 6th, although it is 02:00 in Oslo. A message with
    // 02:00+01:00 then proves that the zone was converted.
    auto span =
        schedule::NewSpan(9, Local(5, 22), Local(6, 2).UTC(), schedule::TierOptimization,
                          "high_price", schedule::SpanTypeKeepScaledDown, "price_guard", false);
    // Gives the span the ID that ScaleDown uses by default, so the notifier finds it.
    span.SpanID = "s1";
    span.Status = schedule::SpanStatusActive;
    scheduler_->SetSpans({span});
    StartSession(Local(5, 22, 15));
    Open();
  }
  void TearDown() override {
    // The pointer is null when a test has stopped the database itself; it must not be stopped a
    // second time.
    if (db_) {
      EXPECT_TRUE(db_->Stop());
    }
  }

  // Opens the database file again, as a restart does, with a new notifier over it.
  void Open() {
    // The old database is stopped before the same directory is opened again. A failed ASSERT in
    // here leaves only this helper, and the calling test runs on.
    if (db_) {
      ASSERT_TRUE(db_->Stop());
    }
    auto db = brackenfold::database::NewDatabase(dir_.path(), base::testing::SystemEnvironment());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    // The new notifier shares nothing with the previous one except the collaborators and the file,
    // so a session it already knows of can only come from the stored record.
    notifier_ = MakeNotifier(db_);
  }

  // The plain charger gets a session as well. When it is not told of, the cause is its kind and
  // not a missing session.
  void StartSession(const Time& start) {
    charger_->recordSessionStartedAt(start, start);
    plainCharger_->recordSessionStartedAt(start, start);
  }

  // The scale-down of span s1 on the device.
  static schedule::ScalingLog ScaleDown(std::int32_t device, std::string span = "s1") {
    // The notifier reads only the device and span IDs; the other fields make the entry look like a
    // real scale-down of the price guard.
    schedule::ScalingLog log;
    log.SpanID = std::move(span);
    log.DeviceID = device;
    log.Tier = schedule::TierOptimization;
    log.Type = schedule::OperationTypeScalingDown;
    log.Source = "price_guard";
    log.Result = schedule::OperationResultSuccess;
    return log;
  }

  // The stored record of the device, read through the plain database by its full key.
  std::optional<notificationStatus> Stored(std::int32_t device) {
    notificationStatus status;
    // Two different outcomes: a failed read fails the test, while a key that is not there simply
    // means no record. Using the full bucket name also checks the domain under which the notifier
    // stores.
    auto found = db_->Get("price_guard:notifications", std::to_string(device), status);
    EXPECT_TRUE(found) << found.error().Text();
    if (!found || !*found) return std::nullopt;
    return status;
  }

  brackenfold::database::testing::TempDir dir_;
  std::shared_ptr<brackenfold::database::Database> db_;
  std::shared_ptr<Notifier> notifier_;
};

TEST_F(PostponedNotifications, OncePerSessionAcrossARestart) {
  // The notifier runs on the system clock here, so the stamp can only be bounded by readings taken
  // just before and just after the call.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(9)));
  const auto after = std::chrono::system_clock::now();
  auto sent = publisher_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, notification::kNotificationTopic);
  // Unlike the session pushes, this one carries no properties; the end time is the message
  // content.
  EXPECT_TRUE(sent[0].message.Properties.IsAbsent());
  auto value = sent[0].message.GetStrMapValue();
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["EventName"], "charging_session_postponed");
  // The span's end, kept in UTC, told in the prices' zone.
  EXPECT_EQ((*value)["MessageContent"], "2024-03-06T02:00:00+01:00");
  EXPECT_EQ((*value)["DeviceId"], "9");
  EXPECT_EQ((*value)["DeviceName"], charger_->Name());

  auto status = Stored(9);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->DeviceID, 9);
  EXPECT_EQ(status->ChargingSessionPostponedSessionID, Local(5, 22, 15));
  // The lower bound is cut to whole seconds, so a stamp that lost its fraction when stored still
  // passes. With 10.7 s before the call, a stored 10 s is accepted.
  EXPECT_GE(status->ChargingSessionPostponedNotifiedAt.Sys(),
            std::chrono::time_point_cast<std::chrono::seconds>(before));
  EXPECT_LE(status->ChargingSessionPostponedNotifiedAt.Sys(), after);

  // The same session again, also after a restart: nothing more.
  ASSERT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(9)));
  // The repeat above used the same notifier; this one has only the file to go by.
  Open();
  ASSERT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(9)));
  EXPECT_EQ(publisher_->Sent().size(), 1u);

  // A new session is told again.
  StartSession(Local(6, 18));
  // The start is now 18:00 on the 6th, which differs from the stored 22:15 on the 5th, so the
  // check lets it through. The span ended at 02:00 that day, but the notifier looks it up by ID
  // and does not compare times.
  ASSERT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(9)));
  EXPECT_EQ(publisher_->Sent().size(), 2u);
  EXPECT_EQ(Stored(9)->ChargingSessionPostponedSessionID, Local(6, 18));
}

// The notified-at stamp is read from the notifier's own clock at each notification.
TEST_F(PostponedNotifications, TheStampFollowsTheInjectedClock) {
  // A date far from the fixture's March 2024, so a stamp taken from the session, the span or the
  // system clock would not match.
  base::FakeClock clock(Time::Date(2031, 7, 1, 12, 0, 0, 0, Zone::UTC()));
  // A second notifier on the same database; the fixture's own runs on the system clock and is not
  // used in this test.
  auto notifier = MakeNotifier(db_, clock);
  ASSERT_TRUE(notifier->ChargingSessionPostponed(ScaleDown(9)));
  auto status = Stored(9);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ChargingSessionPostponedNotifiedAt.Sys(), clock.Now().Sys());

  // Both steps are needed: the clock moves from 12:00 to 15:00, and the new session gets past the
  // once-per-session check. Without a new session the old stamp would stay.
  clock.Advance(hours(3));
  StartSession(Local(6, 18));
  ASSERT_TRUE(notifier->ChargingSessionPostponed(ScaleDown(9)));
  status = Stored(9);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ChargingSessionPostponedNotifiedAt.Sys(),
            Time::Date(2031, 7, 1, 15, 0, 0, 0, Zone::UTC()).Sys());
  EXPECT_EQ(publisher_->Sent().size(), 2u);
}

TEST_F(PostponedNotifications, NoneWithoutALoadBalancingChargerInSession) {
  // A plain charger and a water heater are not told of; neither is a charger out of session.
  ASSERT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(7)));
  ASSERT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(5)));
  auto idle = devicemanager::testing::NewTestLoadBalancingCapableCarCharger(
      11, base::SystemClock::Instance());
  // The list is given in full with charger 11 added. It can balance load but has no session start,
  // so it gets past the device check and stops at the next one.
  store_->SetDevices({charger_, plainCharger_, boiler_, idle});
  ASSERT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(11)));
  EXPECT_THAT(publisher_->Sent(), IsEmpty());
  // Being ignored must not leave a record behind either.
  for (std::int32_t id : {7, 5, 11}) EXPECT_FALSE(Stored(id)) << id;
}

TEST_F(PostponedNotifications, AFailureStoresNothingSoTheNextOneTriesAgain) {
  struct Case {
    const char* name;
    // Breaks one collaborator just before the call. The span case needs nothing broken, since its
    // log names a span that does not exist.
    std::function<void()> breakIt;
    std::string span;
    std::string error;
  };
  // The cases follow the order of the method: span lookup, price schedule, push. Each error text
  // shows how far the call got.
  for (const auto& c : std::vector<Case>{
           {"span gone", [] {}, "gone", "price guard notifier: failed to find span with ID gone"},
           {"no price schedule", [this] { prices_->SetSchedule(nullptr); }, "s1",
            "price guard notifier: failed to get active price schedule to retrieve the timezone: "
            "price manager: missing or outdated schedule"},
           {"push fails", [this] { failTopic_ = std::string(notification::kNotificationTopic); },
            "s1",
            "price guard notifier: failed to send charging session postponed notification for "
            "device ID 9: notification: failed to send a notification event: mqtt: not "
            "connected"},
       }) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    auto r = notifier_->ChargingSessionPostponed(ScaleDown(9, c.span));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_FALSE(Stored(9));

    // Mends what the case broke, so the next one fails for its own reason and the final call can
    // succeed.
    prices_->SetSchedule(Hourly(Local(5, 0), std::vector<std::int64_t>(48, 100)));
    failTopic_.clear();
  }
  // The refused push was recorded too, so the count does not start at zero. Of the three cases
  // only the last reaches the publisher, which makes this 1, and 2 after the successful call.
  const auto failedPushes = publisher_->Sent().size();
  ASSERT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(9)));
  EXPECT_EQ(publisher_->Sent().size(), failedPushes + 1);
  EXPECT_TRUE(Stored(9));
}

TEST_F(PostponedNotifications, AStoreThatCannotBeReadIsReported) {
  // Stopped while the notifier still holds it, so the read of the record fails. That read comes
  // before the push, hence no message is expected.
  ASSERT_TRUE(db_->Stop());
  auto r = notifier_->ChargingSessionPostponed(ScaleDown(9));
  ASSERT_FALSE(r);
  // Only the beginning is compared; the rest is the database library's own wording.
  EXPECT_THAT(r.error().Text(),
              ::testing::StartsWith("price guard notifier: failed to get notification status for "
                                    "device ID 9: database: failed to get the key: "));
  EXPECT_THAT(publisher_->Sent(), IsEmpty());
  // Tells TearDown that there is nothing left to stop.
  db_ = nullptr;
}

using PostponedNotificationsConcurrency = PostponedNotifications;

TEST_F(PostponedNotificationsConcurrency, ScaleDownsAtOnceNotifyTheSessionOnce) {
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  // Declared after the latch, so the threads are joined before the latch they refer to is
  // destroyed, even if the test ends early.
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Holds each thread until all four have arrived, so that the calls overlap as much as
      // possible instead of running one after another.
      start.arrive_and_wait();
      EXPECT_TRUE(notifier_->ChargingSessionPostponed(ScaleDown(9)));
    });
  }
  // Destroying a jthread joins it, so all calls have ended before the messages are counted.
  threads.clear();
  // The first thread to get the lock pushes and stores the session; the other three then read that
  // record and return success without sending.
  EXPECT_EQ(publisher_->Sent().size(), 1u);
}

}  // namespace
}  // namespace loadwarden::priceguard
