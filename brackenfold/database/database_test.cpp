/*
 * Exercises the database through its public interface on real files in a temporary directory, with
 * a fake clock for expiries. Tests write through the interface or plant raw log bytes in the data
 * file, then compare both what the calls return and what is left on disk. Opening the same
 * directory again plays the part of a restart. One table of log records with the state after each
 * feeds the tests of cut, damaged and repaired files, so a change to it shifts what they expect.
 */
#include "brackenfold/database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/file/testing/modes.h"
#include "base/log.h"
#include "brackenfold/database/testing/temp_dir.h"

namespace {
// A small object with a text and a number, enough to show member order and type mismatches in the
// stored JSON.
struct Span {
  std::string id;
  int level = 0;
};
}  // namespace

// Tells base::json how to read and write Span. It has to be declared before a Span is first stored
// or read, and the order of the fields is the order in the JSON: "id", then "level".
template <>
struct base::json::Fields<Span> {
  static constexpr auto value =
      std::tuple{base::json::Field("id", &Span::id), base::json::Field("level", &Span::level)};
};

namespace brackenfold::database {
namespace {

using base::FakeClock;
using base::Time;
using base::Zone;
using namespace std::chrono_literals;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Keys = std::vector<std::string>;

// A fixed start makes expiries exact; time stored with records moves when a test advances the
// clock.
const Time kStart = Time::Date(2024, 3, 5, 14, 0, 0, 0, Zone::UTC());

class DatabaseTest : public ::testing::Test {
 protected:
  // Gives null after a recorded failure instead of ending the test, so callers that go on must
  // check it. The error text is evaluated only when the expectation fails.
  std::shared_ptr<Database> Open() {
    auto db = NewDatabase(dir_.path(), *env_);
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    return db ? *db : nullptr;
  }
  std::string DataFile() const { return dir_.File("data.db"); }

  TempDir dir_;
  FakeClock clock_{kStart};
  // Declared after the clock it is built on, so it is also destroyed before it.
  const std::unique_ptr<base::Environment> env_ = base::NewSystemEnvironmentWithWallClock(clock_);
};

TEST_F(DatabaseTest, StoresCompactJsonAndReadsItBack) {
  auto db = Open();
  ASSERT_TRUE(db->Set("schedule_spans", "s1", Span{"s1", 3}));
  // The lengths count bytes: "schedule_spans:s1" is 14 + 1 + 2 = 17, and the JSON, written without
  // spaces, is 21. The file is read while the database is still open, which shows that Set has
  // written the record by the time it returns.
  EXPECT_EQ(
      ReadFile(DataFile()),
      "*3\r\n$3\r\nset\r\n$17\r\nschedule_spans:s1\r\n$21\r\n{\"id\":\"s1\",\"level\":3}\r\n");

  // Starts with values that are not stored anywhere, so a Get that wrote to its target for a
  // missing key would show.
  Span got{"untouched", 9};
  auto found = db->Get("schedule_spans", "missing", got);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_EQ(got.id, "untouched");

  found = db->Get("schedule_spans", "s1", got);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(got.id, "s1");
  EXPECT_EQ(got.level, 3);

  // A number cannot be laid over an object: the key exists, yet Get reports an error and not a
  // found record.
  ASSERT_TRUE(db->Set("state", "n", 42));
  auto wrong = db->Get("state", "n", got);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "database: failed to get the key: json: cannot read number into object");

