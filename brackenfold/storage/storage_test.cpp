/*
 * Runs the storage against real files in a temporary directory and checks both the model and the
 * bytes left on disk. The fixture gives each test separate work and defaults directories, and the
 * tests place data, backup and defaults files there before calling Load, Save or Reset. Failures
 * come from broken JSON, from directories standing where a file should go, or from a file system
 * that fails at a chosen call. Captured log lines show which fallback a load took.
 */
#include "brackenfold/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file/testing/faulty_file_system.h"
#include "base/file/testing/temp_dir.h"
#include "base/log.h"

namespace {
struct Settings {
  std::string uri;
  std::string password;
  std::string level;
  int port = 0;
  std::vector<std::string> topics;
  bool operator==(const Settings&) const = default;
};
}  // namespace

// Stands outside the storage namespace because a specialisation must be declared in a namespace
// that encloses the template. The order of the fields here is also the order in which the saved
// file lists them.
template <>
struct base::json::Fields<Settings> {
  static constexpr auto value = std::tuple{
      base::json::Field("mqtt_server_uri", &Settings::uri),
      base::json::Field("mqtt_server_password", &Settings::password),
      base::json::Field("log_level", &Settings::level), base::json::Field("port", &Settings::port),
      base::json::Field("topics", &Settings::topics)};
};

namespace brackenfold::storage {
namespace {

namespace fs = std::filesystem;
using base::log::CapturingSink;
using base::log::Level;

class StorageTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so both paths are already built from the
  // temporary directory. Neither directory holds a file yet.
  StorageTest() {
    fs::create_directory(work_);
    fs::create_directory(defaults_);
  }

  static void Write(const std::string& path, std::string_view text) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the storage looks at the file.
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened gives nullopt, which lets a comparison tell a missing file from
  // an empty one.
  static std::optional<std::string> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission bits only; st_mode also carries the file type.
    return st.st_mode & 0777;
  }
  // Each call builds a new storage over the same model, without the memory of an earlier failed
  // load. A test that needs that memory must keep the returned object.
  std::unique_ptr<Storage<Settings>> Config() {
    return NewCanonical(model_, work_, defaults_, "config.json");
  }
  std::string Data() const { return work_ + "/config.json"; }
  // The data file and its backup (none: no backup file) as an earlier run left them.
  void Leave(const std::string& data, const std::optional<std::string>& backup) const {
    Write(Data(), data);
    // Removed first, because the cases of one test share the directory and a backup from the case
    // before would otherwise remain.
    fs::remove(Backup());
    if (backup) Write(Backup(), *backup);
  }
  std::string Backup() const { return work_ + "/config.json.bak"; }
  std::string Defaults() const { return defaults_ + "/config.json"; }

  base::file::testing::TempDir dir_{"lw-storage"};
  std::string root_ = dir_.path();
  std::string work_ = root_ + "/work";
  std::string defaults_ = root_ + "/defaults";
  Settings model_;
};

// Names no password, so a password found in the model after these are laid over it was there
// before or came from another file.
const char* kDefaults =
    R"({"mqtt_server_uri": "tcp://d", "log_level": "info", "port": 1, "topics": ["a"]})";

TEST_F(StorageTest, LaysTheDataFileOverTheDefaults) {
  Write(Defaults(), kDefaults);
  Write(Data(), R"({"LOG_LEVEL": "debug", "topics": ["x", "y"], "unknown": 5})");
  model_.password = "kept";
  ASSERT_TRUE(Config()->Load());
  // The uri and port come from the defaults and the password from the model. The level comes from
  // the data file although its key is in capitals, the topics replace the default list instead of
  // extending it, and the unknown key is ignored.
  EXPECT_EQ(model_, (Settings{"tcp://d", "kept", "debug", 1, {"x", "y"}}));
}

