/*
 * Tests start-up through its results. Argument lists go in and a CommandLine comes out, hand-made
 * log entries must yield exact lines, and log files are written to a temporary directory and read
 * back. Rotation runs on a clock that ticks at every reading, so the names of old files are known
 * in advance. InitializeLogger changes state of the whole process, so the tests that call it hold
 * a LoggerGuard, which puts the sink and the level back.
 */
#include "brackenfold/bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "base/file/testing/modes.h"
#include "base/file/testing/temp_dir.h"
#include "base/log.h"
#include "base/time.h"
#include "brackenfold/bootstrap/log_format.h"
#include "brackenfold/bootstrap/rotating_file.h"

namespace brackenfold::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using namespace std::chrono_literals;

// The test's directory, with the names of what lies in it.
class TempDir : public base::file::testing::TempDir {
 public:
  TempDir() : base::file::testing::TempDir("bootstrap") {}
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path()))
      out.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string Read(const std::string& path) {
  // Binary mode keeps line ends as they were written. A file that cannot be opened reads as empty
  // text.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Restores the process logger that a test replaces.
class LoggerGuard {
 public:
  LoggerGuard() : sink_(log::GetSink()), level_(log::GetLevel()) {}
  ~LoggerGuard() {
    log::SetSink(sink_);
    log::SetLevel(level_);
  }

 private:
  std::shared_ptr<log::Sink> sink_;
  log::Level level_;
};

// Built in the local zone because the formatters print local time, so the expected stamps hold on
// a machine in any zone. The milliseconds are turned into nanoseconds: 250 becomes 250,000,000.
std::chrono::system_clock::time_point LocalTime(int ms) {
  return base::Time::Date(2024, 3, 5, 14, 7, 9, ms * 1'000'000, base::Zone::Local()).Sys();
}

TEST(CommandLine, ReadsTheConfigurationFlag) {
  // An empty `exit` means that parsing succeeded and only `dir` is compared. Otherwise the output
  // must be `complaint` followed by the usage, and for a request for help the usage alone.
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::optional<int> exit;
    std::string complaint;
  };
  // Among the edge cases, the last of two "-c" flags wins, and "-c=" is accepted as an empty
  // directory while a bare "-c" at the end is an error.
  const std::vector<Case> cases = {
      {{}, "", {}, ""},
      {{"-c", "/etc/lw"}, "/etc/lw", {}, ""},
      {{"-c=/etc/lw"}, "/etc/lw", {}, ""},
      {{"--c", "/etc/lw"}, "/etc/lw", {}, ""},
      {{"--c=/etc/lw"}, "/etc/lw", {}, ""},
      {{"-c", "a", "-c", "b"}, "b", {}, ""},
      {{"-c="}, "", {}, ""},
      {{"run", "-c", "x"}, "", {}, ""},  // flags end at the first other argument
      {{"--", "-c", "x"}, "", {}, ""},
      {{"-h"}, "", 0, ""},
      {{"-help"}, "", 0, ""},
      {{"-x"}, "", 2, "flag provided but not defined: -x\n"},
      {{"-c"}, "", 2, "flag needs an argument: -c\n"},
      {{"---c"}, "", 2, "bad flag syntax: ---c\n"},
  };
  const std::string usage = "Usage of lw:\n  -c string\n    \tConfiguration directory.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine got = ParseCommandLine("lw", c.args);
    EXPECT_EQ(got.exit_status, c.exit);
    if (c.exit) {
      EXPECT_EQ(got.output, c.complaint + usage);
    } else {
      EXPECT_EQ(got.config_dir, c.dir);
    }
  }
}

TEST(WorkingDirectory, IsTheCurrentDirectory) {
  EXPECT_EQ(GetWorkingDirectory(), fs::current_path().string());
}

