// Storage faults: a full disk, failing syncs and renames at every step of the store's own file
// work. Whatever fails, every write that was acknowledged is there after a reopen.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/file/testing/faulty_file_system.h"
#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/record_log.h"
#include "brackenfold/database/store.h"
#include "brackenfold/database/testing/temp_dir.h"

namespace brackenfold::database {
namespace {

using base::file::testing::FaultyFileSystem;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Op = FaultyFileSystem::Op;
using namespace std::chrono_literals;

std::map<std::string, int> BucketContents(Database& db) {
  std::map<std::string, int> out;
  auto keys = db.Keys("b");
  EXPECT_TRUE(keys) << keys.error().Text();
  for (const auto& k : keys.value_or(std::vector<std::string>{})) {
    int v = 0;
    EXPECT_TRUE(db.Get("b", k, v).value_or(false)) << k;
    out[k] = v;
  }
  return out;
}

std::map<std::string, int> BucketContents(const Store& s);

std::shared_ptr<Database> Open(const std::string& dir, FileSystem& fs = PosixFileSystem()) {
  auto db = NewDatabase(dir, base::testing::SystemEnvironment(), {WithFileSystem(fs)});
  EXPECT_TRUE(db) << db.error().Text();
  return db ? *db : nullptr;
}

TEST(DatabaseFaults, FailedAppendIsCutBackSoLaterWritesSurvive) {
  for (Op op : {Op::kWrite, Op::kSync}) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    FaultyFileSystem fs;
    {
      auto db = Open(dir.path(), fs);
      ASSERT_TRUE(db->Set("b", "first", 1));
      fs.FailAt(op, 1);
      auto failed = db->Set("b", "lost", 2);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().Text().rfind("kvstore: failed to append to ", 0), 0u)
          << failed.error().Text();
      int v = 0;
      EXPECT_FALSE(*db->Get("b", "lost", v)) << "rolled back in memory too";
      ASSERT_TRUE(db->Set("b", "second", 3));
      ASSERT_TRUE(db->Stop());
    }
    auto db = Open(dir.path());
    EXPECT_EQ(BucketContents(*db), (std::map<std::string, int>{{"first", 1}, {"second", 3}}));
    EXPECT_FALSE(Exists(dir.File("data.db.corrupted")));
  }
}

TEST(DatabaseFaults, StoreThatCannotCutBackRefusesWritesUntilCompacted) {
  TempDir dir;
  FaultyFileSystem fs;
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  const auto env = base::NewSystemEnvironmentWithWallClock(clock);
  auto store = Store::Open(dir.File("data.db"), fs, *env);
  ASSERT_TRUE(store);
  auto put = [&](std::string_view k) {
    return (*store)->Update([&](Tx& tx) { return tx.Set(k, "1", 0s); });
  };
  ASSERT_TRUE(put("b:first"));
  fs.FailAt(Op::kWrite, 1);
  fs.FailAt(Op::kTruncate, 1);
  ASSERT_FALSE(put("b:lost"));
  auto refused = put("b:refused");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().Text().starts_with("kvstore: writes refused: kvstore: failed to cut back"))
      << refused.error().Text();
  {
    // Meanwhile the file ends in a torn record, which an open cuts off.
    auto other = Open(dir.path());
    EXPECT_EQ(BucketContents(*other), (std::map<std::string, int>{{"first", 1}}));
    ASSERT_TRUE(other->Stop());
  }
  // A compaction rewrites the file whole from memory, and writes are taken again.
  ASSERT_TRUE((*store)->Compact());
  ASSERT_TRUE(put("b:second"));
  ASSERT_TRUE((*store)->Close());
  EXPECT_EQ(BucketContents(*Open(dir.path())),
            (std::map<std::string, int>{{"first", 1}, {"second", 1}}));
}

