#pragma once
// The two forms of a log line, and the sink that writes them.
//
//   FormatText(entry)  ->  "\x1b[36mINFO\x1b[0m[2024-03-05T14:07:09.25] application: ... "
//                          followed by " \x1b[36merror\x1b[0m=\"broker down\"" per field
//   FormatJson(entry)  ->  {"error":"broker down","level":"info","msg":"...",
//                           "time":"2024-03-05 14:07:09.25"}
//
// Timestamps are the local civil time to the millisecond, trailing zeros of the fraction (and a
// fraction of zero) left out. Both functions are pure and thread-safe; the sink serialises the
// lines it writes.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace brackenfold::bootstrap {

// The level's name in capitals cut to four letters and coloured by level, the timestamp (date,
// "T", time) in brackets, the message (control characters escaped) padded to 44 characters, then
// each field as key=value in the order logged, the key coloured like the level. A value with
// anything but letters, digits and -._/@^+ is written quoted and escaped, so that a line stays
// one line.
std::string FormatText(const base::log::Entry& entry);

// One JSON object: the fields, "level" (lower-case name), "msg" and "time" (date, blank, time),
// keys in ascending order. A field named like one of the three is written as "fields.<name>".
std::string FormatJson(const base::log::Entry& entry);

// Where formatted lines go.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual base::Result<void> Write(std::string_view line) = 0;
};

// Standard error.
std::shared_ptr<LineWriter> NewStderrWriter();

// Formats every entry and writes it, one line at a time; a line the writer refuses goes to
// standard error with the reason. Write never throws, whatever the formatter or writer does.
class FormattingSink final : public base::log::Sink {
 public:
  using Formatter = std::function<std::string(const base::log::Entry&)>;
  FormattingSink(Formatter format, std::shared_ptr<LineWriter> writer);
  void Write(const base::log::Entry& entry) override;

 private:
  const Formatter format_;
  base::Mutex mu_;
  const std::shared_ptr<LineWriter> writer_ LW_GUARDED_BY(mu_);
};

}  // namespace brackenfold::bootstrap
