/*
 * Turns log entries into lines, as coloured text or as JSON, and hands them to a writer.
 * FormattingSink ties the two together: for each entry it calls its formatter, then passes the
 * line to its writer under a lock. A failed write sends the line to standard error with the
 * reason, and an exception from either step is caught and noted there, so the code that logs is
 * not disturbed.
 */
#include "brackenfold/bootstrap/log_format.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>

#include "base/json.h"
#include "base/recover.h"
#include "base/time.h"

namespace brackenfold::bootstrap {
namespace {

using base::log::Level;

// Date, `separator`, time of day, and milliseconds without trailing zeros.
std::string Timestamp(std::chrono::system_clock::time_point tp, char separator) {
  const base::Time t = base::Time::FromSys(tp, base::Zone::Local());
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", t.Year(), t.Month(),
                                t.Day(), separator, t.Hour(), t.Minute(), t.Second());
  // Fractions below a millisecond are cut off, not rounded. 250 becomes "250" and then "25"; since
  // `ms` is above 0, some digit is not zero and the loop stops before the text is empty.
  if (int ms = t.Nanosecond() / 1'000'000; ms > 0) {
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

int Colour(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;  // red
    case Level::kWarning:
      return 33;  // yellow
    case Level::kInfo:
      return 36;  // blue
    case Level::kDebug:
    case Level::kTrace:
      return 37;  // grey
  }
  return 0;
}

// Any character outside this short list calls for quotes, including spaces, ':' and every byte of
// a non-ASCII letter. An empty value is quoted so that it shows as "".
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  return false;
}

// The message as written in a text line: control characters escaped, so that a text taken from a
// peer cannot begin a line of its own.
std::string OneLine(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  for (char c : m) {
    // Where char is signed, the bytes of non-ASCII letters are negative and would pass for control
    // characters. As unsigned values they are 0x80 or more and are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

class StderrWriter final : public LineWriter {
 public:
  base::Result<void> Write(std::string_view line) override {
    if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
      return base::Fail(
          base::Error::Kind(base::ErrorKind::kIO, "log: failed to write to standard error"));
    }
    return {};
  }
};

}  // namespace

std::string FormatText(const base::log::Entry& e) {
  const int colour = Colour(e.level);
  std::string name(base::log::LevelName(e.level));
  // Works only for names made of lower-case ASCII letters, which a new level name must keep to.
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  // The minimum matters for names under four letters, which a plain resize to 4 would fill up with
  // NUL characters.
  name.resize(std::min<std::size_t>(name.size(), 4));
  // The message is escaped before it is padded, so the width counts what is printed. Messages
  // longer than 44 are not cut.
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44}", colour, name,
                                 Timestamp(e.time, 'T'), OneLine(e.message));
  for (const auto& f : e.fields) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, f.key);
    if (NeedsQuotes(f.value)) {
      base::json::AppendString(line, f.value);
    } else {
      line += f.value;
    }
  }
  line += '\n';
  return line;
}

std::string FormatJson(const base::log::Entry& e) {
  std::map<std::string, std::string> members;
  for (const auto& f : e.fields) {
    const bool clash = f.key == "time" || f.key == "level" || f.key == "msg";
    // When a key occurs twice, the last value wins.
    members[clash ? "fields." + f.key : f.key] = f.value;
  }
  members["time"] = Timestamp(e.time, ' ');
  members["level"] = std::string(base::log::LevelName(e.level));
  members["msg"] = e.message;
  std::string line = "{";
  for (const auto& [k, v] : members) {
    // A length above 1 means that a member already follows the brace, so a comma is due.
    if (line.size() > 1) line += ',';
    base::json::AppendString(line, k);
    line += ':';
    base::json::AppendString(line, v);
  }
  line += "}\n";
  return line;
}

std::shared_ptr<LineWriter> NewStderrWriter() { return std::make_shared<StderrWriter>(); }

FormattingSink::FormattingSink(Formatter format, std::shared_ptr<LineWriter> writer)
    : format_(std::move(format)), writer_(std::move(writer)) {}

void FormattingSink::Write(const base::log::Entry& entry) {
  // Logging runs inside catch handlers and foreign callbacks: it must never throw.
  base::Recover(
      [&] {
        // Formatting happens before the lock is taken, so threads wait for each other only while
        // writing.
        const std::string line = format_(entry);
        base::MutexLock lock(mu_);
        if (auto r = writer_->Write(line); !r) {
          const std::string note = "log: " + r.error().Text() + "\n" + line;
          std::fwrite(note.data(), 1, note.size(), stderr);
        }
      },
      [](const base::Crash& c) {
        std::fprintf(stderr, "log: failed to write an entry: %s\n", c.what.c_str());
      });
}

}  // namespace brackenfold::bootstrap
