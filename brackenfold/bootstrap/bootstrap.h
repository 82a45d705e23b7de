#pragma once
// What runs before the application is built: where the configuration lies, where the process
// works, and the process logger.
//
//   auto config_dir = bootstrap::GetConfigurationDirectory(argc, argv);   // "-c", default "./"
//   auto work_dir = bootstrap::GetWorkingDirectory();
//   ... load the settings ...
//   bootstrap::InitializeLogger(env, settings.log_file, settings.log_level, settings.log_format);
//
// Meant for the main thread during start-up; InitializeLogger replaces the process sink, which
// threads that log meanwhile tolerate.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace brackenfold::bootstrap {

// The command-line flag "c" ("Configuration directory.") of main's arguments (program name
// first); "./" when it is absent or empty. A request for help prints the usage and ends the
// process with status 0; an undefined flag, or "-c" without its value, prints the complaint and
// the usage and ends it with status 2.
std::string GetConfigurationDirectory(int argc, const char* const argv[]);

// The process's working directory; "./" when it cannot be determined.
std::string GetWorkingDirectory();

// Sets the process logger: `format` "json" writes one JSON object per line, anything else
// coloured text lines; `level` names the level in any letter case ("warn" too), anything else
// means debug; a non-empty `log_file` takes the lines instead of standard error, rotated at
// 5 MiB with 2 old files kept. Never fails: a log file that cannot be written sends its lines to
// standard error. The rotated files are named after `clock`, and the lines' times read from it
// (log::SetClock); it outlives the logger, or is taken back with log::SetClock(nullptr).
void InitializeLogger(const base::Clock& clock, const std::string& log_file, std::string_view level,
                      std::string_view format);

// What a command line asks for. With `exit_status` set, the process prints `output` on standard
// error and ends with that status; otherwise `config_dir` is the flag's value (possibly empty).
struct CommandLine {
  std::string config_dir;
  std::optional<int> exit_status;
  std::string output;
};

// Reads the flags of `args` (the arguments after the program name): "-c dir", "-c=dir", and the
// same with "--"; flags end at the first argument that is not one, or after "--".
CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args);

}  // namespace brackenfold::bootstrap