  auto bad = db->Set("state", "nan", std::nan(""));
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the JSON library's wording open.
  EXPECT_EQ(bad.error().Text().rfind("database: failed to marshal value: ", 0), 0u)
      << bad.error().Text();
  // The failed Set must leave no record behind.
  double d = 0;
  EXPECT_FALSE(*db->Get("state", "nan", d)) << "nothing written";
}

TEST_F(DatabaseTest, ExpiryAndItsRemoval) {
  auto db = Open();
  int v = 0;
  ASSERT_TRUE(db->SetWithExpiry("b", "ttl", 1, 10s));
  ASSERT_TRUE(db->SetWithExpiry("b", "zero", 2, 0s));
  ASSERT_TRUE(db->SetWithExpiry("b", "negative", 3, -1s));
  // First with a lifetime, then without: the second write has to drop the expiry as well as
  // replace the value.
  ASSERT_TRUE(db->SetWithExpiry("b", "overwritten", 4, 10s));
  ASSERT_TRUE(db->Set("b", "overwritten", 5));
  // Lands exactly on the expiry, not past it: a record written at 14:00:00 for 10 seconds is
  // already gone at 14:00:10.
  clock_.Advance(10s);

  EXPECT_FALSE(*db->Get("b", "ttl", v)) << "expired before any sweep";
  EXPECT_EQ(v, 0);
  // Zero and negative lifetimes mean no expiry, so those two records are still there. The order is
  // by bytes, not by time of writing.
  EXPECT_EQ(*db->Keys("b"), (Keys{"negative", "overwritten", "zero"}));
  // An expired record is as good as missing for Delete too, even if it has not been swept yet.
  auto del = db->Delete("b", "ttl");
  ASSERT_FALSE(del);
  EXPECT_TRUE(base::IsNotFound(del.error()));
  EXPECT_TRUE(*db->Get("b", "overwritten", v));
  EXPECT_EQ(v, 5);
}

TEST_F(DatabaseTest, DeleteOfMissingKeyFails) {
  auto db = Open();
  ASSERT_TRUE(db->Set("b", "k", 1));
  ASSERT_TRUE(db->Delete("b", "k"));
  auto r = db->Delete("b", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "database: failed to delete the key: kvstore: not found");
  // The kind of error survives the wrapping, so callers can test for it without comparing text.
  EXPECT_TRUE(base::IsNotFound(r.error()));
}

TEST_F(DatabaseTest, ListsKeysOfABucket) {
  auto db = Open();
  // Written out of order so that a sorted listing cannot be an accident.
  for (const char* k : {"c", "a", "b"}) ASSERT_TRUE(db->Set("bucket", k, 0));
  // "bucketx" begins with "bucket"; its key would leak into the listings if the colon were not
  // part of the match.
  ASSERT_TRUE(db->Set("bucketx", "a", 0));
  ASSERT_TRUE(db->Set("other", "a", 0));

  struct Case {
    const char* name;
    base::Result<Keys> got;
    Keys want;
  };
  // The calls run while the table is built, against the same five records. An empty start becomes
  // "bucket:", which sorts before "bucket:a", so nothing is skipped. Equal and reversed bounds
  // give an empty list, not an error.
  Case cases[] = {
      {"keys", db->Keys("bucket"), {"a", "b", "c"}},
      {"from b", db->KeysFrom("bucket", "b"), {"b", "c"}},
      {"from before all", db->KeysFrom("bucket", ""), {"a", "b", "c"}},
      {"between a and c", db->KeysBetween("bucket", "a", "c"), {"a", "b"}},
      {"between equal keys", db->KeysBetween("bucket", "b", "b"), {}},
      {"between reversed", db->KeysBetween("bucket", "c", "a"), {}},
      {"empty bucket", db->Keys("none"), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got);
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST_F(DatabaseTest, DomainViewsPrefixTheirBucketsAndShareTheStore) {
  auto db = Open();
  auto schedule = NewDomainDatabase("schedule", db);
  auto prices = NewDomainDatabase("energy_price", db);
  ASSERT_TRUE(schedule->Set("schedule_spans", "s1", Span{"s1", 1}));
  ASSERT_TRUE(schedule->Set("scaling_logs", "l1", 1));
  ASSERT_TRUE(prices->Set("state", "lastRefresh", 2));
  ASSERT_TRUE(db->Set("reports", "activation", 3));

  EXPECT_EQ(*schedule->Keys("schedule_spans"), (Keys{"s1"}));
  // The record is stored as "schedule:scaling_logs:l1"; listing the plain bucket "schedule" strips
  // the first nine characters and leaves the inner bucket in the key.
  EXPECT_EQ(*db->Keys("schedule"), (Keys{"scaling_logs:l1", "schedule_spans:s1"}))
      << "the plain bucket named like a domain sees the whole domain";
  Span s;
  EXPECT_TRUE(*db->Get("schedule:schedule_spans", "s1", s));
  // Looks for "energy_price:schedule_spans:s1", which was not written: a view cannot reach another
  // domain's record by using its bucket name.
  EXPECT_FALSE(*prices->Get("schedule_spans", "s1", s));
  EXPECT_EQ(*schedule->KeysBetween("scaling_logs", "l0", "l2"), (Keys{"l1"}));
  EXPECT_EQ(*schedule->KeysFrom("scaling_logs", "l1"), (Keys{"l1"}));
  ASSERT_TRUE(schedule->Delete("scaling_logs", "l1"));

  // Called through one view, yet the plain bucket and the other domain are emptied as well.
  ASSERT_TRUE(prices->Reset());
  EXPECT_EQ(*db->Keys("reports"), Keys{});
  EXPECT_EQ(*schedule->Keys("schedule_spans"), Keys{});
  EXPECT_EQ(ReadFile(DataFile()), "") << "flushed and compacted";
  ASSERT_TRUE(schedule->Stop());
  EXPECT_TRUE(base::IsClosed(db->Set("reports", "activation", 3).error()))
      << "a view's Stop closes all";
}

TEST_F(DatabaseTest, EveryOperationAfterStopFailsAsClosed) {
  auto db = Open();
  ASSERT_TRUE(db->Start());
  ASSERT_TRUE(db->Set("b", "k", 1));
  ASSERT_TRUE(db->Stop());
  int v = 0;
  struct Case {
    const char* name;
    base::Result<void> r;
    const char* text;
  };
  // Turns results of different types into Result<void>, keeping the error, so that one table can
  // hold them.
  auto drop = [](auto r) -> base::Result<void> {
    if (!r) return base::Fail(r.error());
    return {};
  };
  // The expected texts differ on purpose: writes return the closed store's error bare, while reads
  // and Stop add their own prefix.
  Case cases[] = {
      {"set", db->Set("b", "k", 2), "kvstore: database closed"},
      {"set with expiry", db->SetWithExpiry("b", "k", 2, 1s), "kvstore: database closed"},
      {"delete", db->Delete("b", "k"), "kvstore: database closed"},
      {"get", drop(db->Get("b", "k", v)),
       "database: failed to get the key: kvstore: database closed"},
      {"keys", drop(db->Keys("b")),
       "database: failed to get the keys for bucket b: kvstore: database closed"},
      {"keys from", drop(db->KeysFrom("b", "a")),
       "database: failed to get the keys for bucket b from a: kvstore: database closed"},
      {"keys between", drop(db->KeysBetween("b", "a", "z")),
       "database: failed to get the keys for bucket b between a and z: kvstore: database closed"},
      {"stop", db->Stop(), "database: failed to close the database: kvstore: database closed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().Text(), c.text);
    EXPECT_TRUE(base::IsClosed(c.r.error()));
  }
  // Shows that Stop left the record on disk, so the empty file below is the work of Reset.
  EXPECT_NE(ReadFile(DataFile()), "");
  ASSERT_TRUE(db->Reset()) << "the factory reset comes after the stop";
  EXPECT_EQ(ReadFile(DataFile()), "");
  // An empty data file is a valid one: it opens as a database without records.
  EXPECT_FALSE(*Open()->Get("b", "k", v));
}

TEST_F(DatabaseTest, OpenFailuresThatAreNotDamage) {
  // A regular file where a parent directory is needed makes creating the work directory fail.
  WriteFile(dir_.File("file"), "x");
  auto db = NewDatabase(dir_.File("file") + "/work", *env_);
  ASSERT_FALSE(db);
  EXPECT_EQ(
      db.error().Text().rfind(
          "database: failed to prepare database: database: failed to create work directory: ", 0),
      0u)
      << db.error().Text();

  // A directory in the data file's place cannot be opened, but that is not damage: no repair may
  // start, hence no copy below.
  std::filesystem::create_directory(DataFile());
  db = NewDatabase(dir_.path(), *env_);
  ASSERT_FALSE(db);
  // The misspelling is part of the expected text and has to match kOpenFailed.
  EXPECT_EQ(db.error().Text().rfind(
                "database: failed to prepare database: databse: failed to open data file: ", 0),
            0u)
      << db.error().Text();
  EXPECT_FALSE(Exists(DataFile() + ".corrupted"));
}

TEST_F(DatabaseTest, CreatesTheWorkDirectory) {
  const std::string work = dir_.File("a/b");
  // The option names another directory, and the argument has to win over it.
  auto db = NewDatabase(work, *env_, {WithWorkdir("ignored")});
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_TRUE(Exists(work + "/data.db"));
  EXPECT_FALSE(Exists("ignored"));
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  // Checks the owner's three bits only; what group and others may do is covered by the test of
  // file modes below.
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

// A fixture log of every record kind, and the state after each whole record.
struct Step {
  std::string record;
  std::map<std::string, int> state;  // bucket "b" keys to values after the record
};
// Each state is the sum of the records up to and including its own. The second record's expiry,
// 4102444800 in Unix seconds, is the start of 2100, far beyond the fake clock, so it stays live.
// The fourth record empties everything, which makes the last state hold "c" alone.
const std::vector<Step>& Fixture() {
  static const std::vector<Step> steps{
      {"*3\r\n$3\r\nset\r\n$3\r\nb:a\r\n$1\r\n1\r\n", {{"a", 1}}},
      {"*5\r\n$3\r\nset\r\n$3\r\nb:b\r\n$1\r\n2\r\n$2\r\nae\r\n$10\r\n4102444800\r\n",
       {{"a", 1}, {"b", 2}}},
      {"*2\r\n$3\r\ndel\r\n$3\r\nb:a\r\n", {{"b", 2}}},
      {"*1\r\n$7\r\nflushdb\r\n", {}},
      {"*3\r\n$3\r\nset\r\n$3\r\nb:c\r\n$1\r\n3\r\n", {{"c", 3}}},
  };
  return steps;
}
std::string FixtureBytes() {
  std::string all;
  for (const auto& s : Fixture()) all += s.record;
  return all;
}
// Reads back bucket "b" through the interface, so records used with it need keys that begin with
// "b:" and integer values.
std::map<std::string, int> Contents(Database& db) {
  std::map<std::string, int> out;
  auto keys = db.Keys("b");
  EXPECT_TRUE(keys);
  for (const auto& k : *keys) {
    int v = 0;
    EXPECT_TRUE(*db.Get("b", k, v));
    out[k] = v;
  }
  return out;
}

TEST_F(DatabaseTest, EveryCutOffsetOpensWithTheWholeRecordsBeforeIt) {
  const std::string all = FixtureBytes();
  // Includes both ends: 0 is an empty file and all.size() the complete one.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFile(DataFile(), all.substr(0, cut));
    std::size_t whole = 0;
    std::map<std::string, int> want;
    for (const auto& s : Fixture()) {
      // Counts the records that fit before the cut. The first is 29 bytes long: a cut at 28 leaves
      // whole at 0 and no keys, a cut at 29 keeps "a", and a cut at 30 still keeps 29 bytes with
      // one byte left over.
      if (whole + s.record.size() > cut) break;
      whole += s.record.size();
      want = s.state;
    }
    auto db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(Contents(*db), want);
    ASSERT_TRUE(db->Stop());
    // Opening has shortened the file to its whole records, so that later writes follow a complete
    // one.
    EXPECT_EQ(std::filesystem::file_size(DataFile()), whole);
    // A cut between two records is a healthy file and must not produce a copy.
    if (whole == cut) {
      EXPECT_FALSE(Exists(DataFile() + ".corrupted"));
    } else {
      EXPECT_EQ(ReadFile(DataFile() + ".corrupted"), all.substr(0, cut))
          << "set aside before the cut";
    }
    // Otherwise the next offset would find this round's copy.
    std::filesystem::remove(DataFile() + ".corrupted");
  }
}

TEST_F(DatabaseTest, ADamagedLengthThatSwallowsTheRestKeepsItInTheCorruptedCopy) {
  const auto& f = Fixture();
  const std::string before = f[0].record + f[1].record;
  // A value's length "$1" became "$9999": the record reads as running past the end of the file.
  const std::string damaged = "*3\r\n$3\r\nset\r\n$3\r\nb:x\r\n$9999\r\n9\r\n";
  const std::string input = before + damaged + f[2].record + f[3].record + f[4].record;
  WriteFile(DataFile(), input);

  auto db = Open();
  ASSERT_TRUE(db);
  // The records after the damage are well formed, but they lie inside the claimed 9999 bytes, so
  // none of them is applied and the state stays that of the second record.
  EXPECT_EQ(Contents(*db), f[1].state);
  ASSERT_TRUE(db->Stop());
  EXPECT_EQ(ReadFile(DataFile()), before);
  EXPECT_EQ(ReadFile(DataFile() + ".corrupted"), input) << "the later records are not lost";
}

TEST_F(DatabaseTest, ResetLeavesNoCopyOfTheWipedRecords) {
  // Covers both routes of Reset: deleting and compacting through an open store, and emptying the
  // file directly after Stop.
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "after stop" : "while open");
    auto db = Open();
    ASSERT_TRUE(db->Set("b", "k", 1));
    // Planted after opening, so it is Reset, not the opening, that has to remove them.
    for (const char* ending : {".corrupted", ".recovered", ".tmp", ".corrupted.tmp"}) {
      WriteFile(DataFile() + ending, "*3\r\n$3\r\nset\r\n$3\r\nb:k\r\n$1\r\n1\r\n");
    }
    if (stopped) {
      ASSERT_TRUE(db->Stop());
    }
    ASSERT_TRUE(db->Reset());
    for (const char* ending : {".corrupted", ".recovered", ".tmp", ".corrupted.tmp"}) {
      EXPECT_FALSE(Exists(DataFile() + ending)) << ending;
    }
    EXPECT_EQ(ReadFile(DataFile()), "");
    // Closes the store before the next round opens the same file.
    if (!stopped) {
      ASSERT_TRUE(db->Stop());
    }
  }
}

TEST_F(DatabaseTest, RepairsDamageKeepingTheRecordsBeforeIt) {
  const auto& f = Fixture();
  const std::string before = f[0].record + f[1].record + f[2].record;
  // A valid record behind the damage. Its key "c" must not appear after the repair, because
  // reading ends where the damage begins.
  const std::string after = f[4].record;
  struct Case {
    const char* name;
    std::string damage;
  };
  const Case cases[] = {
      {"bad marker", "+3\r\n$3\r\nset\r\n$3\r\nb:x\r\n$1\r\n9\r\n"},
      {"wrong length", "*3\r\n$3\r\nset\r\n$2\r\nb:x\r\n$1\r\n9\r\n"},
      {"lost CR", "*3\n$3\r\nset\r\n$3\r\nb:x\r\n$1\r\n9\r\n"},
      {"unknown command", "*2\r\n$6\r\nappend\r\n$3\r\nb:x\r\n"},
      {"non-numeric expiry",
       "*5\r\n$3\r\nset\r\n$3\r\nb:x\r\n$1\r\n9\r\n$2\r\nae\r\n$3\r\nsoon\r\n"},
  };
  // Gives the first case an older copy to replace; later cases find the one from the round before.
  WriteFile(DataFile() + ".corrupted", "an older repair's leftovers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = before + c.damage + after;
    WriteFile(DataFile(), input);
    // If the repair appended to this leftover instead of starting afresh, its "flushdb" and key
    // "z" would show in the contents.
    WriteFile(DataFile() + ".recovered",
              "*1\r\n$7\r\nflushdb\r\n*3\r\n$3\r\nset\r\n$3\r\nb:z\r\n$1\r\n1\r\n");
    // A new sink for each case, so the count below covers one repair.
    base::log::CapturingSink log;

    auto db = Open();
    ASSERT_TRUE(db);
    EXPECT_EQ(Contents(*db), f[2].state);
    ASSERT_TRUE(db->Set("b", "new", 7)) << "the repaired file takes writes";
    ASSERT_TRUE(db->Stop());

    EXPECT_EQ(ReadFile(DataFile() + ".corrupted"), input);
    EXPECT_FALSE(Exists(DataFile() + ".recovered"));
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::log::Level::kWarning);
    // The three records before the damage are 29 + 54 + 22 = 105 bytes. In the "unknown command"
    // case 25 damaged bytes and the 29 of the last record follow, so the message says 105 kept and
    // 54 set aside.
    EXPECT_EQ(
        entries[0].message,
        fmt::format(
            "database: repaired damaged data file {}: kept {} bytes, set aside {} bytes in {}",
            DataFile(), before.size(), input.size() - before.size(), DataFile() + ".corrupted"));
    // The second start reads the repaired file together with the write made after the repair.
    auto again = Open();
    auto want = f[2].state;
    want["new"] = 7;
    EXPECT_EQ(Contents(*again), want);
  }
}

// Under the usual umask, through a first start, both kinds of repair and a reset, each with the
// leftovers of an interrupted older run: every file and directory is its owner's alone.
TEST_F(DatabaseTest, EveryFileAndDirectoryItMakesIsItsOwnersAlone) {
  // This mask takes away only the write bits of group and others, so a file created with a loose
  // mode would stay readable to them and be caught.
  base::file::testing::ScopedUmask umask(022);
  const std::string work = dir_.File("a/b");
  const std::string data = work + "/data.db";
  const auto& f = Fixture();
  // Opens the nested directory instead of the fixture's own, so the directories made on the way
  // are checked too.
  auto open = [&] {
    auto db = NewDatabase(work, *env_);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  };
  using Modes = std::map<std::string, std::string>;
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Set("b", "k", 1));
  ASSERT_TRUE(db->Stop());
  EXPECT_EQ(base::file::testing::NotPrivate(dir_.path()), Modes{}) << "a first start";

