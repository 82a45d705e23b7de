/*
 * Passes log entries from the whole process to one replaceable sink. Log drops entries that the
 * current level excludes, stamps the others with the set clock or the system's, and calls the sink
 * on the caller's thread. Level and clock are atomics, and the sink pointer is guarded by a mutex
 * held only to copy or replace it, so settings can change while other threads log. CapturingSink
 * redirects entries to memory for its lifetime and then restores the earlier sink and level.
 */
#include "base/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/clock.h"
#include "base/error.h"

namespace base::log {
namespace {

class StderrSink : public Sink {
 public:
  void Write(const Entry& e) override {
    std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S} {} {}",
                                   std::chrono::floor<std::chrono::milliseconds>(e.time),
                                   LevelName(e.level), e.message);
    for (const auto& f : e.fields) line += fmt::format(" {}={}", f.key, f.value);
    line += '\n';
    // The line is built before the lock is taken, and one fputs under it keeps lines from threads
    // sharing this sink from mixing.
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), stderr);
  }

 private:
  std::mutex mu_;
};

std::atomic<Level> g_level{Level::kInfo};
// The clock of the entries' times; null: the operating system's.
std::atomic<const Clock*> g_clock{nullptr};
std::mutex g_sink_mu;

// The pointer is created on first use and never deleted, so code logging during static destruction
// still finds a sink. Callers must hold g_sink_mu, because a reference to the shared slot is
// returned.
std::shared_ptr<Sink>& SinkSlot() {
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<StderrSink>());
  return *sink;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void SetSink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  std::lock_guard lock(g_sink_mu);
  SinkSlot() = std::move(sink);
}

// Returns a copy, so the caller can write without the lock and the sink stays alive even if
// SetSink replaces it meanwhile.
std::shared_ptr<Sink> GetSink() {
  std::lock_guard lock(g_sink_mu);
  return SinkSlot();
}

void SetLevel(Level level) { g_level.store(level); }
Level GetLevel() { return g_level.load(); }
// Relies on the more severe levels having the smaller values: with kInfo set, kError passes and
// kDebug does not.
bool Enabled(Level level) { return level <= g_level.load(); }

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
  if (lower == "warn") return Level::kWarning;
  for (Level l : {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo,
                  Level::kDebug, Level::kTrace}) {
    if (lower == LevelName(l)) return l;
  }
  return std::nullopt;
}

// Only the pointer is stored, so the clock must outlive its use by Log; null goes back to the
// system's time.
void SetClock(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

void Log(Level level, std::string_view message, Fields fields) {
  if (!Enabled(level)) return;
  const Clock* clock = g_clock.load(std::memory_order_acquire);
  // check-time: a line logged before main hands over the environment
  const auto time = clock ? clock->Now().Sys() : std::chrono::system_clock::now();
  Entry e{level, time, std::string(message), std::move(fields)};
  GetSink()->Write(e);
}

// Ends the process with status 1 even when the level setting suppresses the message.
void Fatal(std::string_view m, Fields f) {
  Log(Level::kFatal, m, std::move(f));
  // std::exit would run static destructors while other threads still use those objects; end
  // the process without them, after the buffered output is out.
  std::fflush(nullptr);
  std::_Exit(1);
}

void Failure(std::string_view service, std::string_view what, const base::Error& e) {
  Log(Level::kError, fmt::format("{}: {}", service, what), {{"error", e.Text()}});
}

struct CapturingSink::State {
  mutable std::mutex mu;
  std::vector<Entry> entries;
};

// The current sink and level are saved before being replaced. Captures that overlap must end in
// reverse order, or an earlier one's sink is put back too late.
CapturingSink::CapturingSink()
    : state_(std::make_shared<State>()), previous_(GetSink()), previousLevel_(GetLevel()) {
  // The sink given to the logger shares the state, so entries logged by threads that outlive a
  // moment of replacement still land somewhere valid.
  struct Forward : Sink {
    std::shared_ptr<State> s;
    void Write(const Entry& e) override {
      std::lock_guard lock(s->mu);
      s->entries.push_back(e);
    }
  };
  auto fwd = std::make_shared<Forward>();
  fwd->s = state_;
  SetSink(fwd);
  SetLevel(Level::kTrace);
}

CapturingSink::~CapturingSink() {
  SetSink(previous_);
  SetLevel(previousLevel_);
}

void CapturingSink::Write(const Entry& entry) {
  std::lock_guard lock(state_->mu);
  state_->entries.push_back(entry);
}

std::vector<Entry> CapturingSink::Entries() const {
  std::lock_guard lock(state_->mu);
  return state_->entries;
}

// Compares the whole message, unlike Count, which matches a prefix; without a level, any level
// will do.
bool CapturingSink::Has(std::string_view message, std::optional<Level> level) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->entries.begin(), state_->entries.end(), [&](const Entry& e) {
    return e.message == message && (!level || e.level == *level);
  });
}

int CapturingSink::Count(std::string_view prefix) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(
      std::count_if(state_->entries.begin(), state_->entries.end(),
                    [&](const Entry& e) { return e.message.starts_with(prefix); }));
}

void CapturingSink::Clear() {
  std::lock_guard lock(state_->mu);
  state_->entries.clear();
}

}  // namespace base::log
