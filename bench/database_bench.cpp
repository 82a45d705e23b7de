// The key-value store beside Redis, on the same disk with the same 200-byte JSON values, at 10,000,
// 100,000 and 1,000,000 keys:
// - the time to open a file of the keys and the memory the open takes at its peak (Redis loading
//   its own append-only file of the same records, timed from its start until it answers, its peak
//   the whole process's). The file is what a compaction leaves, every key once in key order,
//   followed by overwrites of a tenth of the keys in random order.
// - synced overwrites of random keys among them, one at a time: the store's (each synchronised
//   before it returns), Redis's (appendonly yes, appendfsync always, one client) and a raw loop of
//   write and fdatasync appending the store's own record to a file of the same size, taking turns
//   so that all three meet the same disk.
// - one lookup among 100,000 keys, read from the file.
// Prints the ratios at the end, then the bytes an hour of one write a second puts on the flash with
// 3 MiB of live data. Redis parts are skipped when redis-server is not installed. An argument
// after the benchmark flags caps the number of keys (10000 for a quick run).
//
//   build/bench/bench/database_bench [max keys]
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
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

  pid_t pid() const { return pid_; }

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

// The records of a file of `keys` keys: each once in key order, then a tenth of them overwritten
// in random order.
template <typename Fn>
void ForEachRecord(int keys, Fn&& fn) {
  for (int i = 0; i < keys; ++i) fn(i, Value(i));
  std::mt19937 random(11);
  for (int i = 0; i < keys / 10; ++i) {
    const int k = static_cast<int>(random() % static_cast<unsigned>(keys));
    fn(k, Value(keys + i));
  }
}

std::string StoreDir(int keys) { return Scratch() + fmt::format("/store-{}", keys); }
std::string RedisDir(int keys) { return Scratch() + fmt::format("/redis-{}", keys); }

// The store's data file of `keys` keys, written once.
const std::string& StoreFile(int keys) {
  static std::map<int, std::string> made;
  if (made.contains(keys)) return made[keys];
  const std::string path = StoreDir(keys) + "/data.db";
  fs::create_directories(StoreDir(keys));
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  ForEachRecord(keys, [&](int k, const std::string& v) {
    db::AppendSet(chunk, Key(k), v, std::nullopt);
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  });
  out << chunk;
  return made[keys] = path;
}

// Redis's own files of the same records, written once through a Redis that does not sync.
bool RedisFiles(int keys) {
  static std::map<int, bool> made;
  if (made.contains(keys)) return made[keys];
  Redis redis(RedisDir(keys), "no");
  if (!redis.WaitReady()) return made[keys] = false;
  constexpr int kBatch = 1000;
  int sent = 0;
  ForEachRecord(keys, [&](int k, const std::string& v) {
    redis.Send({"SET", Key(k), v});
    if (++sent % kBatch == 0) {
      for (int j = 0; j < kBatch; ++j) redis.Reply();
    }
  });
  for (int j = 0; j < sent % kBatch; ++j) redis.Reply();
  return made[keys] = true;
}

// A /proc/<pid>/status figure in bytes ("VmRSS", "VmHWM").
std::uint64_t StatusBytes(const std::string& pid, std::string_view field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// This process's peak resident memory starts again from its present size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void StoreOpen(benchmark::State& state, int keys) {
  const std::string path = StoreFile(keys);
  const std::string dir = StoreDir(keys);
  double peak = 0;
  for (auto _ : state) {
    ResetPeak();
    const std::uint64_t before = StatusBytes("self", "VmRSS");
    const auto start = Clock::now();
    auto opened = db::NewDatabase(dir, base::testing::SystemEnvironment());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    peak = std::max(peak, static_cast<double>(StatusBytes("self", "VmHWM") - before));
    if (!opened) {
      state.SkipWithError(opened.error().Text().c_str());
      return;
    }
    (void)(*opened)->Stop();
  }
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
  state.counters["index_MB"] = keys * 32.0 / 1e6;
}

void RedisOpen(benchmark::State& state, int keys) {
  if (!HaveRedis()) {
    state.SkipWithError("redis-server is not installed");
    return;
  }
  if (!RedisFiles(keys)) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Redis redis(RedisDir(keys), "always");
    if (!redis.WaitReady()) {
      state.SkipWithError("redis-server did not load its file");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    peak = std::max(peak, static_cast<double>(StatusBytes(std::to_string(redis.pid()), "VmHWM")));
  }
  state.counters["peak_MB"] = peak / 1e6;
}