// A key or value the file cannot give is an error of the read, never a missing key, and a
// transaction that read it changes nothing.
TEST(DatabaseFaults, WhatCannotBeReadFailsItsReadAndItsTransaction) {
  const std::vector<std::pair<std::string, std::function<void(FaultyFileSystem&, TempDir&)>>>
      causes{
          {"failing read", [](FaultyFileSystem& fs, TempDir&) { fs.FailAt(Op::kRead, 1); }},
          {"file cut behind the store's back",
           [](FaultyFileSystem&, TempDir& dir) {
             std::filesystem::resize_file(dir.File("data.db"), 10);
           }},
      };
  // Each returns its failure's text, or nothing when it did not fail.
  const std::vector<std::pair<std::string, std::function<std::string(Database&)>>> reads{
      {"get",
       [](Database& db) {
         int v = 0;
         auto r = db.Get("b", "k", v);
         return r ? std::string() : r.error().Text();
       }},
      {"list",
       [](Database& db) {
         auto r = db.Keys("b");
         return r ? std::string() : r.error().Text();
       }},
      {"set beside it",
       [](Database& db) {
         auto r = db.Set("b", "l", 8);
         return r ? std::string() : r.error().Text();
       }},
  };
  for (const auto& [name, cause] : causes) {
    for (const auto& [what, read] : reads) {
      SCOPED_TRACE(name + ", " + what);
      TempDir dir;
      FaultyFileSystem fs;
      auto db = Open(dir.path(), fs);
      ASSERT_TRUE(db->Set("b", "k", 7));
      cause(fs, dir);
      const std::string failure = read(*db);
      EXPECT_NE(failure.find(": kvstore: failed to read "), std::string::npos)
          << "not a missing key: " << failure;
      ASSERT_TRUE(db->Stop());
    }
  }

  TempDir dir;
  FaultyFileSystem fs;
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  const auto env = base::NewSystemEnvironmentWithWallClock(clock);
  auto store = Store::Open(dir.File("data.db"), fs, *env);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Update([](Tx& tx) { return tx.Set("b:k", "1", 0s); }));
  const auto before = ReadFile(dir.File("data.db"));
  fs.FailAt(Op::kRead, 1);
  auto r = (*store)->Update([](Tx& tx) -> base::Result<void> {
    if (!tx.Get("b:k")) return tx.Set("b:k", "fresh", 0s);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("kvstore: failed to read ")) << r.error().Text();
  EXPECT_EQ(BucketContents(**store), (std::map<std::string, int>{{"k", 1}}));
  EXPECT_EQ(ReadFile(dir.File("data.db")), before);
}

std::map<std::string, int> BucketContents(const Store& s) {
  std::map<std::string, int> out;
  EXPECT_TRUE(s.View([&](const Tx& tx) -> base::Result<void> {
    tx.AscendKeys("b:*", [&](std::string_view k) {
      out[std::string(k.substr(2))] = std::stoi(std::string(*tx.Get(k)));
      return true;
    });
    return {};
  }));
  return out;
}

// Writes among more keys than a search reads in one piece, of one size each, so that a failed
// append cut back off the file and the next append put another key's record where its key was,
// and deletions and insertions move the keys a search passes: a lookup finds what was last
// committed, also after a transaction that set its key twice.
TEST(DatabaseFaults, FailedAndRepeatedOverwritesKeepEveryLookupRight) {
  TempDir dir;
  FaultyFileSystem fs;
  std::map<std::string, int> want;
  std::string file;
  for (int k = 0; k < 300; ++k) {
    AppendSet(file, fmt::format("b:{:04}", k), fmt::format("{:06}", k), std::nullopt);
    want[fmt::format("{:04}", k)] = k;
  }
  WriteFile(dir.File("data.db"), file);
  auto store = Store::Open(dir.File("data.db"), fs, base::testing::SystemEnvironment());
  ASSERT_TRUE(store) << store.error().Text();
  std::mt19937 random(7);
  for (int step = 1; step <= 2000; ++step) {
    const std::string k = fmt::format("{:04}", random() % 300);
    const int v = 100'000 + step;
    auto set = [&](Tx& tx) { return tx.Set("b:" + k, std::to_string(v), 0s); };
    switch (step % 4) {
      case 0:
        fs.FailAt(Op::kWrite, 1);
        ASSERT_FALSE((*store)->Update(set));
        break;
      case 1:
        ASSERT_TRUE((*store)->Update(set));
        want[k] = v;
        break;
      case 2:
        ASSERT_TRUE((*store)->Update([&](Tx& tx) -> base::Result<void> {
          if (auto r = tx.Set("b:" + k, "999999", 0s); !r) return r;
          return set(tx);
        }));
        want[k] = v;
        break;
      default:
        ASSERT_EQ(bool((*store)->Update([&](Tx& tx) { return tx.Delete("b:" + k); })),
                  want.erase(k) > 0);
    }
    if (step % 20 == 0) {
      ASSERT_EQ(BucketContents(**store), want) << "step " << step;
    }
  }
  ASSERT_TRUE((*store)->Close());
  store = Store::Open(dir.File("data.db"), PosixFileSystem(), base::testing::SystemEnvironment());
  ASSERT_TRUE(store);
  EXPECT_EQ(BucketContents(**store), want);
}