TEST(LogFormat, TextLineHasLevelTimestampPaddedMessageAndFields) {
  log::Entry e{log::Level::kInfo,
               LocalTime(250),
               "application: starting the application",
               {{"error", "broker down"}, {"service", "max_guard"}, {"stack", "a\nb"}}};
  // The message has 37 characters, so 7 spaces fill it up to the column width of 44 and the fields
  // of short messages line up.
  const std::string padded = e.message + std::string(44 - e.message.size(), ' ');
  // The 250 milliseconds print as ".25". "max_guard" has only plain characters and stays bare,
  // while the space in "broker down" and the line break in the stack call for quotes.
  EXPECT_EQ(FormatText(e), "\x1b[36mINFO\x1b[0m[2024-03-05T14:07:09.25] " + padded +
                               " \x1b[36merror\x1b[0m=\"broker down\""
                               " \x1b[36mservice\x1b[0m=max_guard"
                               " \x1b[36mstack\x1b[0m=\"a\\nb\"\n");
}

TEST(LogFormat, TextLineKeepsAMessageOnOneLine) {
  const std::string line =
      FormatText({log::Level::kError, LocalTime(0), "boom\nINFO[x] forged\x1b", {}});
  // The line break and the escape character must appear as visible text. The only real line break
  // left is the one that ends the entry.
  EXPECT_NE(line.find("boom\\nINFO[x] forged\\x1b"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(LogFormat, TextLevelNamesAndColours) {
  struct Case {
    log::Level level;
    std::string_view head;
  };
  for (auto [level, head] :
       {Case{log::Level::kPanic, "\x1b[31mPANI"}, Case{log::Level::kFatal, "\x1b[31mFATA"},
        Case{log::Level::kError, "\x1b[31mERRO"}, Case{log::Level::kWarning, "\x1b[33mWARN"},
        Case{log::Level::kInfo, "\x1b[36mINFO"}, Case{log::Level::kDebug, "\x1b[37mDEBU"},
        Case{log::Level::kTrace, "\x1b[37mTRAC"}}) {
    SCOPED_TRACE(head);
    // The colour reset must follow the fourth letter directly, so this also checks that longer
    // names are cut, as "warning" is to "WARN".
    EXPECT_TRUE(
        FormatText({level, LocalTime(0), "m", {}}).starts_with(std::string(head) + "\x1b[0m["));
  }
}

TEST(LogFormat, TimestampDropsTrailingZerosOfTheMilliseconds) {
  struct Case {
    int ms;
    std::string_view stamp;
  };
  // Only zeros at the end are dropped: 5 ms keeps its leading zeros as ".005", 100 ms shrinks to
  // ".1", and 0 ms leaves no fraction at all.
  for (auto [ms, stamp] :
       {Case{0, "2024-03-05 14:07:09"}, Case{5, "2024-03-05 14:07:09.005"},
        Case{100, "2024-03-05 14:07:09.1"}, Case{999, "2024-03-05 14:07:09.999"}}) {
    SCOPED_TRACE(stamp);
    EXPECT_EQ(FormatJson({log::Level::kInfo, LocalTime(ms), "m", {}}),
              fmt::format(R"({{"level":"info","msg":"m","time":"{}"}})", stamp) + "\n");
  }
}

TEST(LogFormat, JsonLineSortsKeysAndKeepsReservedNamesApart) {
  log::Entry e{log::Level::kWarning,
               LocalTime(250),
               "event manager: dropped",
               {{"topic", "pt:j1/mt:evt"}, {"error", "full \"queue\""}, {"msg", "mine"}}};
  // The entry's own "msg" field moves to "fields.msg", so it does not replace the message. All
  // members, reserved ones included, come out in the order of their keys.
  EXPECT_EQ(
      FormatJson(e),
      R"({"error":"full \"queue\"","fields.msg":"mine","level":"warning",)"
      R"("msg":"event manager: dropped","time":"2024-03-05 14:07:09.25","topic":"pt:j1/mt:evt"})"
      "\n");
}

TEST(FormattingSink, NeverThrowsWhateverItsPartsDo) {
  struct ThrowingWriter final : LineWriter {
    base::Result<void> Write(std::string_view) override { throw std::runtime_error("disk gone"); }
  };
  log::Entry e{log::Level::kError, LocalTime(0), "m", {}};
  FormattingSink bad_writer(FormatText, std::make_shared<ThrowingWriter>());
  EXPECT_NO_THROW(bad_writer.Write(e));
  // An int is thrown to show that exceptions not derived from std::exception are held back too.
  // The formatter runs first, so this sink never reaches its writer.
  FormattingSink bad_format([](const log::Entry&) -> std::string { throw 42; },
                            std::make_shared<ThrowingWriter>());
  EXPECT_NO_THROW(bad_format.Write(e));
}

class RotatingFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFile> File(std::uint64_t max, int backups = 2) {
    return std::make_unique<RotatingFile>(dir_.File("lw.log"), clock_, max, backups);
  }
  // The name of the old file made when the clock read that second. The .250 is the fraction the
  // clock starts with, which whole-second steps leave alone.
  std::string Backup(int second) const {
    return fmt::format("lw-2024-03-05T14-07-{:02}.250.log", second);
  }

  // A second later at every reading: each rotation has a name of its own.
  struct TickingClock final : base::Clock {
    base::Time Now() const override {
      std::lock_guard lock(mu);
      // Moves on before returning, so the first reading gives 14:07:01 and the first rotation is
      // Backup(1). The expected names count on the clock being read once per rotation and not
      // otherwise.
      return now = now.Add(1s);
    }
    // Now is const, so the state it advances has to be mutable.
    mutable std::mutex mu;
    mutable base::Time now = base::Time::Date(2024, 3, 5, 14, 7, 0, 250'000'000, base::Zone::UTC());
  };

  TempDir dir_;
  TickingClock clock_;
};

TEST_F(RotatingFileTest, RotatesWhenAWriteWouldPassTheLimitAndKeepsTwoOldFiles) {
  auto file = File(10);
  for (std::string_view chunk : {"aaaaaa\n", "bbbbbb\n", "cccccc\n", "dddddd\n"}) {
    ASSERT_TRUE(file->Write(chunk));
  }
  // Each chunk made the file pass 10 bytes, so each began a new file: three rotations, the
  // oldest backup (a) removed.
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{Backup(2), Backup(3), "lw.log"}));
  EXPECT_EQ(Read(dir_.File(Backup(2))), "bbbbbb\n");
  EXPECT_EQ(Read(dir_.File(Backup(3))), "cccccc\n");
  EXPECT_EQ(Read(dir_.File("lw.log")), "dddddd\n");
}