TEST_F(StorageTest, FallsBackToTheBackupThenToTheDefaults) {
  const std::string broken = R"({"mqtt_server_password": "hunter2" oops})";
  // Decodes up to the port, which is no number: must not leave "debug" half applied.
  const std::string wrong_type = R"({"log_level": "debug", "port": "x"})";
  const std::string backup = R"({"mqtt_server_uri": "tcp://b"})";
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> backup;
    Settings want;
    const char* line;  // the one error-level line
  };
  const Case cases[] = {
      {"syntax error, good backup",
       broken,
       backup,
       {"tcp://b", "", "info", 1, {"a"}},
       "falling back to last backup"},
      {"wrong type, good backup",
       wrong_type,
       backup,
       {"tcp://b", "", "info", 1, {"a"}},
       "falling back to last backup"},
      {"both broken",
       broken,
       broken,
       {"tcp://d", "", "info", 1, {"a"}},
       "falling back to defaults"},
      {"no backup",
       wrong_type,
       std::nullopt,
       {"tcp://d", "", "info", 1, {"a"}},
       "falling back to defaults"},
  };
  Write(Defaults(), kDefaults);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty model, or values from the previous load could pass for values
    // read in this one.
    model_ = Settings{};
    Leave(c.data, c.backup);
    CapturingSink log;
    ASSERT_TRUE(Config()->Load());
    EXPECT_EQ(model_, c.want);
    auto entries = log.Entries();
    // One line even when the backup is broken too: the load logs the fallback it ends on, not each
    // file that failed on the way.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::kError);
    EXPECT_EQ(entries[0].message,
              fmt::format("storage: failed to read the configuration file at path {}, {}", Data(),
                          c.line));
    ASSERT_EQ(entries[0].fields.size(), 1u);
    EXPECT_EQ(entries[0].fields[0].key, "error");
    EXPECT_EQ(entries[0].fields[0].value.find("hunter2"), std::string::npos)
        << "no bytes of the file";
  }
}

// A save torn off mid-write leaves a data file that does not decode, and the load stood on the
// backup (or on the defaults): the next save must not put the torn file in the backup's place.
TEST_F(StorageTest, ADataFileThatDidNotReadAtLoadIsNoBackup) {
  const std::string backup = R"({"log_level": "debug"})";
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> backup;
  };
  const Case cases[] = {
      {"torn, good backup", R"({"log_level": "tra)", backup},
      {"wrong type, good backup", R"({"port": "x"})", backup},
      {"torn, no backup", R"({"log_level": "tra)", std::nullopt},
  };
  Write(Defaults(), kDefaults);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = Settings{};
    Leave(c.data, c.backup);
    // The same object must do the load and the saves, since what Load learned about the data file
    // is kept in the storage and not on disk.
    auto store = Config();
    CapturingSink log;
    ASSERT_TRUE(store->Load());
    model_.port = 2;
    ASSERT_TRUE(store->Save());
    // In the case without a backup both sides are nullopt, so the torn file must not become a new
    // backup either.
    EXPECT_EQ(Read(Backup()), c.backup) << "the backup stays as it was";
    const auto saved = Read(Data());
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\"port\": 2"), std::string::npos) << *saved;

    // The data file is the service's own again: the save after it backs it up as ever.
    model_.port = 3;
    ASSERT_TRUE(store->Save());
    // The backup now equals the file saved with port 2, while the data file has moved on to port
    // 3.
    EXPECT_EQ(Read(Backup()), saved);
  }
}

TEST_F(StorageTest, ParseErrorsNameOnlyThePosition) {
  Write(Data(), R"({"mqtt_server_password": "hunter2" oops})");
  // Without defaults or a backup there is nothing to fall back to, so the decoding error reaches
  // the caller.
  auto r = NewCanonicalState(model_, work_, "config.json")->Load();
  ASSERT_FALSE(r);
  // Byte 36, counted from 1, is the first letter of oops: the brace is 1, the quoted key 2 to 23,
  // the colon 24, a space 25, the quoted password 26 to 34 and a space 35.
  EXPECT_EQ(r.error().Text(), "storage: cannot unmarshal a configuration file from path " + Data() +
                                  ": json: syntax error at byte 36");
  EXPECT_EQ(model_, Settings{});
}

