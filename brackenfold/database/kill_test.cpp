// A writer killed with SIGKILL at a random moment, many times over: every write it acknowledged
// must be there when the file is opened again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "base/log.h"
#include "base/testing/environment.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/testing/temp_dir.h"

namespace brackenfold::database {
namespace {

using namespace std::chrono_literals;

constexpr int kKeys = 37;

// The writer: overwrites a few keys with an ever-growing counter, compacting all the time, and
// reports "<key> <value>" on the pipe after each write returned. Never returns.
[[noreturn]] void WriteUntilKilled(const std::string& dir, int fd) {
  auto db = NewDatabase(dir, base::testing::SystemEnvironment(),
                        {WithCompaction(4096, 0), WithSweepInterval(1ms)});
  if (!db) ::_exit(2);
  std::int64_t start = 0;
  auto keys = (*db)->Keys("b");
  if (!keys) ::_exit(3);
  for (const auto& k : *keys) {
    std::int64_t v = 0;
    if (!(*db)->Get("b", k, v).value_or(false)) ::_exit(4);
    start = std::max(start, v);
  }
  for (std::int64_t v = start + 1;; ++v) {
    const std::string key = fmt::format("k{}", v % kKeys);
    auto r = v % 3 == 0 ? (*db)->SetWithExpiry("b", key, v, 24h) : (*db)->Set("b", key, v);
    if (!r) ::_exit(5);
    const std::string ack = fmt::format("{} {}\n", key, v);
    if (::write(fd, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) ::_exit(6);
  }
}

// A forked writer: a fresh process each round, with nothing shared but the data file. The test
// process has no other threads when it forks (every store of earlier tests is closed).
class Child {
 public:
  explicit Child(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      WriteUntilKilled(dir, fds[1]);
    }
    ::close(fds[1]);
    readFd_ = fds[0];
  }
  ~Child() {
    Kill();
    if (readFd_ >= 0) ::close(readFd_);
  }
  bool ok() const { return pid_ > 0 && readFd_ >= 0; }

  // Reads acknowledgements until `lines` of them arrived or the child ended.
  int ReadAcks(int lines) {
    int got = 0;
    char buf[1];
    while (got < lines && ::read(readFd_, buf, 1) == 1) {
      acks_ += buf[0];
      if (buf[0] == '\n') ++got;
    }
    return got;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Everything acknowledged before the child died.
  const std::string& Drain() {
    ReadAcks(std::numeric_limits<int>::max());
    return acks_;
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::string acks_;
};

TEST(DatabaseKill, AcknowledgedWritesSurvive) {
  base::log::CapturingSink logs;
  testing::TempDir dir;
  std::mt19937 dice(20240305);
  std::map<std::string, std::int64_t> acked;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    {
      Child child(dir.path());
      ASSERT_TRUE(child.ok());
      const int want = std::uniform_int_distribution<int>(1, 30)(dice);
      ASSERT_EQ(child.ReadAcks(want), want) << "the writer ended early";
      child.Kill();
      std::istringstream acks(child.Drain());
      std::string key;
      std::int64_t value;
      while (acks >> key >> value) acked[key] = value;
    }
    auto db = NewDatabase(dir.path(), base::testing::SystemEnvironment());
    ASSERT_TRUE(db) << db.error().Text();
    for (const auto& [key, value] : acked) {
      std::int64_t got = 0;
      ASSERT_TRUE(*(*db)->Get("b", key, got)) << key;
      // Writes in flight at a kill (unacknowledged) may have reached the file too, so a key may
      // hold a later value of its own sequence.
      EXPECT_GE(got, value) << key;
      EXPECT_EQ(got % kKeys, value % kKeys) << key;
    }
    ASSERT_TRUE((*db)->Stop());
  }
  // A kill in the middle of a write leaves that record torn at the end of the file, which the next
  // open cuts off (and sets aside); anything worse would be repaired, losing what follows it.
  for (const auto& e : logs.Entries())
    EXPECT_FALSE(e.message.starts_with("database: repaired damaged data file"))
        << "a kill tears at most the last record: " << e.message;
}

}  // namespace
}  // namespace brackenfold::database
