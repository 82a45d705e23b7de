/*
 * Checks the detector against a real database on a temporary directory, a fake store and a real
 * event bus. Most tests set readings on the charger, call Detect directly and compare the drained
 * events, as text, with what is expected; the last one goes through the handler and a running
 * listener. Open can be called again within a test to play a restart, since the database file
 * stays while the database object and the detector are replaced. Faults are injected through the
 * file system the database writes to.
 */
#include "internal/devicemanager/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file/testing/faulty_file_system.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "brackenfold/event/listener.h"
#include "internal/devicemanager/events.h"
#include "internal/devicemanager/testing/devices.h"
#include "internal/devicemanager/testing/fake_store.h"

namespace loadwarden::devicemanager {
namespace {

using namespace std::chrono_literals;
namespace database = brackenfold::database;
using base::file::testing::FaultyFileSystem;

const base::Time kT0 = base::Time::Date(2024, 3, 5, 18, 0, 0, 0, base::Zone::UTC());
const base::Time kStart1 = kT0.Add(250ms);  // a fraction of a second, kept by the record
const base::Time kFinish1 = kT0.Add(2h);
const base::Time kStart2 = kT0.Add(24h);

// One line per event, with "-" for a zero finish time, so a test compares whole announcements as
// strings: "7 started 2024-03-05T18:00:00.25Z - 12.5".
std::string Describe(const SessionLifecycleEvent& e) {
  return fmt::format("{} {} {} {} {}", e.DeviceID, e.Lifecycle, e.StartedAt.FormatRFC3339Nano(),
                     e.FinishedAt.IsZero() ? "-" : e.FinishedAt.FormatRFC3339Nano(), e.Energy);
}

class SessionTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Open comes first because it makes the detector; the store and the bus it needs already exist
    // from their member initializers.
    Open();
    store_->SetDevices(
        {charger_, testing::NewTestRoomThermostat(3, base::SystemClock::Instance())});
    // Subscribed before any Detect, so no announcement is missed. The queue holds 10, more than a
    // step publishes.
    announced_ = bus_->Subscribe("session_test", 10, {WaitForSessionLifecycle()});
  }
  void TearDown() override {
    // db_ is still null when the first Open failed on its assertion.
    if (db_) db_->Stop();
  }

  // Opens the database afresh over the same file: what a restart of the service sees.
  void Open() {
    // The earlier database is stopped before the same directory is opened again, so that two of
    // them never work on one file.
    if (db_) {
      ASSERT_TRUE(db_->Stop());
    }
    auto db = database::NewDatabase(dir_.path(), base::testing::SystemEnvironment(),
                                    {database::WithFileSystem(fs_)});
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    // The old detector holds the old database, so a new one is needed after each opening. A
    // handler made earlier would keep the old detector.
    detector_ = NewSessionDetector(store_, bus_, db_);
  }

  // Empties the queue, so each call returns just what was published since the call before.
  std::vector<std::string> Announced() {
    std::vector<std::string> out;
    while (auto e = announced_->TryPop())
      out.push_back(Describe(*e->PayloadAs<SessionLifecycleEvent>()));
    return out;
  }

  // The stored record of the charger, as JSON; null when there is none.
  nlohmann::json Stored() {
    nlohmann::json v;
    // db_ is the whole database and not the domain view the detector writes through, so the bucket
    // is spelled with its domain prefix.
    auto found = db_->Get("device_manager:charging_session_detection", "7", v);
    // This checks that the read itself worked; a missing record passes too and leaves v null.
    EXPECT_TRUE(found);
    return v;
  }

  // Readings at increasing report times, so that every state report is accepted.
  void State(const std::string& s) { charger_->recordState(NewStateValue(s), Tick()); }
  void Started(base::Time t) { charger_->recordSessionStartedAt(t, Tick()); }
  void Finished(base::Time t) { charger_->recordSessionFinishedAt(t, Tick()); }
  // The clock of the reports only moves forward, by one second a call, and is not set back between
  // sequences: the first report is at 18:00:01.
  base::Time Tick() { return reportAt_ = reportAt_.Add(1s); }

  // Members are destroyed in reverse order, so the directory and the file system, declared before
  // db_, outlive the database that uses them.
  database::testing::TempDir dir_;
  FaultyFileSystem fs_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<brackenfold::event::Manager> bus_ =
      brackenfold::event::NewManager(base::testing::SystemEnvironment(), 10);
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<CarCharger> charger_ =
      testing::NewTestCarCharger(7, base::SystemClock::Instance());
  std::shared_ptr<SessionDetector> detector_;
  brackenfold::event::Channel announced_;
  base::Time reportAt_ = kT0;
};

