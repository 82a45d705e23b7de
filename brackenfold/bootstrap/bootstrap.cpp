#include "brackenfold/bootstrap/bootstrap.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "brackenfold/bootstrap/log_format.h"
#include "brackenfold/bootstrap/rotating_file.h"

namespace brackenfold::bootstrap {
namespace {

namespace log = base::log;

// The process's own arguments, program name first; Linux keeps them NUL-separated here.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

CommandLine ParseCommandLine(std::string_view program, std::span<const std::string> args) {
  const std::string usage =
      fmt::format("Usage of {}:\n  -c string\n    \tConfiguration directory.\n", program);
  auto fail = [&](std::string complaint) {
    return CommandLine{{}, 2, complaint + "\n" + usage};
  };
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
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

std::string GetConfigurationDirectory() {
  static const std::string dir = [] {
    const auto args = ProcessArguments();
    const std::string program = args.empty() ? "loadwarden" : args.front();
    const auto rest = args.empty() ? std::span<const std::string>()
                                   : std::span<const std::string>(args).subspan(1);
    CommandLine cl = ParseCommandLine(program, rest);
    if (cl.exit_status) {
      std::fputs(cl.output.c_str(), stderr);
      std::exit(*cl.exit_status);
    }
    return cl.config_dir.empty() ? std::string("./") : cl.config_dir;
  }();
  return dir;
}

std::string GetWorkingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) return "./";
  return cwd.string();
}

void InitializeLogger(const std::string& log_file, std::string_view level,
                      std::string_view format) {
  std::shared_ptr<LineWriter> writer =
      log_file.empty() ? NewStderrWriter() : std::make_shared<RotatingFile>(log_file);
  FormattingSink::Formatter formatter = format == "json" ? FormatJson : FormatText;
  log::SetSink(std::make_shared<FormattingSink>(std::move(formatter), std::move(writer)));
  log::SetLevel(log::ParseLevel(level).value_or(log::Level::kDebug));
}

}  // namespace brackenfold::bootstrap
