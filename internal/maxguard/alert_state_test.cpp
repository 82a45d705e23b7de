/*
 * Checks the stored alert of the max guard against a real database in a temporary directory. Most
 * tests open the state, change it, and compare three views: the getters, the record read back from
 * the database, and the number of file writes. Stopping the database and opening it again on the
 * same directory plays a restart. A faulty file system under the database makes chosen writes
 * fail, and the migration tests lay out legacy files before the state is first made.
 */
#include "internal/maxguard/alert_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file/testing/faulty_file_system.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/database/testing/temp_dir.h"
#include "internal/schedule/testing/times.h"

namespace loadwarden::maxguard {
namespace {

using namespace std::chrono_literals;
using base::Time;
using base::Zone;
using base::file::testing::FaultyFileSystem;
using ::testing::StartsWith;
namespace database = brackenfold::database;
using database::testing::Exists;
using database::testing::ReadFile;
using database::testing::WriteFile;
using Op = FaultyFileSystem::Op;

using schedule::testing::At;

class AlertStateTest : public ::testing::Test {
 protected:
  // db_ is null when a test never opened the fixture's database or let go of it on purpose.
  void TearDown() override {
    if (db_) db_->Stop();
  }

  void OpenDatabase() {
    auto db = database::NewDatabase(dir_.path(), base::testing::SystemEnvironment(),
                                    {database::WithFileSystem(fs_)});
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  void Open() {
    OpenDatabase();
    // No file system is passed, so the legacy file goes through the default one. fs_ lies under
    // the database alone: its faults and its write count never concern alert.json.
    auto alert = NewAlertState(dir_.path(), db_);
    ASSERT_TRUE(alert) << alert.error().Text();
    alert_ = *alert;
  }

  // The stored record; nullopt when there is none.
  std::optional<state> Stored() {
    state s;
    // This is the shared database, not the "max_guard" view the state writes through, so the
    // bucket needs the domain in front.
    auto found = db_->Get("max_guard:alertState", "alertState", s);
    EXPECT_TRUE(found) << found.error().Text();
    // The outer result tells whether the read worked, the inner bool whether there was a record.
    if (!found || !*found) return std::nullopt;
    return s;
  }
  Alert InMemory() { return Alert{alert_->RaisedAt(), alert_->ImminentAt(), alert_->ExceededAt()}; }
  // The count includes the writes made while opening, so it only means something as a difference
  // between two calls.
  int Writes() { return fs_.Count(Op::kWrite); }

  database::testing::TempDir dir_;
  FaultyFileSystem fs_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<AlertState> alert_;
};

TEST_F(AlertStateTest, TransitionsAreStoredAtOnceAndNoOpsWriteNothing) {
  Open();
  using Change = std::function<base::Result<void>(AlertState&)>;
  // The steps run in order on one state, each starting from what the one before left, so moving a
  // step changes what the later ones test.
  struct Step {
    const char* what;
    Change change;
    Alert after;
    bool writes;
  };
  const Time t1 = At(12, 5), t2 = At(12, 10), t3 = At(12, 20), t4 = At(13, 40);
  // Hours are cut in UTC. 12:50 UTC at an offset of 19800 s is 18:20 local, while the alert of
  // 12:05 UTC falls at 17:35: different local hours but the same UTC hour, so the alert stays. An
  // alert of 13:40 expires at 14:00 though it is 20 minutes old, since 13:00 and 14:00 are
  // different hours. A second SetImminentAt moves its own time to 13:50 and leaves RaisedAt at
  // 13:40.
  const Step steps[] = {
      {"raise", [&](AlertState& a) { return a.RaiseAlert(t1); }, {t1, {}, {}}, true},
      {"raise again", [&](AlertState& a) { return a.RaiseAlert(t2); }, {t1, {}, {}}, false},
      {"imminent", [&](AlertState& a) { return a.SetImminentAt(t2); }, {t1, t2, {}}, true},
      {"exceeded", [&](AlertState& a) { return a.SetExceededAt(t3); }, {t1, t2, t3}, true},
      {"expire in the same hour",
       [&](AlertState& a) { return a.ExpireAlert(At(12, 59)); },
       {t1, t2, t3},
       false},
      {"expire in a half-hour zone, same UTC hour",
       [&](AlertState& a) { return a.ExpireAlert(At(12, 50).In(Zone::Fixed(19800))); },
       {t1, t2, t3},
       false},
      {"clear", [](AlertState& a) { return a.ClearAlert(); }, {}, true},
      {"clear again", [](AlertState& a) { return a.ClearAlert(); }, {}, false},
      {"expire unset", [&](AlertState& a) { return a.ExpireAlert(t4); }, {}, false},
      {"exceeded from unset",
       [&](AlertState& a) { return a.SetExceededAt(t4); },
       {t4, t4, t4},
       true},
      {"expire in the next hour", [](AlertState& a) { return a.ExpireAlert(At(14, 0)); }, {}, true},
      {"imminent from unset",
       [&](AlertState& a) { return a.SetImminentAt(t4); },
       {t4, t4, {}},
       true},
      {"imminent again moves on",
       [&](AlertState& a) { return a.SetImminentAt(At(13, 50)); },
       {t4, At(13, 50), {}},
       true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = Writes();
    auto r = s.change(*alert_);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(InMemory(), s.after);
    // Only asks whether anything was written, so the test does not depend on how many file writes
    // one stored record takes.
    EXPECT_EQ(Writes() > before, s.writes);
    auto stored = Stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->alert, s.after);
    // Clearing and expiring replace the alert but must leave this mark; without it the next start
    // would take the legacy file over again.
    EXPECT_TRUE(stored->DataMigrated);
  }

  // A restart within the hour finds the alert as it was left.
  ASSERT_TRUE(db_->Stop());
  Open();
  EXPECT_EQ(InMemory(), (Alert{t4, At(13, 50), {}}));
}

TEST_F(AlertStateTest, FailedSaveKeepsTheChangeInMemory) {
  Open();
  // Armed after Open, whose migration stores a record through the same file system and would
  // otherwise meet the fault.
  fs_.FailAt(Op::kWrite, 1);
  auto r = alert_->RaiseAlert(At(12, 5));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("alert state: failed to save state in a database: "));
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_TRUE(r.error().Cause()->Is(base::ErrorKind::kIO));
  EXPECT_EQ(alert_->RaisedAt(), At(12, 5));
  // The record Open stored is still the empty one, so memory and database now differ: this run
  // remembers 12:05, while a restart would not.
  EXPECT_EQ(Stored()->alert, Alert{});
}

TEST_F(AlertStateTest, ResetDeletesTheRecord) {
  Open();
  ASSERT_TRUE(alert_->SetExceededAt(At(12, 5)));
  ASSERT_TRUE(alert_->Reset());
  EXPECT_EQ(InMemory(), Alert{});
  EXPECT_FALSE(Stored());
  // Nothing left to delete is as good as deleted.
  EXPECT_TRUE(alert_->Reset());
}

// The hour's energy outlives the process that kept it; the same one again writes nothing, and a
// reset forgets it.
TEST_F(AlertStateTest, TheKeptHourEnergyOutlivesARestart) {
  Open();
  EXPECT_EQ(alert_->KeptHourEnergy(), std::nullopt);
  const HourEnergy kept{At(12, 20), 6, 12000};
  ASSERT_TRUE(alert_->KeepHourEnergy(kept));
  const int writes = Writes();
  ASSERT_TRUE(alert_->KeepHourEnergy(kept));
  // The equal value is caught in memory before the database is called.
  EXPECT_EQ(Writes(), writes);

  db_->Stop();
  Open();
  // The two-hour expiry is given at the write and does not look at the 12:20 inside the value, so
  // the old time does not keep it from being found.
  EXPECT_EQ(alert_->KeptHourEnergy(), kept);
  ASSERT_TRUE(alert_->Reset());
  EXPECT_EQ(alert_->KeptHourEnergy(), std::nullopt);
  db_->Stop();
  Open();
  // Opening once more shows that the reset deleted the stored value and did not just empty the one
  // in memory.
  EXPECT_EQ(alert_->KeptHourEnergy(), std::nullopt);
}

TEST_F(AlertStateTest, ResetAfterTheFactoryResetStoppedAndEmptiedTheStore) {
  Open();
  ASSERT_TRUE(alert_->SetExceededAt(At(12, 5)));
  ASSERT_TRUE(db_->Stop());
  ASSERT_TRUE(db_->Reset());
  // The delete now meets a closed store, which Reset accepts, and it still goes on to empty the
  // state in memory.
  auto r = alert_->Reset();
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_EQ(InMemory(), Alert{});
  // Lets go of the database so that TearDown does not stop it a second time.
  db_.reset();
}

TEST_F(AlertStateTest, FailedResetKeepsTheState) {
  Open();
  ASSERT_TRUE(alert_->RaiseAlert(At(12, 5)));
  fs_.FailAt(Op::kWrite, 1);
  auto r = alert_->Reset();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("alert state: failed to reset state: "));
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kIO));
  // Reset deletes first and empties memory only once that worked, the reverse of the other
  // changes, which keep the new value when the write fails.
  EXPECT_EQ(alert_->RaisedAt(), At(12, 5));
}