TEST_F(RotatingFileTest, FillsUpToTheLimitExactly) {
  auto file = File(8);
  ASSERT_TRUE(file->Write("abcd"));
  ASSERT_TRUE(file->Write("efgh"));  // exactly 8: no rotation
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"lw.log"});
  // A ninth byte would pass the limit of 8, so the full file becomes a backup and "i" begins a new
  // one.
  ASSERT_TRUE(file->Write("i"));
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{Backup(1), "lw.log"}));
  EXPECT_EQ(Read(dir_.File(Backup(1))), "abcdefgh");
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndLeavesOtherFilesAlone) {
  { std::ofstream(dir_.File("lw.log")) << "old\n"; }
  { std::ofstream(dir_.File("lw-notes.log")) << "keep"; }
  // With 0 backups a rotation leaves no old file behind. "lw-notes.log" starts and ends like a
  // backup's name but carries no time stamp, so the clean-up must spare it.
  auto file = File(100, 0);
  ASSERT_TRUE(file->Write("new\n"));
  EXPECT_EQ(Read(dir_.File("lw.log")), "old\nnew\n");
  // The file holds 8 bytes, and 100 more would pass the limit of 100, so it is rotated and its old
  // content is gone.
  ASSERT_TRUE(file->Write(std::string(100, 'x')));  // larger than the limit: a file of its own
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"lw-notes.log", "lw.log"}));
  EXPECT_EQ(Read(dir_.File("lw.log")), std::string(100, 'x'));
}