// The expected texts follow from the constants: 18:00 plus 250 ms prints as 18:00:00.25Z, 18:00
// plus 2 h as 20:00:00Z, and 12.5 is the energy each sequence records at its beginning.
const std::string kStarted1 = "7 started 2024-03-05T18:00:00.25Z - 12.5";
const std::string kFinished1 = "7 finished 2024-03-05T18:00:00.25Z 2024-03-05T20:00:00Z 12.5";
const std::string kFinished1NoTime = "7 finished 2024-03-05T18:00:00.25Z - 12.5";
const std::string kStarted2 = "7 started 2024-03-06T18:00:00Z - 12.5";

// Runs each sequence step by step: apply the change, call Detect once, compare the announcements.
// An empty list is an expectation too, namely that this step repeats or invents nothing.
TEST_F(SessionTest, Sequences) {
  using Change = std::function<void(SessionTest&)>;
  struct Step {
    std::string what;
    Change change;
    std::vector<std::string> announced;
    std::string error = "";  // the beginning of Detect's error; success when empty
  };
  auto state = [](std::string s) -> Change { return [=](SessionTest& t) { t.State(s); }; };
  auto session = [](base::Time start, std::string s) -> Change {
    return [=](SessionTest& t) {
      t.Started(start);
      t.State(s);
    };
  };
  // A zero time clears the finish time, which is how a charger moves on to its next session.
  auto finishAt = [](base::Time at) -> Change { return [=](SessionTest& t) { t.Finished(at); }; };
  auto then = [](Change a, Change b) -> Change {
    return [=](SessionTest& t) {
      a(t);
      b(t);
    };
  };
  Change nothing = [](SessionTest&) {};
  // The charger object and its readings survive this restart; only the database and the detector
  // are new.
  Change restart = [](SessionTest& t) { t.Open(); };
  // A restart whose store has heard nothing yet of the session's start.
  Change restartUnknown = [](SessionTest& t) {
    t.charger_ = testing::NewTestCarCharger(7, base::SystemClock::Instance());
    t.charger_->recordSessionEnergy(12.5, kT0);
    t.store_->SetDevices({t.charger_});
    t.Open();
  };
  // Fails the next write and no later one, so the following step can succeed with the same
  // readings. It goes last in a change, so that the write it hits is the one Detect makes for its
  // mark.
  Change failWrite = [](SessionTest& t) { t.fs_.FailAt(FaultyFileSystem::Op::kWrite, 1); };
  // Only the beginning of the message is fixed here; the text after it comes from the database.
  const std::string kWriteFailed = "device_manager: failed to set notification status: ";

  struct Sequence {
    std::string name;
    std::vector<Step> steps;
  };
  // In "new session after a finished one", the second start arrives while the first finish time is
  // still set: it is no start because of that time, and no finish because the record is already
  // marked finished. Clearing the time lets the start through, which resets the mark, and "error"
  // then gives the second finish.
  for (const auto& [name, steps] : std::vector<Sequence>{
           {"pause and resume",
            {{"started while ready", session(kStart1, "ready_to_charge"), {}},
             {"charging", state("charging"), {kStarted1}},
             {"paused", state("ready_to_charge"), {}},
             {"resumed", state("charging"), {}},
             {"finish time", finishAt(kFinish1), {kFinished1}},
             {"finished state", state("finished"), {}},
             {"disconnected", state("disconnected"), {}}}},
           {"finished before any finish time",
            {{"charging", session(kStart1, "charging"), {kStarted1}},
             {"finished state", state("finished"), {kFinished1NoTime}},
             {"finish time later", finishAt(kFinish1), {}}}},
           {"finished first, no record",
            {{"found finished", session(kStart1, "finished"), {kFinished1NoTime}},
             {"charges again in that session", state("charging"), {kStarted1}},
             {"and again", state("charging"), {}}}},
           {"new session after a finished one",
            {{"charging", session(kStart1, "charging"), {kStarted1}},
             {"finished", then(finishAt(kFinish1), state("finished")), {kFinished1}},
             {"new start while finish time still set", session(kStart2, "charging"), {}},
             {"finish time cleared", finishAt({}), {kStarted2}},
             {"its finish", state("error"), {"7 finished 2024-03-06T18:00:00Z - 12.5"}}}},
           {"restart",
            {{"charging", session(kStart1, "charging"), {kStarted1}},
             {"restart while charging", restart, {}},
             {"finished", finishAt(kFinish1), {kFinished1}},
             {"restart when finished", restart, {}}}},
           {"restart into a store that knows no start",
            {{"charging", session(kStart1, "charging"), {kStarted1}},
             {"restart", restartUnknown, {}},
             {"still charging", state("charging"), {}},
             {"finished", state("finished"), {kFinished1NoTime}},
             {"disconnected", state("disconnected"), {}}}},
           {"failing database",
            {{"start not stored", then(session(kStart1, "charging"), failWrite), {}, kWriteFailed},
             {"tried again", nothing, {kStarted1}},
             {"finish not stored", then(finishAt(kFinish1), failWrite), {}, kWriteFailed},
             {"tried again", nothing, {kFinished1}},
             {"restart", restart, {}}}},
       }) {
    SCOPED_TRACE(name);
    // A fresh charger and an emptied database keep the sequences apart, as they all use id 7 and
    // the same record.
    charger_ = testing::NewTestCarCharger(7, base::SystemClock::Instance());
    charger_->recordSessionEnergy(12.5, kT0);
    store_->SetDevices({charger_});
    ASSERT_TRUE(db_->Reset());
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.change(*this);
      // detector_ is read anew at each step, since a restart step has just replaced it.
      auto r = detector_->Detect(7);
      if (step.error.empty()) {
        EXPECT_TRUE(r) << r.error().Text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Text().starts_with(step.error)) << r.error().Text();
      }
      // Compared after a failed Detect as well: when the mark could not be stored, nothing may
      // have been published.
      EXPECT_EQ(Announced(), step.announced);
    }
  }
}

