/*
 * Reads the command line, finds the working directory and sets up the process logger.
 * ParseCommandLine only decides, returning either a directory or an exit status with its output.
 * GetConfigurationDirectory acts on that by printing and exiting, so the parsing can be tested
 * without ending the process.
 */
#include "brackenfold/bootstrap/bootstrap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/log.h"
#include "brackenfold/bootstrap/log_format.h"
#include "brackenfold/bootstrap/rotating_file.h"

namespace brackenfold::bootstrap {
namespace {

namespace log = base::log;

}  // namespace

CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args) {
  const std::string usage =
      fmt::format("Usage of {}:\n  -c string\n    \tConfiguration directory.\n", program);
  auto fail = [&](std::string complaint) { return CommandLine{{}, 2, complaint + "\n" + usage}; };
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" or a plain word ends the flags, and what follows is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // For "---c" two dashes are taken off and "-c" is left, which is refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    // Kept optional to tell "-c=", which gives an empty value, from "-c", which takes the next
    // argument even if that begins with a dash.
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") return CommandLine{{}, 0, usage};
    if (name != "c") return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -c");
      value = args[++i];
    }
    out.config_dir = *value;
  }
  return out;
}

std::string GetConfigurationDirectory(int argc, const char* const argv[]) {
  const std::string program = argc > 0 ? argv[0] : "loadwarden";
  // With argc 0 both ends of the range are argv, so the list is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + std::max(argc, 0));
  CommandLine cl = ParseCommandLine(program, args);
  if (cl.exit_status) {
    std::fputs(cl.output.c_str(), stderr);
    std::exit(*cl.exit_status);
  }
  return cl.config_dir.empty() ? std::string("./") : cl.config_dir;
}

std::string GetWorkingDirectory() {
  // The overload with an error code reports failure without throwing.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) return "./";
  return cwd.string();
}

void InitializeLogger(const base::Clock& clock, const std::string& log_file, std::string_view level,
                      std::string_view format) {
  std::shared_ptr<LineWriter> writer =
      log_file.empty() ? NewStderrWriter() : std::make_shared<RotatingFile>(log_file, clock);
  FormattingSink::Formatter formatter = format == "json" ? FormatJson : FormatText;
  log::SetSink(std::make_shared<FormattingSink>(std::move(formatter), std::move(writer)));
  log::SetClock(&clock);
  log::SetLevel(log::ParseLevel(level).value_or(log::Level::kDebug));
}

}  // namespace brackenfold::bootstrap