  // Nine bytes of the second record end just after the "s" of "set", so this file is torn, not
  // damaged: the copy is made without a rebuild.
  WriteFile(data, f[0].record + f[1].record.substr(0, 9));
  ASSERT_TRUE(open()->Stop());
  EXPECT_TRUE(Exists(data + ".corrupted"));
  EXPECT_EQ(base::file::testing::NotPrivate(dir_.path()), Modes{}) << "a torn last record";

  WriteFile(data, f[0].record + "+3\r\n" + f[4].record);
  // The repair creates its output at this path and then renames it over the data file, so a mode
  // carried over from the leftover would end up on the data file.
  WriteFile(data + ".recovered", "an older repair's leftover");
  db = open();
  ASSERT_TRUE(db);
  EXPECT_FALSE(Exists(data + ".recovered"));
  EXPECT_EQ(base::file::testing::NotPrivate(dir_.path()), Modes{}) << "a repair";

  WriteFile(data + ".tmp", "an older compaction's leftover");
  ASSERT_TRUE(db->Reset());
  ASSERT_TRUE(db->Set("b", "k", 1));
  ASSERT_TRUE(db->Stop());
  EXPECT_EQ(base::file::testing::NotPrivate(dir_.path()), Modes{}) << "a reset";
}

// The file we write is Redis's own framing: Redis's checker reads it whole.
TEST_F(DatabaseTest, RedisCheckerAcceptsTheFile) {
  // The checker is an external program; without it the test is skipped, not failed.
  if (std::system("command -v redis-check-aof >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no redis-check-aof";
  auto db = Open();
  // The line break in the value is escaped in JSON, so it does not reach the file as raw CR and
  // LF.
  ASSERT_TRUE(db->Set("b", "plain", Span{"x\r\ny", 1}));
  ASSERT_TRUE(db->SetWithExpiry("b", "ttl", std::string(300, 'v'), 1h));
  ASSERT_TRUE(db->Delete("b", "plain"));
  // Writing goes on after the file was emptied, so the checker also sees whether the new records
  // begin at the start of the file.
  ASSERT_TRUE(db->Reset());
  ASSERT_TRUE(db->Set("b", "after", 1));
  ASSERT_TRUE(db->SetWithExpiry("b", "ttl", 2, 1h));
  ASSERT_TRUE(db->Stop());
  const std::string cmd = "redis-check-aof '" + DataFile() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // The output is read to its end before pclose, so the checker cannot block on a full pipe.
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("is valid"), std::string::npos) << out;
}

}  // namespace
}  // namespace brackenfold::database