// Pins down the stored JSON, which a later start of the service has to read back. A flag that is
// false is left out, so the second record has no "finish_detected": announcing the start has reset
// it.
TEST_F(SessionTest, StoredRecord) {
  Started(kStart1);
  State("finished");
  ASSERT_TRUE(detector_->Detect(7));
  // A finish seen with no record: the record of a zero session.
  EXPECT_EQ(Stored(), nlohmann::json::parse(
                          R"({"session_id":"0001-01-01T00:00:00Z","finish_detected":true})"));

  State("charging");
  ASSERT_TRUE(detector_->Detect(7));
  EXPECT_EQ(Stored(), nlohmann::json::parse(
                          R"({"session_id":"2024-03-05T18:00:00.25Z","start_detected":true})"));
}

// With no start time in the readings and none in a record, neither the charging state nor the
// finish time leads to an event or a write.
TEST_F(SessionTest, NoSessionStartTouchesNothing) {
  State("charging");
  Finished(kFinish1);
  // Forgets the writes made while the database was opened, so the count below covers Detect alone.
  fs_.Clear();
  ASSERT_TRUE(detector_->Detect(7));
  EXPECT_TRUE(Announced().empty());
  EXPECT_TRUE(Stored().is_null());
  EXPECT_EQ(fs_.Count(FaultyFileSystem::Op::kWrite), 0);
}

// Id 3 is the thermostat from SetUp, known to the store but no charger; id 99 is not in the store.
TEST_F(SessionTest, DetectFailsForUnknownDevicesAndOtherKinds) {
  auto unknown = detector_->Detect(99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "device_manager: device with ID 99 does not exist");
  auto thermostat = detector_->Detect(3);
  ASSERT_FALSE(thermostat);
  EXPECT_EQ(thermostat.error().Text(), "device_manager: device with ID 3 is not a car charger");
}

TEST_F(SessionTest, HandlerDetectsOnSessionRelatedUpdatesAndLogsFailures) {
  auto handler = NewSessionDetectionHandler(detector_);
  EXPECT_EQ(handler.sub_id, "device_manager_session_detection_handler");
  EXPECT_EQ(handler.buffer, 10u);
  auto listener =
      brackenfold::event::NewListener(base::testing::SystemEnvironment(), bus_, {handler});
  ASSERT_TRUE(listener->Start());
  base::log::CapturingSink logs;

  // The readings are in place before the first publish, because the handler reads the charger on
  // its own worker and not from the event.
  Started(kStart1);
  State("charging");
  bus_->Publish(newStateUpdateEvent(7, NewStateValue("ready_to_charge")));  // not session-related
  // Passes the handler's filter and fails in Detect; the announcement awaited below shows that the
  // handler went on after it.
  bus_->Publish(newSessionUpdateEvent(99));
  bus_->Publish(newStateUpdateEvent(7, NewStateValue("charging")));
  // Waits up to 5 s, as the detection runs on another thread.
  auto e = announced_->PopFor(5s);
  ASSERT_TRUE(e);
  // The energy is 0 here because this test records none.
  EXPECT_EQ(Describe(*e->PayloadAs<SessionLifecycleEvent>()),
            "7 started 2024-03-05T18:00:00.25Z - 0");
  // Stopped before the log is inspected, so the handler adds nothing more to it.
  ASSERT_TRUE(listener->Stop());

  ASSERT_EQ(logs.Count("store: failed to run session detection"), 1);
  // Other messages may have been captured too, so entries are picked by their text.
  for (const auto& entry : logs.Entries()) {
    if (entry.message != "store: failed to run session detection") continue;
    EXPECT_EQ(entry.level, base::log::Level::kError);
    ASSERT_EQ(entry.fields.size(), 1u);
    EXPECT_EQ(entry.fields[0].key, "error");
    EXPECT_EQ(entry.fields[0].value, "device_manager: device with ID 99 does not exist");
  }
}

}  // namespace
}  // namespace loadwarden::devicemanager