// One lookup among the 100,000 keys of StoreOpen's file: the keys of a binary search and the value,
// each read from the file.
void StoreGet(benchmark::State& state) {
  constexpr int kKeys = 100'000;
  const std::string path = StoreFile(kKeys);
  const base::FakeClock clock(base::Time::Date(2024, 3, 5, 14, 0, 0, 0, base::Zone::UTC()));
  const auto env = base::NewSystemEnvironmentWithWallClock(clock);
  auto store = db::Store::Open(path, db::PosixFileSystem(), *env);
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  int k = 0;
  for (auto _ : state) {
    k = (k + 7919) % kKeys;  // a stride that visits every key
    const std::string key = Key(k);
    auto r = (*store)->View([&](const db::Tx& tx) -> base::Result<void> {
      if (!tx.Get(key)) return base::Fail("missing");
      return {};
    });
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// Synced overwrites by the store, by a raw write+fdatasync loop and by Redis, in turns; the time is
// the store's, the counters each one's rate.
void SyncedOverwrites(benchmark::State& state, int keys) {
  const std::string dir = Scratch() + fmt::format("/commits-{}", keys);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(StoreFile(keys), dir + "/data.db");
  fs::copy_file(StoreFile(keys), dir + "/raw");
  auto opened = db::NewDatabase(dir, base::testing::SystemEnvironment());
  if (!opened) {
    state.SkipWithError(opened.error().Text().c_str());
    return;
  }
  const int raw = ::open((dir + "/raw").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::optional<Redis> redis;
  if (HaveRedis() && RedisFiles(keys)) {
    fs::copy(RedisDir(keys), dir + "/redis", fs::copy_options::recursive);
    redis.emplace(dir + "/redis", "always");
    if (!redis->WaitReady()) redis.reset();
  }
  std::mt19937 random(5);
  // Every write's time: the rate over the whole run, and one of the median write, which a stall
  // of the shared disk does not move.
  std::vector<double> store_s, raw_s, redis_s;
  auto timed = [](std::vector<double>& times, auto&& fn) {
    const auto start = Clock::now();
    const bool ok = fn();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    times.push_back(took);
    return ok ? took : -1;
  };
  int i = 0;
  for (auto _ : state) {
    const int k = static_cast<int>(random() % static_cast<unsigned>(keys));
    const nlohmann::json value = nlohmann::json::parse(Value(i));
    std::string record;
    db::AppendSet(record, Key(k), value.dump(), std::nullopt);
    auto store = [&] {
      return timed(store_s,
                   [&] { return bool((*opened)->Set("bench", fmt::format("k{:08}", k), value)); });
    };
    auto plain = [&] {
      return timed(raw_s, [&] {
        return ::write(raw, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
               ::fdatasync(raw) == 0;
      });
    };
    // Each in turn goes first: a sync may wait for the one before it to end.
    double took = 0;
    bool ok = true;
    if (i % 2 == 0) {
      took = store();
      ok = took >= 0 && plain() >= 0;
    } else {
      ok = plain() >= 0;
      took = store();
    }
    if (!ok || took < 0) {
      state.SkipWithError("a synced write failed");
      break;
    }
    state.SetIterationTime(took);
    if (redis && timed(redis_s, [&] {
                   redis->Send({"SET", Key(k), Value(i)});
                   return redis->Reply() == "+OK";
                 }) < 0) {
      state.SkipWithError("SET failed");
      break;
    }
    ++i;
  }
  ::close(raw);
  auto rates = [&](const char* name, std::vector<double>& times) {
    if (times.empty()) return;
    const double total = std::accumulate(times.begin(), times.end(), 0.0);
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    state.counters[fmt::format("{}_per_s", name)] = static_cast<double>(times.size()) / total;
    state.counters[fmt::format("{}_median_per_s", name)] = 1 / times[times.size() / 2];
  };
  rates("store", store_s);
  rates("raw", raw_s);
  rates("redis", redis_s);
  (void)(*opened)->Stop();
  redis.reset();
  fs::remove_all(dir);
}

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
  const int most = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  std::vector<int> sizes;
  for (int keys : {10'000, 100'000, 1'000'000}) {
    if (keys <= most) sizes.push_back(keys);
  }
  for (int keys : sizes) {
    const int opens = keys >= 1'000'000 ? 3 : 10;
    benchmark::RegisterBenchmark(fmt::format("StoreOpen/{}", keys).c_str(), StoreOpen, keys)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(opens);
    benchmark::RegisterBenchmark(fmt::format("RedisOpen/{}", keys).c_str(), RedisOpen, keys)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(opens);
    benchmark::RegisterBenchmark(fmt::format("SyncedOverwrites/{}", keys).c_str(), SyncedOverwrites,
                                 keys)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(2);
  }
  if (most >= 100'000) {
    benchmark::RegisterBenchmark("StoreGet", StoreGet)->Unit(benchmark::kMicrosecond);
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto& r = collector.results;
  auto counter = [&](const std::string& name, const char* what) -> std::optional<double> {
    if (!r.contains(name) || !r[name].counters.contains(what)) return std::nullopt;
    return r[name].counters[what].value;
  };
  auto time = [&](const std::string& name) -> std::optional<double> {
    if (!r.contains(name)) return std::nullopt;
    return r[name].GetAdjustedRealTime();
  };
  for (int keys : sizes) {
    const std::string open = fmt::format("StoreOpen/{}", keys);
    if (auto ours = time(open)) {
      std::printf("open %d keys: store %.1f ms, peak %.1f MB (file %.1f MB + index %.1f MB)", keys,
                  *ours, counter(open, "peak_MB").value_or(0), counter(open, "file_MB").value_or(0),
                  counter(open, "index_MB").value_or(0));
      const std::string theirs = fmt::format("RedisOpen/{}", keys);
      if (auto t = time(theirs)) {
        std::printf("; redis %.1f ms (from its start), peak %.1f MB; redis/store = %.2f", *t,
                    counter(theirs, "peak_MB").value_or(0), *t / *ours);
      }
      std::printf("\n");
    }
    const std::string commits = fmt::format("SyncedOverwrites/{}", keys);
    for (const char* kind : {"", "median_"}) {
      auto rate = [&](const char* who) {
        return counter(commits, fmt::format("{}_{}per_s", who, kind).c_str());
      };
      const auto ours = rate("store"), raw = rate("raw"), redis = rate("redis");
      if (!ours || !raw) continue;
      std::printf("synced overwrites, %d keys, %s: store %.0f/s, raw write+fdatasync %.0f/s", keys,
                  *kind ? "median write" : "whole run", *ours, *raw);
      if (redis) std::printf(", redis %.0f/s", *redis);
      std::printf("; store/raw = %.2f", *ours / *raw);
      if (redis) std::printf(", store/redis = %.2f", *ours / *redis);
      std::printf("\n");
    }
  }
  PrintFlashWear();
  benchmark::Shutdown();
  fs::remove_all(Scratch());
  return 0;
}