TEST_F(AlertStateTest, UnreadableRecordFailsTheStart) {
  OpenDatabase();
  // A JSON string where an object is expected: the record is found but does not decode. Unlike a
  // broken legacy file, this fails the start. The prefix appears twice below because readRecord
  // and NewAlertState each wrap the error.
  ASSERT_TRUE(db_->Set("max_guard:alertState", "alertState", std::string("garbage")));
  auto alert = NewAlertState(dir_.path(), db_);
  ASSERT_FALSE(alert);
  EXPECT_THAT(alert.error().Text(),
              StartsWith("alert state: failed to initialize state: alert state: failed to "
                         "initialize state: database: failed to get the key: "));
}

// Has no "data_migrated" field, as the file looks before its takeover, and a half second that must
// survive the migration.
const char* kLegacy =
    R"({"alert":{"raised_at":"2024-03-05T12:05:00.5Z",)"
    R"("imminent_at":"0001-01-01T00:00:00Z","exceeded_at":"0001-01-01T00:00:00Z"}})";
const Alert kLegacyAlert{At(12, 5).Add(500ms), {}, {}};

TEST_F(AlertStateTest, Migration) {
  struct Case {
    const char* name;
    std::optional<std::string> file, backup;
    bool migratedRecord;  // a record with "data_migrated" true is already stored
    Alert alert;
    bool rewritten;  // "alert.json" rewritten
    bool logged;
    // "alert.json.bak" after a rewrite: the previous file when it read, else the backup as it was.
    std::optional<std::string> backupAfter;
  };
  const std::string garbage = "{\"alert\":";
  // A missing file is no error and still yields a rewritten file with an empty alert. With a
  // migrated record the file is ignored, so 13:00 wins over the file's 12:05. When only the backup
  // reads, it supplies the alert and stays as it was; the garbage must not replace it.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, false, {}, true, false, std::nullopt},
      {"file", kLegacy, std::nullopt, false, kLegacyAlert, true, false, kLegacy},
      {"already migrated", kLegacy, std::nullopt, true, {At(13, 0), {}, {}}, false, false, {}},
      {"unreadable with backup", garbage, kLegacy, false, kLegacyAlert, true, false, kLegacy},
      {"unreadable without backup", garbage, std::nullopt, false, {}, true, true, std::nullopt},
      {"wrong types without backup",
       R"({"alert":{"raised_at":7}})",
       std::nullopt,
       false,
       {},
       true,
       true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    database::testing::TempDir dir;
    const std::string file = dir.File("alert.json"), backup = dir.File("alert.json.bak");
    if (c.file) WriteFile(file, *c.file);
    if (c.backup) WriteFile(backup, *c.backup);
    auto db = database::NewDatabase(dir.path(), base::testing::SystemEnvironment());
    ASSERT_TRUE(db);
    if (c.migratedRecord) {
      ASSERT_TRUE(
          (*db)->Set("max_guard:alertState", "alertState", state{{At(13, 0), {}, {}}, true}));
    }

    std::vector<base::log::Entry> logs;
    // The sink lives only as long as the lambda, so it captures just this one start, and its
    // entries are copied out before it goes.
    auto alert = [&] {
      base::log::CapturingSink sink;
      auto made = NewAlertState(dir.path(), *db);
      logs = sink.Entries();
      return made;
    }();
    ASSERT_TRUE(alert) << alert.error().Text();

    EXPECT_EQ((Alert{(*alert)->RaisedAt(), (*alert)->ImminentAt(), (*alert)->ExceededAt()}),
              c.alert);
    state stored;
    // A failed read and a missing record both become false here.
    ASSERT_TRUE((*db)->Get("max_guard:alertState", "alertState", stored).value_or(false));
    EXPECT_EQ(stored, (state{c.alert, true}));
    if (c.rewritten) {
      auto written = base::json::Read<state>(ReadFile(file).value_or(""));
      ASSERT_TRUE(written) << written.error().Text();
      EXPECT_EQ(*written, (state{c.alert, true}));
      // Position 1 means right after the opening brace, so "alert" is the first field.
      EXPECT_EQ(ReadFile(file)->find("\n\t\"alert\": {"), 1u);  // tab-indented
      EXPECT_EQ(ReadFile(backup), c.backupAfter);
    } else {
      EXPECT_EQ(ReadFile(file), c.file);
      EXPECT_FALSE(Exists(backup));
    }
    bool loggedError = false;
    for (const auto& e : logs) loggedError = loggedError || e.level == base::log::Level::kError;
    // A file that had to be replaced by its backup is logged as an error too, even though the
    // start then finds a usable alert.
    EXPECT_EQ(loggedError, c.logged || c.backup.has_value());
    ASSERT_TRUE((*db)->Stop());
  }
}

