#pragma once
// The process's structured logger.
//
//   log::Error("failed to publish response", {{"error", err.Text()}, {"topic", topic}});
//   if (log::Enabled(log::Level::kTrace)) log::Trace(fmt::format("<MqttAd> received {}", t));
//
// One process-wide sink receives every entry at or above the current level; the sink decides the
// format (text or JSON) and the destination. Every function is thread-safe; the sink is called
// from whichever thread logs and must serialise its own writes.
//
// The lines' times are the operating system's wall clock until the service hands the logger its
// environment's (SetClock, once, where main builds the service), so that a test replaying hours
// reads them in its own time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {
class Clock;
class Error;
}  // namespace base

namespace base::log {

// Ordered from the most to the least severe, so `level <= current` means enabled.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Entry& entry) = 0;
};

// Replaces the process sink; nullptr restores the default (plain lines on stderr).
void SetSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> GetSink();

// The clock of the entries' times from now on; it outlives every thread that logs until it is
// replaced. nullptr gives the operating system's back.
void SetClock(const Clock* clock);

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Names as they appear in settings and log lines: "panic", "fatal", "error", "warning", "info",
// "debug", "trace".
std::string_view LevelName(Level level);
// Accepts the names above in any letter case, and "warn"; nullopt for anything else.
std::optional<Level> ParseLevel(std::string_view name);

void Log(Level level, std::string_view message, Fields fields = {});
inline void Error(std::string_view m, Fields f = {}) { Log(Level::kError, m, std::move(f)); }
inline void Warning(std::string_view m, Fields f = {}) { Log(Level::kWarning, m, std::move(f)); }
inline void Info(std::string_view m, Fields f = {}) { Log(Level::kInfo, m, std::move(f)); }
inline void Debug(std::string_view m, Fields f = {}) { Log(Level::kDebug, m, std::move(f)); }
inline void Trace(std::string_view m, Fields f = {}) { Log(Level::kTrace, m, std::move(f)); }
// Logs at fatal level and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view m, Fields f = {});
// What `service` could not do, at error level: "<service>: <what>", the failure's text as
// "error".
void Failure(std::string_view service, std::string_view what, const base::Error& e);

// Test helper: records every entry while installed, and restores the previous sink and level
// when destroyed.
class CapturingSink : public Sink {
 public:
  CapturingSink();  // installs itself at level trace
  ~CapturingSink() override;
  void Write(const Entry& entry) override;
  std::vector<Entry> Entries() const;
  // True when some entry has exactly this message (and level, when given).
  bool Has(std::string_view message, std::optional<Level> level = std::nullopt) const;
  // Number of entries whose message starts with `prefix`.
  int Count(std::string_view prefix) const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Sink> previous_;
  Level previousLevel_;
};

}  // namespace base::log
