/*
 * Exercises a Store from outside: tests write through Update, read through View, and often compare
 * the log file byte for byte with the RESP-like records they expect. Time comes from a fake or
 * simulated clock, so an expiry falls due only when a test moves that clock. Most cases reopen the
 * same path to check that replaying the log gives the state the live store had. The later tests
 * run random operations against a std::map as the model of what must be left.
 */
#include "brackenfold/database/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "brackenfold/database/testing/temp_dir.h"

namespace brackenfold::database {
namespace {

using base::FakeClock;
using base::Result;
using base::Time;
using base::Zone;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Lies on a whole second, so an expiry of whole seconds after it appears in the file as exactly
// Unix() plus that number.
const Time kStoreStart = Time::Date(2024, 3, 5, 14, 0, 0, 0, Zone::UTC());

class StoreTest : public ::testing::Test {
 protected:
  // A failed open marks the test as failed and returns null, so tests that expect the failure call
  // Store::Open themselves.
  std::unique_ptr<Store> Open() {
    auto s = Store::Open(path_, PosixFileSystem(), *env_);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  // Runs one Set as a transaction of its own. The default life of 0s gives a key that does not
  // expire.
  static Result<void> Put(Store& s, std::string_view k, std::string_view v,
                          base::Duration life = 0s) {
    return s.Update([&](Tx& tx) { return tx.Set(k, v, life); });
  }
  // Copies the value into a string while the read transaction is still open; nullopt stands for a
  // key that is absent or expired.
  static std::optional<std::string> GetOf(const Store& s, std::string_view k) {
    std::optional<std::string> out;
    EXPECT_TRUE(s.View([&](const Tx& tx) -> Result<void> {
      if (auto v = tx.Get(k)) out = std::string(*v);
      return {};
    }));
    return out;
  }
  // Keeps the keys in the order the walk delivers them, so comparing the result checks the order
  // too. The callback returns true to go on.
  static std::vector<std::string> Pattern(const Store& s, std::string_view p) {
    std::vector<std::string> out;
    EXPECT_TRUE(s.View([&](const Tx& tx) -> Result<void> {
      tx.AscendKeys(p, [&](std::string_view k) {
        out.emplace_back(k);
        return true;
      });
      return {};
    }));
    return out;
  }
  std::uint64_t FileSize() const { return std::filesystem::file_size(path_); }

  // The order of these fields matters: path_ is built from dir_ and env_ from clock_. Destruction
  // runs in reverse, so the environment goes before its clock and the directory goes last.
  TempDir dir_;
  std::string path_ = dir_.File("data.db");
  FakeClock clock_{kStoreStart};
  const std::unique_ptr<base::Environment> env_ = base::NewSystemEnvironmentWithWallClock(clock_);
};

TEST_F(StoreTest, FailedTransactionChangesNothing) {
  auto s = Open();
  ASSERT_TRUE(Put(*s, "a", "1"));
  ASSERT_TRUE(Put(*s, "b", "2"));
  const auto before = ReadFile(path_);

  // The flush in the middle makes the undo harder: "a" is overwritten and then flushed, "b"
  // deleted before the flush, and "d" written after it. Each must return to its state before the
  // transaction.
  auto r = s->Update([](Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.Set("a", "changed", 0s));
    EXPECT_TRUE(tx.Set("c", "new", 0s));
    EXPECT_TRUE(tx.Delete("b"));
    EXPECT_TRUE(tx.DeleteAll());
    EXPECT_TRUE(tx.Set("d", "after flush", 0s));
    return base::Fail("test: give up");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "test: give up");
  EXPECT_EQ(GetOf(*s, "a"), "1");
  EXPECT_EQ(GetOf(*s, "b"), "2");
  EXPECT_EQ(GetOf(*s, "c"), std::nullopt);
  EXPECT_EQ(GetOf(*s, "d"), std::nullopt);
  // Equal bytes show that the failed transaction left no record in the log for a later replay to
  // apply.
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(StoreTest, ReadTransactionRefusesWrites) {
  auto s = Open();
  // View hands out a const Tx, on which Set does not compile; the cast gets past the compiler to
  // reach the check at run time.
  auto r = s->View([](const Tx& tx) { return const_cast<Tx&>(tx).Set("a", "1", 0s); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kWrongState));
}

TEST_F(StoreTest, ExpiryCountsFromTheClockAndSurvivesReload) {
  {
    auto s = Open();
    ASSERT_TRUE(Put(*s, "short", "1", 1500ms));
    ASSERT_TRUE(Put(*s, "long", "2", 1h));
    // A negative life means no expiry, as 0s does: the key is still there after more than an hour.
    ASSERT_TRUE(Put(*s, "none", "3", -5s));
    // Stops 1 ms short of the expiry of "short"; the next step lands exactly on it, which already
    // counts as expired.
    clock_.Advance(1499ms);
    EXPECT_EQ(GetOf(*s, "short"), "1");
    clock_.Advance(1ms);
    EXPECT_EQ(GetOf(*s, "short"), std::nullopt) << "absent from its instant on, before any sweep";
    // Delete treats an expired key as absent and reports not found, as it would for a key never
    // written.
    auto del = s->Update([](Tx& tx) { return tx.Delete("short"); });
    ASSERT_FALSE(del);
    EXPECT_TRUE(base::IsNotFound(del.error()));
    EXPECT_EQ(Pattern(*s, "*"), (std::vector<std::string>{"long", "none"}));
  }
  // The file holds whole seconds, rounded up.
  EXPECT_NE(ReadFile(path_)->find("$2\r\nae\r\n$10\r\n" +
                                  std::to_string(kStoreStart.Unix() + 3600) + "\r\n"),
            std::string::npos);
  // The clock already stands 1.5 s past the start, so this brings it to 3599.5 s, just before
  // "long" expires at 3600 s. The 2 s added later make it 3601.5 s.
  clock_.Advance(1h - 2s);
  {
    auto s = Open();
    EXPECT_EQ(GetOf(*s, "long"), "2");
    EXPECT_EQ(GetOf(*s, "none"), "3");
  }
  clock_.Advance(2s);
  auto s = Open();
  EXPECT_EQ(GetOf(*s, "long"), std::nullopt) << "an expiry passed at load removes the key";
  EXPECT_EQ(GetOf(*s, "none"), "3");
}

TEST_F(StoreTest, RelativeExpiryCountsFromTheFileTime) {
  WriteFile(path_, "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$3\r\n100\r\n");
  // WriteFile leaves the machine's real time on the file. Set to kStoreStart, the file time puts
  // the end of "ex 100" at 100 s after the start.
  std::filesystem::last_write_time(
      path_, std::filesystem::file_time_type::clock::from_sys(kStoreStart.Sys()));
  clock_.Set(kStoreStart.Add(99s));
  // The temporary store lives until the end of this statement, so it is gone before the path is
  // opened again.
  EXPECT_EQ(GetOf(*Open(), "k"), "v");
  // Sets the file time again, so that the second open counts from the same instant whatever the
  // first one did to the file.
  std::filesystem::last_write_time(
      path_, std::filesystem::file_time_type::clock::from_sys(kStoreStart.Sys()));
  clock_.Set(kStoreStart.Add(100s));
  EXPECT_EQ(GetOf(*Open(), "k"), std::nullopt);
}

TEST_F(StoreTest, SweepDropsExpiredKeysForGood) {
  auto s = Open();
  ASSERT_TRUE(Put(*s, "a", "1", 10s));
  ASSERT_TRUE(Put(*s, "b", "2"));
  clock_.Advance(11s);
  ASSERT_TRUE(s->Sweep());
  // A clock set back after the sweep must not bring the key back.
  clock_.Set(kStoreStart);
  EXPECT_EQ(GetOf(*s, "a"), std::nullopt);
  // The clock is back 10 s before the expiry, so a reopen would show "a" again if the file held
  // its set record without a deletion.
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(GetOf(*Open(), "a"), std::nullopt);
}

TEST_F(StoreTest, SweepDeletesEachKeyOnceItsExpiryHasPassed) {
  {
    // This store is closed before the next one opens, so the expiry of "replayed" reaches the
    // sweep through the replay and the others through live writes.
    auto s = Open();
    ASSERT_TRUE(Put(*s, "replayed", "1", 30s));
  }
  auto s = Open();
  ASSERT_TRUE(Put(*s, "late", "2", 20s));
  ASSERT_TRUE(Put(*s, "early", "3", 10s));
  ASSERT_TRUE(Put(*s, "kept", "4"));
  ASSERT_TRUE(Put(*s, "undone", "5", 5s));
  // The rolled back write had an expiry of 1 s. Afterwards "undone" must still be swept at its old
  // expiry of 5 s, and only once.
  ASSERT_FALSE(s->Update([](Tx& tx) -> Result<void> {
    if (auto r = tx.Set("undone", "6", 1s); !r) return r;
    return base::Fail("changed its mind");
  }));
  // Lists the keys of all del records in the file, in log order. Since it reads the whole log each
  // time, the list grows from sweep to sweep, and a key deleted twice would appear twice.
  auto deleted = [&] {
    std::vector<std::string> keys;
    const std::string file = *ReadFile(path_);
    const std::string del = "$3\r\ndel\r\n";
    for (auto at = file.find(del); at != std::string::npos; at = file.find(del, at + 1)) {
      // After "del" comes the length line of the key, as in "$4\r\nlate\r\n": the first line end
      // found closes "$4", and the key runs from there to the next one.
      const auto key = file.find("\r\n", at + del.size()) + 2;
      keys.push_back(file.substr(key, file.find("\r\n", key) - key));
    }
    return keys;
  };
  using Keys = std::vector<std::string>;
  ASSERT_TRUE(s->Sweep());
  EXPECT_EQ(deleted(), Keys{});
  // The steps add up to 5, 10, 19, 20 and 30 s. Each key goes at the sweep on its exact expiry,
  // nothing goes at 19 s, and "early" goes before "late" although it was written after it.
  for (const auto& [after, gone] :
       {std::pair{5s, Keys{"undone"}}, std::pair{5s, Keys{"undone", "early"}},
        std::pair{9s, Keys{"undone", "early"}}, std::pair{1s, Keys{"undone", "early", "late"}},
        std::pair{10s, Keys{"undone", "early", "late", "replayed"}}}) {
    clock_.Advance(after);
    ASSERT_TRUE(s->Sweep());
    EXPECT_EQ(deleted(), gone);
  }
  EXPECT_EQ(Pattern(*s, "*"), Keys{"kept"});
}

// The sweep waits through the environment: it runs once its interval has passed there, and the
// service's stop ends it for good, a run renewed after it included.
TEST(StoreSweep, RunsOnTheEnvironmentsIntervalUntilTheServiceStops) {
  TempDir dir;
  // Simulated time moves only through Advance, so the background sweep runs at known points of the
  // test and needs no real waiting.
  base::SimulatedEnvironment env(kStoreStart, base::SimulatedEnvironment::Advancing::kByHand);
  const std::string path = dir.File("data.db");
  auto s = Store::Open(path, PosixFileSystem(), env);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  StoreConfig cfg;
  cfg.sweep_interval = 1h;
  // With both thresholds at zero, even a file of two short records is compacted by the sweep.
  cfg.compaction_size = 0;
  cfg.compaction_percentage = 0;
  ASSERT_TRUE((*s)->SetConfig(cfg));
  auto put = [&](std::string_view v) {
    return (*s)->Update([&](Tx& tx) { return tx.Set("k", v, 0s); });
  };
  ASSERT_TRUE(put("one"));
  ASSERT_TRUE(put("two"));
  // "one", "two" and later "six" have the same length, so every record takes the same space and
  // half the file is one record.
  const std::uint64_t one = std::filesystem::file_size(path) / 2;

  env.Advance(1h - 1s);
  EXPECT_EQ(std::filesystem::file_size(path), 2 * one) << "no sweep before its interval";
  env.Advance(1s);
  EXPECT_EQ(std::filesystem::file_size(path), one) << "compacted to the one live record";

  env.Stop().Request();
  env.Stop().Renew();
  ASSERT_TRUE(put("six"));
  // Two intervals pass. A sweep in either would have compacted the file to the record of "six"
  // alone.
  env.Advance(2h);
  EXPECT_EQ(std::filesystem::file_size(path), 2 * one) << "no sweep after the service's stop";
}

TEST_F(StoreTest, CompactsPastSizeAndGrowth) {
  auto s = Open();
  StoreConfig cfg;
  cfg.compaction_size = 1000;
  cfg.compaction_percentage = 100;
  ASSERT_TRUE(s->SetConfig(cfg));
  const std::string value(40, 'v');
  // Live data of about 1.2 kB, compacted: the base size for the growth rule.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Put(*s, fmt::format("k{:02}", i), value));
  ASSERT_TRUE(s->Compact());
  // A record of "kNN" with its 40-byte value takes 69 bytes, so the 20 live ones make 1380, above
  // the minimum size of 1000.
  const std::uint64_t base = FileSize();
  ASSERT_GT(base, 1000u);

  // Grown by less than 100 %: no compaction.
  while (FileSize() < base * 2 - 100) ASSERT_TRUE(Put(*s, "k00", value));
  // The loop stops within 100 bytes below twice the base, and a record of 69 bytes cannot leap
  // over that margin: 39 records make 2691 bytes, under the limit of 2760.
  ASSERT_TRUE(s->Sweep());
  EXPECT_GT(FileSize(), base);
  // Past 100 %: compacted back to the live data.
  while (FileSize() <= base * 2) ASSERT_TRUE(Put(*s, "k00", value));
  // Now 41 records make 2829 bytes. As only "k00" was rewritten, with the same value, compaction
  // gives back exactly the base size.
  ASSERT_TRUE(s->Sweep());
  EXPECT_EQ(FileSize(), base);

  // Below the minimum size nothing is compacted, however much it grew.
  ASSERT_TRUE(s->Update([](Tx& tx) { return tx.DeleteAll(); }));
  // Compacting an empty store resets the base to zero, so any write after it counts as growth and
  // only the minimum size holds the sweep back.
  ASSERT_TRUE(s->Compact());
  EXPECT_EQ(FileSize(), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Put(*s, "k", value));
  ASSERT_TRUE(s->Sweep());
  // Ten records of 67 bytes make 670, still below 1000.
  EXPECT_GT(FileSize(), 500u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(StoreTest, OpenCutsTornTailButRefusesDamage) {
  const std::string whole = "*3\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\n1\r\n";
  // The second record breaks off after its key, as when a write is cut short.
  WriteFile(path_, whole + "*3\r\n$3\r\nset\r\n$1\r\nb");
  {
    auto s = Open();
    EXPECT_EQ(GetOf(*s, "a"), "1");
    // The file itself is cut back to its last whole record. Otherwise the next append would join
    // the torn bytes and spoil the log for the following open.
    EXPECT_EQ(ReadFile(path_), whole);
    ASSERT_TRUE(Put(*s, "b", "2"));
  }
  EXPECT_EQ(GetOf(*Open(), "b"), "2");

  // The middle record is well formed, but "get" is no log command, and a valid record follows it.
  // This is no torn tail, so the open fails at byte 27, the length of the first record, and leaves
  // the file as it was.
  const std::string damaged = whole + "*2\r\n$3\r\nget\r\n$1\r\na\r\n" + whole;
  WriteFile(path_, damaged);
  auto s = Store::Open(path_, PosixFileSystem(), *env_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::ErrorKind::kCorrupted));
  EXPECT_EQ(s.error().Text(),
            fmt::format("kvstore: invalid database: unknown command at byte {}", whole.size()));
  EXPECT_EQ(ReadFile(path_), damaged);
}

// Values lie in the log, not in the index: read from the records of the transaction under way,
// from the file (at a place that a compaction and a reopen move), or from the log in memory.
TEST_F(StoreTest, ValuesAreReadFromTheLogWhereverTheyLie) {
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "in memory" : "in the file");
    std::unique_ptr<Store> s = memory ? Store::OpenMemory(*env_) : Open();
    const std::string big(70'000, 'x');
    ASSERT_TRUE(s->Update([&](Tx& tx) -> Result<void> {
      EXPECT_TRUE(tx.Set("a", "first", 0s));
      EXPECT_TRUE(tx.Set("b", big, 1h));
      // Sets "a" twice in one transaction: reads inside it must find the later record, though
      // neither is in the log yet.
      EXPECT_TRUE(tx.Set("a", "second", 0s));
      EXPECT_EQ(tx.Get("a"), "second") << "before it reached the log";
      EXPECT_EQ(tx.Get("b"), big);
      return {};
    }));
    // An empty value is stored and then deleted, so the check that follows must see nullopt and
    // not an empty string.
    ASSERT_TRUE(Put(*s, "c", ""));
    ASSERT_TRUE(Put(*s, "a", "third"));
    ASSERT_TRUE(s->Update([](Tx& tx) { return tx.Delete("c"); }));
    auto check = [&](std::optional<std::string> c) {
      EXPECT_EQ(GetOf(*s, "a"), "third");
      EXPECT_EQ(GetOf(*s, "b"), big);
      EXPECT_EQ(GetOf(*s, "c"), c);
    };
    check(std::nullopt);
    ASSERT_TRUE(s->Compact());
    check(std::nullopt);
    ASSERT_TRUE(Put(*s, "c", "after"));
    check("after");
    if (memory) continue;
    // The assignment below runs Open() before it drops the old store, so the old one has to be
    // closed first.
    ASSERT_TRUE(s->Close());
    s = Open();
    check("after");
  }
  // The value is the file's: changed behind the store's back, the store reads the change.
  auto s = Open();
  std::string bytes = *ReadFile(path_);
  // The replacement has the same length, so the value stays at the place the index holds for it.
  // The compaction above left a single "third" in the file.
  bytes.replace(bytes.find("third"), 5, "THIRD");
  WriteFile(path_, bytes);
  EXPECT_EQ(GetOf(*s, "a"), "THIRD");
}

// A torn overwrite leaves the key at its last whole value, and writes after the cut read back.
TEST_F(StoreTest, TornTailLeavesTheLastWholeValue) {
  const std::string whole = "*3\r\n$3\r\nset\r\n$1\r\na\r\n$3\r\nold\r\n";
  // The last record announces three bytes of value but holds two.
  WriteFile(path_, whole + "*3\r\n$3\r\nset\r\n$1\r\na\r\n$3\r\nne");
  {
    auto s = Open();
    EXPECT_EQ(GetOf(*s, "a"), "old");
    // This append lands right behind the cut; the reopen below proves that the log is whole across
    // that seam.
    ASSERT_TRUE(Put(*s, "b", "new"));
    EXPECT_EQ(GetOf(*s, "a"), "old");
    EXPECT_EQ(GetOf(*s, "b"), "new");
  }
  auto s = Open();
  EXPECT_EQ(GetOf(*s, "a"), "old");
  EXPECT_EQ(GetOf(*s, "b"), "new");
}

TEST_F(StoreTest, ListsByPatternAndRangeInByteOrder) {
  auto s = Store::OpenMemory(*env_);
  // The keys probe byte order and near misses: "b:10" sorts before "b:2", bytes above ASCII sort
  // last, and "bb:1" and "b?x" lack the prefix "b:".
  for (const char* k : {"b:2", "a:1", "b:10", "b:1", "bb:1", "b:\xc3\xa9", "b?x", "c:1"}) {
    ASSERT_TRUE(Put(*s, k, "v"));
  }
  ASSERT_TRUE(Put(*s, "b:3", "v", 1s));
  clock_.Advance(1s);

  EXPECT_EQ(Pattern(*s, "b:*"), (std::vector<std::string>{"b:1", "b:10", "b:2", "b:\xc3\xa9"}));
  // As a pattern "?" stands for exactly one character, so "bb:1" with two between "b" and "1" does
  // not match.
  EXPECT_EQ(Pattern(*s, "b?1"), (std::vector<std::string>{"b:1"}));
  EXPECT_EQ(Pattern(*s, "b:1"), (std::vector<std::string>{"b:1"}));
  EXPECT_EQ(Pattern(*s, "*1"), (std::vector<std::string>{"a:1", "b:1", "bb:1", "c:1"}));
  EXPECT_EQ(Pattern(*s, "b:3"), (std::vector<std::string>{})) << "expired";

  // The lower bound is included and the upper one is not; equal or reversed bounds give nothing.
  // The callback ends the walk at the third key.
  auto range = [&](std::string_view from, std::string_view to) {
    std::vector<std::string> out;
    EXPECT_TRUE(s->View([&](const Tx& tx) -> Result<void> {
      tx.AscendRange(from, to, [&](std::string_view k) {
        out.emplace_back(k);
        return out.size() < 3;
      });
      return {};
    }));
    return out;
  };
  EXPECT_EQ(range("b:10", "b:\xff"), (std::vector<std::string>{"b:10", "b:2", "b:\xc3\xa9"}));
  EXPECT_EQ(range("b:1", "b:2"), (std::vector<std::string>{"b:1", "b:10"}));
  EXPECT_EQ(range("b:2", "b:2"), (std::vector<std::string>{}));
  EXPECT_EQ(range("b:3", "b:2"), (std::vector<std::string>{}));
  EXPECT_EQ(range("", "z").size(), 3u) << "the callback stops the walk";
}

TEST(MatchPattern, Globs) {
  struct Case {
    const char* pattern;
    const char* key;
    bool match;
  };
  // A pattern must cover the whole key, so "abc" does not match "abcd". "*a*a*a*b" on a row of "a"
  // has many ways to split the key and none that fits.
  for (auto [p, k, m] : std::array{
           Case{"*", "", true}, Case{"*", "abc", true}, Case{"a*", "abc", true},
           Case{"a*c", "abbbc", true}, Case{"a*c", "abcd", false}, Case{"a?c", "abc", true},
           Case{"a?c", "ac", false}, Case{"*b*", "abc", true}, Case{"a**", "a", true},
           Case{"abc", "abc", true}, Case{"abc", "abcd", false}, Case{"*a*a*a", "aaaa", true},
           Case{"*a*a*a*b", "aaaaaaaa", false}, Case{"", "", true}, Case{"", "a", false}}) {
    EXPECT_EQ(MatchPattern(p, k), m) << p << " / " << k;
  }
}

// Logs of every shape a replay meets: runs in key order, as a compaction writes them, broken by
// overwrites, deletions, expired keys and flushes in any order. Whether from the file or loaded
// in two pieces, the last record of each key decides and the keys list in byte order, and a
// write after the replay finds its place among them.
TEST_F(StoreTest, ReplayKeepsTheLastRecordOfEachKeyInAnyOrder) {
  // An expiry at "past" has gone by when the log is replayed, so such a record leaves its key
  // absent.
  const std::int64_t later = kStoreStart.Unix() + 3600, past = kStoreStart.Unix() - 1;
  // The fixed seed gives the same logs on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::string log;
    std::vector<std::size_t> ends;  // of each record
    std::map<std::string, std::string> want;
    // Maps 0 to 23 to "a", "aa", "aaa", "b" and so on up to "hhh": byte order follows the number,
    // and many keys are prefixes of others.
    auto key = [&](int k) { return std::string(1 + k % 3, static_cast<char>('a' + k / 3)); };
    const int records = 1 + static_cast<int>(random() % 40);
    while (static_cast<int>(ends.size()) < records) {
      const int k = static_cast<int>(random() % 24), what = static_cast<int>(random() % 20);
      // The value is the number of the step, so a stale record that wins over a later one shows in
      // the comparison.
      const std::string value = std::to_string(ends.size());
      if (what < 6) {  // a run upwards from k
        for (int r = k; r < 24 && r < k + 6; ++r) {
          AppendSet(log, key(r), value, std::nullopt);
          want[key(r)] = value;
        }
      } else if (what < 13) {
        AppendSet(log, key(k), value, what % 2 ? std::optional(later) : std::nullopt);
        want[key(k)] = value;
      } else if (what < 16) {
        AppendSet(log, key(k), value, past);
        // A set that has already expired still replaces what the key held before, so the older
        // value must not come back.
        want.erase(key(k));
      } else if (what < 19) {
        AppendDel(log, key(k));
        want.erase(key(k));
      } else {
        AppendFlush(log);
        want.clear();
      }
      // A run of up to six records adds a single end. Every end is a record boundary and can serve
      // as the cut below.
      ends.push_back(log.size());
    }
    auto contents = [](const Store& s) {
      std::map<std::string, std::string> out;
      std::vector<std::string> order;
      EXPECT_TRUE(s.View([&](const Tx& tx) -> Result<void> {
        tx.AscendKeys("*", [&](std::string_view k) {
          order.emplace_back(k);
          out[std::string(k)] = std::string(*tx.Get(k));
          return true;
        });
        return {};
      }));
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
      // A key listed twice would make the list longer than the map.
      EXPECT_EQ(order.size(), out.size());
      return out;
    };
    WriteFile(path_, log);
    auto s = Open();
    EXPECT_EQ(contents(*s), want);
    auto memory = Store::OpenMemory(*env_);
    // The cut may fall at the very end, which leaves an empty second piece that must load without
    // error.
    const std::size_t cut = ends[random() % ends.size()];
    EXPECT_FALSE(memory->Load(std::string_view(log).substr(0, cut), kStoreStart.Sys()).error);
    EXPECT_FALSE(memory->Load(std::string_view(log).substr(cut), kStoreStart.Sys()).error);
    EXPECT_EQ(contents(*memory), want);
    // "a" sorts before all other keys and "bb" among them; either may be new or an overwrite,
    // depending on the round.
    for (Store* store : {s.get(), memory.get()}) {
      ASSERT_TRUE(Put(*store, "bb", "new"));
      ASSERT_TRUE(Put(*store, "a", "new"));
    }
    want["bb"] = want["a"] = "new";
    EXPECT_EQ(contents(*s), want);
    EXPECT_EQ(contents(*memory), want);
  }
}

// Lookups among more keys than a search reads in one piece, with keys and values of one size, so
// that records of different keys come to lie at the same places of the file before and after a
// compaction or a reopen, and deletions and insertions move the keys a search passes: every
// lookup finds what was last written.
TEST_F(StoreTest, LookupsAmongManyKeysHoldThroughCompactionsAndReopens) {
  auto key = [](unsigned k) { return fmt::format("k{:04}", k); };
  std::mt19937 random(3);
  std::map<std::string, std::string> want;
  auto s = Open();
  for (int step = 0; step < 6000; ++step) {
    const std::string k = key(random() % 1500);
    // Out of 100 steps about 60 write, 10 delete, 29 look up and one compacts or reopens, which
    // makes some 60 of the last kind in the whole test.
    const unsigned what = random() % 100;
    if (what < 60) {
      const std::string v = fmt::format("{:06}", step);
      ASSERT_TRUE(Put(*s, k, v));
      want[k] = v;
    } else if (what < 70) {
      const bool had = want.erase(k) > 0;
      // Deleting a missing key fails, so the result must agree with whether the model held the
      // key.
      EXPECT_EQ(bool(s->Update([&](Tx& tx) { return tx.Delete(k); })), had);
    } else if (what < 99) {
      const auto it = want.find(k);
      EXPECT_EQ(GetOf(*s, k), it == want.end() ? std::nullopt : std::optional(it->second)) << k;
    } else if (random() % 2) {
      ASSERT_TRUE(s->Compact());
    } else {
      // Drops the old store first; a plain assignment would open the file while the old store
      // still had it open.
      s.reset();
      s = Open();
    }
  }
  std::vector<std::string> keys;
  // std::string compares its bytes as unsigned, so the map already yields the keys in the store's
  // order.
  for (const auto& [k, v] : want) keys.push_back(k);
  EXPECT_EQ(Pattern(*s, "*"), keys);
}

TEST_F(StoreTest, LoadKeepsRecordsBeforeTheDamageAndWritesThemCompact) {
  auto s = Store::OpenMemory(*env_);
  const std::string good =
      "*3\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\n1\r\n"
      "*3\r\n$3\r\nset\r\n$1\r\nb\r\n$1\r\n2\r\n"
      "*5\r\n$3\r\nset\r\n$1\r\nc\r\n$1\r\n3\r\n$2\r\nae\r\n$10\r\n4102444800\r\n"
      "*2\r\n$3\r\ndel\r\n$1\r\na\r\n";
  // The damage is a "set" without key or value. Loading stops there, and applied_bytes counts the
  // records before it but not the good ones after.
  auto loaded = s->Load(good + "*1\r\n$3\r\nset\r\n" + good, kStoreStart.Sys());
  ASSERT_TRUE(loaded.error.has_value());
  EXPECT_TRUE(loaded.error->Is(base::ErrorKind::kCorrupted));
  EXPECT_EQ(loaded.applied_bytes, good.size());

  auto out = PosixFileSystem().Create(path_, kDataFileMode);
  ASSERT_TRUE(out);
  // Only live keys are written, in key order: both records of "a" vanish, and "c" keeps its
  // absolute expiry.
  ASSERT_TRUE(s->WriteCompact(**out));
  ASSERT_TRUE((*out)->Close());
  EXPECT_EQ(ReadFile(path_),
            "*3\r\n$3\r\nset\r\n$1\r\nb\r\n$1\r\n2\r\n"
            "*5\r\n$3\r\nset\r\n$1\r\nc\r\n$1\r\n3\r\n$2\r\nae\r\n$10\r\n4102444800\r\n");
  EXPECT_TRUE(s->Compact()) << "nothing to compact in memory";
}

TEST_F(StoreTest, EverythingFailsAsClosedAfterClose) {
  auto s = Open();
  ASSERT_TRUE(Put(*s, "a", "1"));
  ASSERT_TRUE(s->Close());
  // The second Close fails as well, so closing is not a call to repeat freely.
  std::vector<Result<void>> results{
      Put(*s, "a", "2"), s->View([](const Tx&) -> Result<void> { return {}; }),
      s->Compact(),      s->Sweep(),
      s->Close(),        s->SetConfig(StoreConfig{}),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsClosed(r.error())) << r.error().Text();
  }
  EXPECT_EQ(results[0].error().Text(), "kvstore: database closed");
}

TEST_F(StoreTest, RefusesBadSettings) {
  auto s = Store::OpenMemory(*env_);
  StoreConfig negative;
  // Each configuration departs from the defaults in one field, so the refusal can only come from
  // that field. Zero is refused for the interval, though the compaction limits accept it.
  negative.compaction_percentage = -1;
  EXPECT_FALSE(s->SetConfig(negative));
  StoreConfig zero;
  zero.sweep_interval = 0s;
  EXPECT_FALSE(s->SetConfig(zero));
}

}  // namespace
}  // namespace brackenfold::database