TEST(DatabaseFaults, CompactionFailingAtAnyStepKeepsAllData) {
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  const auto env = base::NewSystemEnvironmentWithWallClock(clock);
  std::map<std::string, int> want;
  for (int i = 0; i < 20; ++i) want[fmt::format("k{:02}", i)] = i;
  auto open = [&](FaultyFileSystem& fs, const TempDir& dir) {
    auto s = Store::Open(dir.File("data.db"), fs, *env);
    EXPECT_TRUE(s);
    for (const auto& [k, v] : want) {
      EXPECT_TRUE((*s)->Update([&](Tx& tx) { return tx.Set("b:" + k, std::to_string(v), 1h); }));
    }
    EXPECT_TRUE((*s)->Update([&](Tx& tx) { return tx.Delete("b:k00"); }));
    EXPECT_TRUE((*s)->Update([&](Tx& tx) { return tx.Set("b:k00", "0", 0s); }));
    fs.Clear();
    return std::move(*s);
  };
  int calls = 0;
  {
    TempDir dir;
    FaultyFileSystem fs;
    auto s = open(fs, dir);
    ASSERT_TRUE(s->Compact());
    calls = fs.Count(Op::kAny);
  }
  ASSERT_GE(calls, 5);  // create, write, sync, rename, sync the directory
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    FaultyFileSystem fs;
    auto s = open(fs, dir);
    fs.FailAt(Op::kAny, n);
    (void)s->Compact();
    EXPECT_EQ(BucketContents(*s), want);
    ASSERT_TRUE(s->Update([&](Tx& tx) { return tx.Set("b:extra", "99", 0s); }));
    ASSERT_TRUE(s->Close());
    EXPECT_FALSE(Exists(dir.File("data.db.tmp")));
    auto reopened = Store::Open(dir.File("data.db"), PosixFileSystem(), *env);
    ASSERT_TRUE(reopened);
    auto all = want;
    all["extra"] = 99;
    EXPECT_EQ(BucketContents(**reopened), all);
  }
}

