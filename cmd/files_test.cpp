// The files the service leaves in its working and log directories: whose they are, and which
// copy of the configuration survives a torn save.
#include <signal.h>

#include "base/file/testing/modes.h"
#include "cmd/loadwarden_test.h"

namespace {

using namespace loadwarden::cmd::testing;

constexpr const char* kAppTopic = "pt:j1/mt:cmd/rt:app/rn:loadwarden/ad:1";

// Under the umask most systems start a service with, through a repair of its data file, the
// alert state's move, a configuration save and a log in a directory of its own making: every
// file and directory it creates is its owner's alone.
TEST_F(LoadwardenTest, EveryFileAndDirectoryItCreatesIsItsOwnersAlone) {
  base::file::testing::ScopedUmask umask(022);
  const fs::path log = root_ / "logs" / "loadwarden" / "lw.log";
  Write(work_ / "config.json", nlohmann::json{{"log_file", log.string()}}.dump());
  // A record of no known shape between two whole ones: repaired at start.
  const std::string set = "*3\r\n$3\r\nset\r\n$3\r\nb:a\r\n$1\r\n1\r\n";
  Write(work_ / "data.db", set + "+3\r\n" + set);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started", log.string())) << lw.Stderr();
  auto answer = Answer(kAppTopic, trelkit::NewStringMessage("cmd.log.set_level", "loadwarden",
                                                            "INFO"));  // saves the configuration
  ASSERT_FALSE(answer.is_null()) << lw.Stderr();
  lw.Signal(SIGTERM);
  ASSERT_EQ(lw.Exit(), 0) << lw.Stderr();

  for (const char* made : {"work/data.db", "work/data.db.corrupted", "work/config.json",
                           "work/config.json.bak", "work/alert.json", "logs/loadwarden/lw.log"}) {
    EXPECT_TRUE(fs::exists(root_ / made)) << made;
  }
  auto loose = base::file::testing::NotPrivate(root_.string());
  // The test's own: its two directories, the defaults file and the caught standard error.
  for (const char* own : {"config", "config/config.json", "work", "work/stderr.txt"}) {
    loose.erase(own);
  }
  EXPECT_EQ(loose, (std::map<std::string, std::string>{}));
}

// A save torn off mid-write after the one that made the backup: the start stands on the backup,
// and the save after it must not put the torn file in the backup's place.
TEST_F(LoadwardenTest, AStartOnTheBackupKeepsTheBackupThroughTheNextSave) {
  const std::string backup = R"({"log_level": "info"})";
  Write(work_ / "config.json", R"({"log_level": "tra)");
  Write(work_ / "config.json.bak", backup);
  Process lw(work_, {"-c", config_.string()});
  ASSERT_TRUE(lw.WaitFor("application: the application is started")) << lw.Stderr();
  EXPECT_THAT(lw.Stderr(), HasSubstr("falling back to last backup"));

  auto answer =
      Answer(kAppTopic, trelkit::NewStringMessage("cmd.log.set_level", "loadwarden", "WARN"));
  ASSERT_FALSE(answer.is_null()) << lw.Stderr();
  EXPECT_EQ(Read(work_ / "config.json.bak"), backup) << "the only good copy";
  const std::string saved = Read(work_ / "config.json");
  EXPECT_EQ(nlohmann::json::parse(saved, nullptr, false).value("log_level", ""), "WARN") << saved;

  // The data file is the service's own again: the next save backs it up as ever.
  answer = Answer(kAppTopic, trelkit::NewStringMessage("cmd.log.set_level", "loadwarden", "INFO"));
  ASSERT_FALSE(answer.is_null()) << lw.Stderr();
  EXPECT_EQ(Read(work_ / "config.json.bak"), saved);

  lw.Signal(SIGTERM);
  EXPECT_EQ(lw.Exit(), 0) << lw.Stderr();
}

}  // namespace