TEST_F(AlertStateTest, MigrationFailures) {
  // A legacy path that is a directory cannot be read, and that is no matter of decoding.
  {
    database::testing::TempDir dir;
    ASSERT_EQ(::mkdir(dir.File("alert.json").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.File("alert.json/x").c_str(), 0700), 0);
    auto db = database::NewDatabase(dir.path(), base::testing::SystemEnvironment());
    ASSERT_TRUE(db);
    auto alert = NewAlertState(dir.path(), *db);
    ASSERT_FALSE(alert);
    // The text names saving, not loading: the start gets past the load and stops at rewriting the
    // file, before anything is stored in the database.
    EXPECT_THAT(alert.error().Text(),
                StartsWith("alert state: failed to migrate data from file storage: alert state: "
                           "failed to save state to file storage: "));
    (*db)->Stop();
  }
  // The record cannot be written.
  OpenDatabase();
  // Only the database writes through fs_, so the legacy file is rewritten normally and the failure
  // hits the step after it, storing the record.
  fs_.FailAt(Op::kWrite, 1);
  auto alert = NewAlertState(dir_.path(), db_);
  ASSERT_FALSE(alert);
  EXPECT_THAT(alert.error().Text(),
              StartsWith("alert state: failed to migrate data from file storage: alert state: "
                         "failed to save state in a database: "));
}

}  // namespace
}  // namespace loadwarden::maxguard