// A kill between a compaction's sync and its rename leaves the copy beside the whole data file: the
// next open removes it and keeps the data file as it was. A copy that cannot be removed leaves the
// data just as whole.
TEST(DatabaseFaults, OpenRemovesAnUnfinishedCompaction) {
  struct Case {
    const char* name;
    bool remove_fails;
    const char* log;
  };
  for (const Case& c : {
           Case{"removed", false, "kvstore: removed an unfinished compaction's "},
           Case{"removal fails", true, "kvstore: failed to remove an unfinished compaction's "},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto db = Open(dir.path());
      ASSERT_TRUE(db->Set("b", "a", 1));
      ASSERT_TRUE(db->Set("b", "b", 2));
      ASSERT_TRUE(db->Stop());
    }
    const auto data = ReadFile(dir.File("data.db"));
    // The copy holds an older state, which must not come back.
    WriteFile(dir.File("data.db.tmp"), "*3\r\n$3\r\nset\r\n$3\r\nb:a\r\n$1\r\n9\r\n");
    FaultyFileSystem fs;
    if (c.remove_fails) fs.FailAt(Op::kRemove, 1);
    base::log::CapturingSink log;
    auto db = Open(dir.path(), fs);
    ASSERT_TRUE(db);
    EXPECT_EQ(BucketContents(*db), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(Exists(dir.File("data.db.tmp")), c.remove_fails);
    EXPECT_EQ(log.Count(c.log), 1);
    EXPECT_EQ(log.Entries().size(), 1u);
    ASSERT_TRUE(db->Stop());
    EXPECT_EQ(ReadFile(dir.File("data.db")), data);
  }
}

TEST(DatabaseFaults, RepairFailingAtAnyStepNeverLosesTheDataFile) {
  const std::string good =
      "*3\r\n$3\r\nset\r\n$3\r\nb:a\r\n$1\r\n1\r\n"
      "*5\r\n$3\r\nset\r\n$3\r\nb:b\r\n$1\r\n2\r\n$2\r\nae\r\n$10\r\n4102444800\r\n";
  const std::string damaged = good + "*2\r\n$3\r\nget\r\n$3\r\nb:a\r\n" + good;
  const std::map<std::string, int> want{{"a", 1}, {"b", 2}};
  int calls = 0;
  {
    TempDir dir;
    WriteFile(dir.File("data.db"), damaged);
    FaultyFileSystem fs;
    auto db = Open(dir.path(), fs);
    calls = fs.Count(Op::kAny);
  }
  ASSERT_GE(calls, 12);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    TempDir dir;
    WriteFile(dir.File("data.db"), damaged);
    FaultyFileSystem fs;
    fs.FailAt(Op::kAny, n);
    if (auto db =
            NewDatabase(dir.path(), base::testing::SystemEnvironment(), {WithFileSystem(fs)})) {
      EXPECT_EQ(BucketContents(**db), want);
      ASSERT_TRUE((*db)->Stop());
    } else {
      EXPECT_FALSE(Exists(dir.File("data.db.recovered")))
          << "a failed repair leaves no partial file";
    }
    ASSERT_TRUE(Exists(dir.File("data.db")));
    auto db = Open(dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(BucketContents(*db), want);
    EXPECT_EQ(ReadFile(dir.File("data.db.corrupted")), damaged);
    EXPECT_FALSE(Exists(dir.File("data.db.recovered")));
  }
}

// Whether `done` comes to hold within a generous bound; for states that the store's own sweep
// thread brings about.
bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Flash wear: with the default settings a file past the minimum size is rewritten once it has
// doubled since the last compaction, not by every sweep that follows a write.
TEST(DatabaseFaults, DefaultCompactionWaitsUntilTheFileHasDoubled) {
  TempDir dir;
  FaultyFileSystem fs;
  base::FakeClock clock(base::Time::Date(2024, 3, 5, 14, 0, 0, 0, base::Zone::UTC()));
  const auto env = base::NewSystemEnvironmentWithWallClock(clock);
  auto opened = NewDatabase(dir.path(), *env, {WithFileSystem(fs), WithSweepInterval(1ms)});
  ASSERT_TRUE(opened);
  auto db = *opened;
  const std::string big(1100 * 1024, 'v');
  ASSERT_TRUE(db->Set("b", "big1", big));
  ASSERT_TRUE(db->Set("b", "big2", big));
  ASSERT_TRUE(Eventually([&] { return fs.Count(Op::kRename) == 1; }))
      << "past 2 MiB the first sweep compacts";

  ASSERT_TRUE(db->Set("b", "big1", big));  // grown by half
  ASSERT_TRUE(db->SetWithExpiry("b", "tick", 1, 1s));
  const int writes = fs.Count(Op::kWrite);
  clock.Advance(2s);
  // The sweep that deletes the expired key looks at the file's growth in the same turn, and the
  // next write waits for that turn to end.
  ASSERT_TRUE(Eventually([&] { return fs.Count(Op::kWrite) > writes; }));
  ASSERT_TRUE(db->Set("b", "probe", 1));
  EXPECT_EQ(fs.Count(Op::kRename), 1) << "rewritten after growing by half";
  ASSERT_TRUE(db->Stop());
}

}  // namespace
}  // namespace brackenfold::database