TEST_F(StorageTest, MissingFiles) {
  auto r = Config()->Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            fmt::format("storage: no configuration files were found at paths: {}, {}", Data(),
                        Defaults()));

  model_.level = "untouched";
  // A storage without a defaults path takes a missing file for a first start and succeeds.
  EXPECT_TRUE(NewCanonicalState(model_, work_, "state.json")->Load());
  EXPECT_EQ(model_.level, "untouched");

  fs::create_directory(Data());
  Write(Defaults(), kDefaults);
  ASSERT_TRUE(Config()->Load()) << "a directory is no data file";
  EXPECT_EQ(model_.uri, "tcp://d");
}

TEST_F(StorageTest, SavesWithABackupReadableByTheOwnerOnly) {
  // Neither level of this path exists, so the save has to create both directories.
  const std::string work = root_ + "/new/dir";
  auto store = NewCanonicalState(model_, work, "config.json");
  model_ = Settings{"tcp://1", "secret", "info", 1883, {}};
  ASSERT_TRUE(store->Save());
  EXPECT_FALSE(fs::exists(work + "/config.json.bak")) << "no data file to back up yet";
  // The exact text fixes the tab indentation, the field order and the empty list written out as
  // [], with no newline at the end.
  const std::string first =
      "{\n\t\"mqtt_server_uri\": \"tcp://1\",\n\t\"mqtt_server_password\": "
      "\"secret\",\n\t\"log_level\": "
      "\"info\",\n\t\"port\": 1883,\n\t\"topics\": []\n}";
  EXPECT_EQ(Read(work + "/config.json"), first);

  model_.port = 8883;
  ASSERT_TRUE(store->Save());
  // The backup is the previous file byte for byte, still with port 1883.
  EXPECT_EQ(Read(work + "/config.json.bak"), first);
  EXPECT_NE(Read(work + "/config.json")->find("8883"), std::string::npos);
  EXPECT_EQ(Mode(work + "/config.json"), 0600u);
  EXPECT_EQ(Mode(work + "/config.json.bak"), 0600u);
  // The directories it creates hold the passwords too: closed to everyone but the owner.
  EXPECT_EQ(Mode(root_ + "/new"), 0700u);
  EXPECT_EQ(Mode(work), 0700u);
  EXPECT_FALSE(fs::exists(work + "/config.json.tmp"));
}

TEST_F(StorageTest, FailedSaveKeepsTheFileAndItsBackup) {
  auto store = NewCanonicalState(model_, work_, "config.json");
  Write(Data(), R"({"port": 1})");
  Write(Backup(), R"({"port": 0})");
  model_.port = 2;

  // A directory on the temporary path stops the write of the new data file, but only after the
  // backup step has run.
  fs::create_directory(Data() + ".tmp");  // the data file cannot be written
  auto r = store->Save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("storage: cannot save a configuration file at path " +
                                           Data() + ": "));
  EXPECT_EQ(Read(Data()), R"({"port": 1})");
  // The backup has moved from port 0 to port 1: it was refreshed from the data file before the
  // write failed, so both files now hold the old settings.
  EXPECT_EQ(Read(Backup()), R"({"port": 1})");
  fs::remove(Data() + ".tmp");

  fs::create_directory(Backup() + ".tmp");  // the backup cannot be written
  r = store->Save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("storage: failed to make a configuration backup: "));
  // A failed backup ends the save before the data file is touched, so port 2 is not written.
  EXPECT_EQ(Read(Data()), R"({"port": 1})");
}

