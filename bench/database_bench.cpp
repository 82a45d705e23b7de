// The key-value store beside Redis, on the same disk with the same 200-byte JSON values:
// committed writes per second (each synchronised before it returns; Redis with appendonly yes and
// appendfsync always, driven by one client) and the time to open a file of 100,000 keys (Redis
// loading its own append-only file of the same keys, timed from its start until it answers) and
// one lookup among those keys, read from the file.
// Prints the two ratios at the end, then the bytes an hour of one write a second puts on the
// flash with 3 MiB of live data. Redis parts are skipped when redis-server is not installed.
//
//   build/release/bench/database_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file/file.h"
#include "base/testing/environment.h"
#include "brackenfold/database/database.h"
#include "brackenfold/database/record_log.h"
#include "brackenfold/database/store.h"

extern char** environ;

namespace {

namespace db = brackenfold::database;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kOpenKeys = 100'000;

// A JSON text of exactly 200 bytes.
std::string Value(int i) {
  std::string head = fmt::format(R"({{"id":"span-{:08}","level":3,"payload":")", i);
  return head + std::string(200 - head.size() - 2, 'x') + "\"}";
}

std::string Key(int i) { return fmt::format("bench:k{:08}", i); }

const std::string& Scratch() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "lw-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

bool HaveRedis() { return std::system("command -v redis-server >/dev/null 2>&1") == 0; }

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One redis-server on loopback and one client connection to it.
class Redis {
 public:
  Redis(const std::string& dir, const std::string& fsync) : port_(FreePort()) {
    fs::create_directories(dir);
    std::vector<std::string> args{"redis-server",
                                  "--port",
                                  std::to_string(port_),
                                  "--bind",
                                  "127.0.0.1",
                                  "--dir",
                                  dir,
                                  "--appendonly",
                                  "yes",
                                  "--appendfsync",
                                  fsync,
                                  "--aof-use-rdb-preamble",
                                  "no",
                                  "--save",
                                  "",
                                  "--daemonize",
                                  "no"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Redis() {
    if (fd_ >= 0) {
      Send({"SHUTDOWN", "NOSAVE"});
      ::close(fd_);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Connects and waits until the server answers PING (it says LOADING while it reads its file).
  bool WaitReady() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (fd_ < 0) fd_ = Connect();
      if (fd_ >= 0) {
        Send({"PING"});
        std::string reply = Reply();
        if (reply == "+PONG") return true;
        if (reply.empty()) {
          ::close(fd_);
          fd_ = -1;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  void Send(const std::vector<std::string>& parts) {
    std::string out = fmt::format("*{}\r\n", parts.size());
    for (const auto& p : parts) out += fmt::format("${}\r\n{}\r\n", p.size(), p);
    Write(out);
  }
  void Write(std::string_view out) {
    while (!out.empty()) {
      ssize_t n = ::write(fd_, out.data(), out.size());
      if (n <= 0) return;
      out.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One line reply ("+OK", "-ERR ...", ":1"); empty when the connection ended.
  std::string Reply() {
    while (true) {
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int Connect() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return -1;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }

  int port_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

void StoreCommittedWrites(benchmark::State& state) {
  const std::string dir = Scratch() + "/store-writes";
  fs::remove_all(dir);
  auto opened = db::NewDatabase(dir, base::testing::SystemEnvironment());
  if (!opened) {
    state.SkipWithError(opened.error().Text().c_str());
    return;
  }
  const nlohmann::json value = nlohmann::json::parse(Value(0));
  int i = 0;
  for (auto _ : state) {
    auto r = (*opened)->Set("bench", fmt::format("k{:08}", i % 10'000), value);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*opened)->Stop();
}

void RedisCommittedWrites(benchmark::State& state) {
  if (!HaveRedis()) {
    state.SkipWithError("redis-server is not installed");
    return;
  }
  const std::string dir = Scratch() + "/redis-writes";
  fs::remove_all(dir);
  Redis redis(dir, "always");
  if (!redis.WaitReady()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  const std::string value = Value(0);
  int i = 0;
  for (auto _ : state) {
    redis.Send({"SET", Key(i % 10'000), value});
    if (redis.Reply() != "+OK") state.SkipWithError("SET failed");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void StoreOpen(benchmark::State& state) {
  const std::string dir = Scratch() + "/store-open";
  if (!fs::exists(dir + "/data.db")) {
    fs::create_directories(dir);
    std::string log;
    for (int i = 0; i < kOpenKeys; ++i) db::AppendSet(log, Key(i), Value(i), std::nullopt);
    std::ofstream(dir + "/data.db", std::ios::binary) << log;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    auto opened = db::NewDatabase(dir, base::testing::SystemEnvironment());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!opened) {
      state.SkipWithError(opened.error().Text().c_str());
      return;
    }
    (void)(*opened)->Stop();
  }
}

// One lookup among the 100,000 keys of StoreOpen's file: the keys of a binary search and the value,
// each read from the file.
void StoreGet(benchmark::State& state) {
  const std::string path = Scratch() + "/store-open/data.db";
  if (!fs::exists(path)) {
    state.SkipWithError("run with StoreOpen first, which writes the file");
    return;
  }
  const base::FakeClock clock(base::Time::Date(2024, 3, 5, 14, 0, 0, 0, base::Zone::UTC()));
  const auto env = base::NewSystemEnvironmentWithWallClock(clock);
  auto store = db::Store::Open(path, db::PosixFileSystem(), *env);
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  int k = 0;
  for (auto _ : state) {
    k = (k + 7919) % kOpenKeys;  // a stride that visits every key
    const std::string key = Key(k);
    auto r = (*store)->View([&](const db::Tx& tx) -> base::Result<void> {
      if (!tx.Get(key)) return base::Fail("missing");
      return {};
    });
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void RedisOpen(benchmark::State& state) {
  if (!HaveRedis()) {
    state.SkipWithError("redis-server is not installed");
    return;
  }
  const std::string dir = Scratch() + "/redis-open";
  if (!fs::exists(dir)) {
    Redis redis(dir, "no");
    if (!redis.WaitReady()) {
      state.SkipWithError("redis-server did not start");
      return;
    }
    constexpr int kBatch = 1000;
    for (int i = 0; i < kOpenKeys; i += kBatch) {
      for (int j = i; j < i + kBatch; ++j) redis.Send({"SET", Key(j), Value(j)});
      for (int j = i; j < i + kBatch; ++j) redis.Reply();
    }
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    Redis redis(dir, "always");
    if (!redis.WaitReady()) {
      state.SkipWithError("redis-server did not load its file");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

BENCHMARK(StoreCommittedWrites)->UseRealTime()->MinTime(2);
BENCHMARK(RedisCommittedWrites)->UseRealTime()->MinTime(2);
BENCHMARK(StoreOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(StoreGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(RedisOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Counts the bytes the store writes, whatever file they go to.
class CountingFileSystem final : public base::file::FileSystem {
 public:
  std::uint64_t written = 0;

  base::Result<std::unique_ptr<base::file::File>> OpenAppend(const std::string& path,
                                                             mode_t mode) override {
    return Wrap(real_.OpenAppend(path, mode));
  }
  base::Result<std::unique_ptr<base::file::File>> Create(const std::string& path,
                                                         mode_t mode) override {
    return Wrap(real_.Create(path, mode));
  }
  base::Result<std::string> ReadAll(const std::string& p) override { return real_.ReadAll(p); }
  base::Result<base::file::FileInfo> Stat(const std::string& p) override { return real_.Stat(p); }
  base::Result<void> Rename(const std::string& a, const std::string& b) override {
    return real_.Rename(a, b);
  }
  base::Result<void> Remove(const std::string& p) override { return real_.Remove(p); }
  base::Result<void> SyncDir(const std::string& d) override { return real_.SyncDir(d); }
  base::Result<void> MakeDirs(const std::string& d, mode_t mode) override {
    return real_.MakeDirs(d, mode);
  }

 private:
  class Counted final : public base::file::File {
   public:
    Counted(std::unique_ptr<base::file::File> f, std::uint64_t& n) : f_(std::move(f)), n_(n) {}
    base::Result<void> Append(std::string_view b) override {
      n_ += b.size();
      return f_->Append(b);
    }
    base::Result<void> Sync() override { return f_->Sync(); }
    base::Result<void> Truncate(std::uint64_t size) override { return f_->Truncate(size); }
    base::Result<void> ReadAt(std::uint64_t offset, std::size_t size, char* out) override {
      return f_->ReadAt(offset, size, out);
    }
    base::Result<void> Close() override { return f_->Close(); }

   private:
    std::unique_ptr<base::file::File> f_;
    std::uint64_t& n_;
  };
  base::Result<std::unique_ptr<base::file::File>> Wrap(
      base::Result<std::unique_ptr<base::file::File>> f) {
    if (!f) return f;
    return std::make_unique<Counted>(std::move(*f), written);
  }
  base::file::FileSystem& real_ = base::file::PosixFileSystem();
};

// Bytes written to the flash in `seconds` of the service's life with 3 MiB of live data and one
// write a second, each second ending with the store's sweep as the background one would; the
// database's default compaction settings with the given growth percentage.
std::uint64_t FlashBytes(int percentage, int seconds) {
  const std::string dir = Scratch() + fmt::format("/wear-{}", percentage);
  fs::remove_all(dir);
  fs::create_directories(dir);
  CountingFileSystem counting;
  base::FakeClock clock(base::Time::Date(2024, 3, 5, 14, 0, 0, 0, base::Zone::UTC()));
  const auto env = base::NewSystemEnvironmentWithWallClock(clock);
  auto store = db::Store::Open(dir + "/data.db", counting, *env);
  if (!store) std::abort();
  const db::config defaults;
  db::StoreConfig cfg;
  cfg.compaction_size = defaults.compactionSize;
  cfg.compaction_percentage = percentage;
  cfg.sweep_interval = std::chrono::hours(24);  // swept by hand below
  if (!(*store)->SetConfig(cfg)) std::abort();
  constexpr int kLive = 3 * 1024 * 1024 / 200;
  auto put = [&](int i) {
    return (*store)->Update([&](db::Tx& tx) { return tx.Set(Key(i % kLive), Value(i), {}); });
  };
  for (int i = 0; i < kLive; ++i) {
    if (!put(i)) std::abort();
  }
  if (!(*store)->Compact()) std::abort();
  counting.written = 0;
  for (int s = 0; s < seconds; ++s) {
    if (!put(s) || !(*store)->Sweep()) std::abort();
    clock.Advance(std::chrono::seconds(1));
  }
  return counting.written;
}

void PrintFlashWear() {
  const std::uint64_t kept = FlashBytes(db::config{}.compactionPercentage, 3600);
  // The old setting rewrote the whole file every second: a minute of it tells the hour.
  const std::uint64_t any_growth = FlashBytes(0, 60) * 60;
  std::printf(
      "flash wear, 3 MiB live data and one write a second: %.1f MB/hour with growth %d %% "
      "(%.1f MB/day), %.1f MB/hour with growth 0 %% (%.1f GB/day)\n",
      kept / 1e6, db::config{}.compactionPercentage, kept * 24 / 1e6, any_growth / 1e6,
      any_growth * 24 / 1e9);
}

// Keeps every run's result for the ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration)
        results[run.run_name.function_name] = run;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Run> results;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto& r = collector.results;
  auto rate = [&](const char* name) -> std::optional<double> {
    if (!r.contains(name)) return std::nullopt;
    return r[name].counters["items_per_second"].value;
  };
  auto time = [&](const char* name) -> std::optional<double> {
    if (!r.contains(name)) return std::nullopt;
    return r[name].GetAdjustedRealTime();
  };
  if (auto ours = rate("StoreCommittedWrites"), theirs = rate("RedisCommittedWrites");
      ours && theirs) {
    std::printf("committed writes: store %.0f/s, redis %.0f/s, store/redis = %.2f\n", *ours,
                *theirs, *ours / *theirs);
  }
  if (auto ours = time("StoreOpen"), theirs = time("RedisOpen"); ours && theirs) {
    std::printf("open %d keys: store %.1f ms, redis %.1f ms (from its start), redis/store = %.2f\n",
                kOpenKeys, *ours, *theirs, *theirs / *ours);
  }
  PrintFlashWear();
  benchmark::Shutdown();
  fs::remove_all(Scratch());
  return 0;
}
