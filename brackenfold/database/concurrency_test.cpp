// Readers, writers, the sweep and compaction at once, and a Stop that lands in the middle of them.
// Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/testing/environment.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/store.h"
#include "brackenfold/database/testing/temp_dir.h"

namespace brackenfold::database {
namespace {

using namespace std::chrono_literals;

TEST(DatabaseConcurrency, ReadersWritersAndTheSweepTogether) {
  testing::TempDir dir;
  // Compact whenever the file grew, and sweep often, so both run among the writes.
  auto opened = NewDatabase(dir.path(), base::testing::SystemEnvironment(),
                            {WithCompaction(0, 0), WithSweepInterval(1ms)});
  ASSERT_TRUE(opened) << opened.error().Text();
  auto db = *opened;
  auto view = NewDomainDatabase("d", db);
  std::atomic<int> failures{0};
  {
    // The threads join when this scope closes, so failures is final when it is read below and no
    // thread is using the database when Stop is called.
    std::vector<std::jthread> threads;
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 150; ++i) {
          // Each writer has ten keys of its own, such as w0-0 to w0-9, so writers never overwrite
          // each other but do revisit their own keys.
          const std::string key = fmt::format("w{}-{}", w, i % 10);
          // Every fourth write expires after 1 ms, giving the sweep work. Those i are even, so
          // keys ending in an odd digit never get an expiry.
          bool ok = (i % 4 == 0 ? view->SetWithExpiry("b", key, i, 1ms) : view->Set("b", key, i))
                        .has_value();
          if (i % 7 == 0) (void)view->Delete("b", key);  // may already have expired
          if (!ok) ++failures;
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
          auto keys = view->KeysFrom("b", "w");
          if (!keys) ++failures;
          for (const auto& k : keys.value_or(std::vector<std::string>{})) {
            int v = 0;
            // Counts only a failed call, not the value the result holds: a key may expire or be
            // deleted between the listing and this read.
            if (!view->Get("b", k, v)) ++failures;
          }
          if (!db->Keys("d")) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(db->Stop());

  auto reopened = NewDatabase(dir.path(), base::testing::SystemEnvironment());
  ASSERT_TRUE(reopened);
  // The view's domain "d" and bucket "b" appear in the database itself as "d:b".
  auto keys = (*reopened)->Keys("d:b");
  ASSERT_TRUE(keys);
  for (const auto& k : *keys) {
    int v = 0;
    EXPECT_TRUE(*(*reopened)->Get("d:b", k, v)) << k;
  }
}

// Every compaction moves every value; readers running between them read each key's own value.
TEST(StoreConcurrency, ReadersBesideCompactionsReadTheirKeysValues) {
  testing::TempDir dir;
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  const auto env = base::NewSystemEnvironmentWithWallClock(clock);
  auto opened = Store::Open(dir.File("data.db"), PosixFileSystem(), *env);
  ASSERT_TRUE(opened) << opened.error().Text();
  Store& store = **opened;
  constexpr int kKeys = 40;
  auto key = [](int i) { return fmt::format("k{:02}", i); };
  // The value names its key and round; its length changes with the round, so that every place
  // moves.
  auto value = [&](int i, int round) {
    // Round 8 gives key 3 the value "k03:8:vvvvvv", as 56 % 50 is 6. Since 7 and 50 share no
    // factor, the number of v's differs in each of the 21 rounds.
    return fmt::format("{}:{}:{}", key(i), round, std::string(round * 7 % 50, 'v'));
  };
  auto write = [&](int round) {
    // All keys are written in one transaction, so a round is stored as a unit; the first failing
    // Set ends it with that error.
    return store.Update([&](Tx& tx) -> base::Result<void> {
      for (int i = 0; i < kKeys; ++i) {
        auto r = tx.Set(key(i), value(i, round), 0s);
        if (!r) return r;
      }
      return {};
    });
  };
  ASSERT_TRUE(write(0));
  constexpr int kReaders = 2, kRounds = 20;
  // Each round the readers read once, set off together with the compaction they run beside.
  std::atomic<int> round{0}, reads{0}, wrong{0};
  // The deadline turns a stuck thread into a failed assertion instead of a hung test.
  auto wait = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    return done();
  };
  {
    std::vector<std::jthread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&] {
        for (int seen = 1; seen <= kRounds; ++seen) {
          // If the main thread leaves early on a failed assertion, the round never comes; the
          // reader then returns at the deadline and its join can finish.
          if (!wait([&] { return round.load() >= seen; })) return;
          auto viewed = store.View([&](const Tx& tx) -> base::Result<void> {
            for (int i = 0; i < kKeys; ++i) {
              auto v = tx.Get(key(i));
              if (v != value(i, seen)) ++wrong;
            }
            return {};
          });
          if (!viewed) ++wrong;
          // Counted even after a wrong read, so the main thread goes on to the next round and the
          // error shows in wrong.
          ++reads;
        }
      });
    }
    for (int r = 1; r <= kRounds; ++r) {
      ASSERT_TRUE(write(r));
      // Published after the write has returned and just before compacting, so readers released by
      // it expect this round's values while the compaction runs.
      round = r;
      ASSERT_TRUE(store.Compact());
      // Holds back the next write until both readers are done; otherwise a reader still checking
      // round 3 could find values of round 4. After round 3, reads must be 6.
      ASSERT_TRUE(wait([&] { return reads.load() == r * kReaders; }));
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(store.Close());
}

TEST(DatabaseConcurrency, StopWhileOthersStillWrite) {
  testing::TempDir dir;
  auto opened =
      NewDatabase(dir.path(), base::testing::SystemEnvironment(), {WithSweepInterval(1ms)});
  ASSERT_TRUE(opened);
  auto db = *opened;
  std::atomic<bool> stopped{false};
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        const std::string key = fmt::format("t{}", t);
        int v = 0;
        // Results in this loop are ignored, because a call may land before, during or after Stop.
        for (int i = 0; !stopped.load(); ++i) {
          (void)db->Set("b", key, i);
          (void)db->Get("b", "t0", v);
        }
        // Once Stop returned, everything fails as closed.
        auto r = db->Set("b", key, 0);
        auto g = db->Get("b", "t0", v);
        // Success is tested before error() is read, since a successful result has no error to look
        // at.
        if (r || !base::IsClosed(r.error()) || g || !base::IsClosed(g.error())) ++wrong;
      });
    }
    std::this_thread::sleep_for(20ms);
    auto stop = db->Stop();
    // Set only after Stop has returned, so each thread's last two calls come after it. Without
    // this the loops would not end and the joins would hang.
    stopped = true;
    EXPECT_TRUE(stop);
  }
  EXPECT_EQ(wrong.load(), 0);
  // Reset runs on the stopped database, and the reopened one must then list no keys in the bucket
  // the threads wrote.
  ASSERT_TRUE(db->Reset());
  auto reopened = NewDatabase(dir.path(), base::testing::SystemEnvironment());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*(*reopened)->Keys("b"), std::vector<std::string>{});
}

}  // namespace
}  // namespace brackenfold::database