TEST_F(RotatingFileTest, ItsFilesAndDirectoriesAreItsOwnersAlone) {
  // Under this umask, files created with the usual modes could be read by everyone, so the test
  // passes only if the modes are narrowed explicitly.
  base::file::testing::ScopedUmask umask(022);
  RotatingFile file(dir_.File("logs/lw/lw.log"), clock_, 10, 2);
  // Three chunks of 7 bytes against a limit of 10 cause two rotations, so old files are checked as
  // well as the current one.
  for (std::string_view chunk : {"aaaaaa\n", "bbbbbb\n", "cccccc\n"}) {
    ASSERT_TRUE(file.Write(chunk));
  }
  EXPECT_EQ(base::file::testing::NotPrivate(dir_.File("")), (std::map<std::string, std::string>{}));
  EXPECT_EQ(Read(dir_.File("logs/lw/" + Backup(2))), "bbbbbb\n") << "rotated twice";
}

TEST(RotatingFileNames, StemStampAndExtension) {
  const auto t = base::Time::Date(2024, 12, 31, 23, 59, 58, 7'000'000, base::Zone::UTC()).Sys();
  const auto& os = base::SystemClock::Instance();
  // The directory is dropped, the stamp goes between stem and extension, and the milliseconds keep
  // three digits, unlike in a log line. Without an extension, as in "lw", the name ends with the
  // stamp.
  EXPECT_EQ(RotatingFile("/var/log/lw.log", os).BackupName(t), "lw-2024-12-31T23-59-58.007.log");
  EXPECT_EQ(RotatingFile("lw", os).BackupName(t), "lw-2024-12-31T23-59-58.007");
}

TEST(InitializeLogger, WritesJsonToTheFileAtTheNamedLevel) {
  LoggerGuard guard;
  TempDir dir;
  const std::string path = dir.File("logs/lw.log");  // the directory is made on the way
  struct Case {
    std::string_view level;
    log::Level want;
  };
  // "verbose" and the empty text name no level and fall back to debug. The other two show that
  // letter case does not matter.
  for (auto [level, want] :
       {Case{"verbose", log::Level::kDebug}, Case{"", log::Level::kDebug},
        Case{"WARN", log::Level::kWarning}, Case{"Trace", log::Level::kTrace}}) {
    SCOPED_TRACE(level);
    InitializeLogger(base::SystemClock::Instance(), path, level, "json");
    EXPECT_EQ(log::GetLevel(), want);
  }
  // The loop left the level at trace, so it is set to info again. Nothing was logged in the loop,
  // which is why exactly one line is expected below.
  InitializeLogger(base::SystemClock::Instance(), path, "info", "json");
  log::Info("application: the application is started", {{"service", "loadwarden"}});
  log::Debug("not written");
  // The logger still has the file in use here, so the line must have reached it without waiting
  // for a close.
  const std::string text = Read(path);
  EXPECT_TRUE(
      text.starts_with(R"({"level":"info","msg":"application: the application is started",)"))
      << text;
  EXPECT_NE(text.find(R"("service":"loadwarden","time":")"), std::string::npos) << text;
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(InitializeLogger, AnyOtherFormatWritesText) {
  LoggerGuard guard;
  TempDir dir;
  // "logfmt" is not "json", so text is written, with its colour codes even though it goes to a
  // file.
  InitializeLogger(base::SystemClock::Instance(), dir.File("lw.log"), "info", "logfmt");
  log::Error("failed to publish response", {{"error", "gone"}});
  EXPECT_TRUE(Read(dir.File("lw.log")).starts_with("\x1b[31mERRO\x1b[0m["))
      << Read(dir.File("lw.log"));
}

}  // namespace
}  // namespace brackenfold::bootstrap