// A full disk, a failing sync or rename at every step of a save: the data file is always the old
// one or the new one, whole, and the next load reads it.
TEST_F(StorageTest, SaveFailingAtAnyStepLeavesAFileThatLoads) {
  using base::file::testing::FaultyFileSystem;
  const std::string old_file = R"({"port": 1})";
  int calls = 0;
  {
    Write(Data(), old_file);
    FaultyFileSystem counting;
    model_.port = 2;
    ASSERT_TRUE(NewCanonicalState(model_, work_, "config.json", counting)->Save());
    // The number of file system calls in one successful save; the loop below makes each of them
    // fail in turn.
    calls = counting.Count(FaultyFileSystem::Op::kAny);
  }
  ASSERT_GE(calls, 12) << "a backup and a data file, each written atomically";
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    // Restores the state the counting run began with, a data file and no backup, so that call n
    // falls on the same step as it did there.
    Write(Data(), old_file);
    fs::remove(Backup());
    FaultyFileSystem fs;
    fs.FailAt(FaultyFileSystem::Op::kAny, n);
    model_.port = 2;
    EXPECT_FALSE(NewCanonicalState(model_, work_, "config.json", fs)->Save());
    EXPECT_FALSE(fs::exists(Data() + ".tmp"));
    EXPECT_FALSE(fs::exists(Backup() + ".tmp"));

    Settings loaded;
    // Loads through the ordinary file system into a separate model, so the port can only come from
    // what the failed save left on disk.
    ASSERT_TRUE(NewCanonicalState(loaded, work_, "config.json")->Load());
    // Either value is right: a failure before the rename leaves port 1, and one after it leaves
    // port 2.
    EXPECT_TRUE(loaded.port == 1 || loaded.port == 2) << loaded.port;
  }
}

TEST_F(StorageTest, AFailingReadOfTheDataFileFallsBackToTheBackup) {
  using base::file::testing::FaultyFileSystem;
  Write(Data(), R"({"port": 2})");
  Write(Backup(), R"({"port": 1})");
  FaultyFileSystem fs;
  // With no defaults path the first read is that of the data file, so the backup, read second,
  // succeeds.
  fs.FailAt(FaultyFileSystem::Op::kRead, 1);
  CapturingSink log;
  ASSERT_TRUE(NewCanonicalState(model_, work_, "config.json", fs)->Load());
  EXPECT_EQ(model_.port, 1);
  EXPECT_TRUE(log.Has(fmt::format("storage: failed to read the configuration file at path {}, "
                                  "falling back to last backup",
                                  Data()),
                      Level::kError));
}

TEST_F(StorageTest, ResetRemovesDataAndBackupAndReappliesTheDefaults) {
  auto store = Config();
  // Fails because no defaults file has been written yet.
  auto missing = store->Reset();
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Text(),
      fmt::format("storage: cannot reset as the default configuration file at path {} is not found",
                  Defaults()));

  Write(Defaults(), kDefaults);
  Write(Data(), R"({"log_level": "debug"})");
  Write(Backup(), R"({"log_level": "trace"})");
  ASSERT_TRUE(store->Load());
  // The defaults name no password, so this value must survive the reset, while the level goes from
  // "debug" back to "info".
  model_.password = "set since";
  ASSERT_TRUE(store->Reset());
  EXPECT_FALSE(fs::exists(Data()));
  EXPECT_FALSE(fs::exists(Backup()));
  EXPECT_EQ(model_, (Settings{"tcp://d", "set since", "info", 1, {"a"}}));
  EXPECT_TRUE(store->Reset()) << "nothing left to remove";

  // A storage without defaults only removes its two files; there is nothing to lay over the model
  // afterwards.
  auto state = NewCanonicalState(model_, work_, "alert.json");
  Write(work_ + "/alert.json", "{}");
  Write(work_ + "/alert.json.bak", "{}");
  ASSERT_TRUE(state->Reset());
  EXPECT_FALSE(fs::exists(work_ + "/alert.json"));
  EXPECT_FALSE(fs::exists(work_ + "/alert.json.bak"));
}

TEST_F(StorageTest, ResetKeepsADataFileThatIsTheDefaultsFile) {
  // Started in its configuration directory without -c: both paths name one file.
  auto store = NewCanonical(model_, defaults_, defaults_ + "/.", "config.json");
  Write(Defaults(), kDefaults);
  Write(Defaults() + ".bak", "{}");
  CapturingSink log;
  ASSERT_TRUE(store->Reset());
  // The defaults file is untouched, so the service can start again, and only the backup beside it
  // is gone.
  EXPECT_EQ(Read(Defaults()), kDefaults);
  EXPECT_FALSE(fs::exists(Defaults() + ".bak"));
  EXPECT_TRUE(log.Has(fmt::format("storage: the configuration file at path {} is also the defaults "
                                  "file, removing only its backup",
                                  Defaults()),
                      Level::kWarning));
}

}  // namespace
}  // namespace brackenfold::storage
