/*
 * Checks the file operations on real files in a temporary directory by looking at contents,
 * permission bits and error kinds afterwards. Failures that a working disk does not produce on
 * demand come from a file system that counts operations and fails a chosen one. The descriptor's
 * ownership is tested apart, by asking the kernel whether its number is still open.
 */
#include "base/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file/testing/faulty_file_system.h"
#include "base/file/testing/temp_dir.h"

namespace base::file {
namespace {

using testing::FaultyFileSystem;
using Op = FaultyFileSystem::Op;

class FileTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_.File(name); }
  // A failed stat is recorded as a test failure and gives 0, since the struct starts zeroed. The
  // mask drops the file type, leaving a number such as 0600.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  // GoogleTest builds the fixture anew for each test, so no two tests share this object.
  testing::TempDir dir_{"lw-file"};
};

TEST_F(FileTest, WriteAtomicallyReplacesWholeWithItsOwnMode) {
  const std::string path = Path("config.json");
  {
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // the next step.
    std::ofstream(path) << "old";
    // A leftover of an earlier attempt that anyone may read.
    std::ofstream(path + ".tmp") << "leftover";
    ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
  }
  ASSERT_TRUE(WriteAtomically(PosixFileSystem(), path, "new", 0600));
  EXPECT_EQ(ReadWholeFile(path), "new");
  // 0644 here would mean that the leftover had been reused.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(FileTest, WriteAtomicallyFailingAtAnyStepLeavesTheOldFileAndNoTemporary) {
  const std::string path = Path("state.json");
  std::ofstream(path) << "old";
  // This run fails nowhere; it only counts the operations, so the loop below can fail each of them
  // in turn.
  FaultyFileSystem counting;
  ASSERT_TRUE(WriteAtomically(counting, path, "new", 0600));
  const int calls = counting.Count(Op::kAny);
  // Guards the loop: with too low a count it would test few steps or none and still pass.
  ASSERT_GE(calls, 6);
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE(n);
    // An earlier round may have left the new content in place, so each starts from "old" again.
    std::ofstream(path, std::ios::trunc) << "old";
    FaultyFileSystem fs;
    fs.FailAt(Op::kAny, n);
    ASSERT_FALSE(WriteAtomically(fs, path, "new", 0600)) << "every failure is reported";
    const auto now = ReadWholeFile(path);
    ASSERT_TRUE(now);
    // A failure after the rename (the directory's sync) leaves the new file whole.
    EXPECT_TRUE(*now == "old" || *now == "new") << *now;
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
}

TEST_F(FileTest, CreateEmptiesALeftoverAndGivesItTheMode) {
  const std::string path = Path("data.db.recovered");
  // Longer than the new content, so any bytes that survived would show in the comparison.
  std::ofstream(path) << "an interrupted run's leftover";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto f = PosixFileSystem().Create(path, kPrivateFile);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE((*f)->Append("new"));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(ReadWholeFile(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(FileTest, MakeDirsAppliesTheModeAndAcceptsAnExistingDirectory) {
  const std::string dir = Path("a/b/c");
  ASSERT_TRUE(PosixFileSystem().MakeDirs(dir, 0700));
  // A parent made on the way gets the requested mode too.
  EXPECT_EQ(Mode(Path("a")), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_TRUE(PosixFileSystem().MakeDirs(dir, 0755));
  EXPECT_EQ(Mode(dir), 0700u) << "an existing directory keeps its mode";
  std::ofstream(Path("file")) << "x";
  // mkdir reports EEXIST for the plain file, which MakeDirs lets pass; its final directory check
  // is what fails.
  EXPECT_FALSE(PosixFileSystem().MakeDirs(Path("file"), 0700));
}

TEST_F(FileTest, ReadsAtAnOffsetOfAnAppendedFileAndFailsPastItsEnd) {
  auto f = PosixFileSystem().OpenAppend(Path("data.db"), kPrivateFile);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE((*f)->Append("0123456789"));
  std::string out(4, '\0');
  ASSERT_TRUE((*f)->ReadAt(3, 4, out.data()));
  EXPECT_EQ(out, "3456");
  ASSERT_TRUE((*f)->Append("ab")) << "a read leaves the end where appends go";
  // The file now holds "0123456789ab", 12 bytes, so this read ends exactly at its end.
  ASSERT_TRUE((*f)->ReadAt(9, 3, out.data()));
  EXPECT_EQ(out.substr(0, 3), "9ab");
  // Only "ab" is left from byte 10. Two bytes of three is a failure, not a shorter result.
  auto past = (*f)->ReadAt(10, 3, out.data());
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(ErrorKind::kIO)) << past.error().Text();
  ASSERT_TRUE((*f)->Close());
  EXPECT_FALSE((*f)->ReadAt(0, 1, out.data()));
}

TEST_F(FileTest, AppendsDurablyAtTheEndAndFailsAsTheWriteOrTheSyncItStandsFor) {
  struct Case {
    Op op;
    std::string file;  // after the failure
  };
  // The failed write leaves one of its three bytes, "5". The failed sync leaves all of "567",
  // because the write before it succeeded.
  for (const Case& c : {Case{Op::kWrite,
                             "01234"
                             "5"},
                        Case{Op::kSync,
                             "01234"
                             "567"}}) {
    SCOPED_TRACE(static_cast<int>(c.op));
    FaultyFileSystem fs;
    auto f = fs.Create(Path("data.db"), kPrivateFile);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE((*f)->Append("01"));
    ASSERT_TRUE((*f)->AppendDurably("234"));
    // The durable append counts as one write and one sync; the other write is the plain Append.
    EXPECT_EQ(fs.Count(Op::kWrite), 2);
    EXPECT_EQ(fs.Count(Op::kSync), 1);
    // Counts from here and not from the start: two writes have already gone by, and 1 means the
    // next one.
    fs.FailAt(c.op, 1);
    EXPECT_FALSE((*f)->AppendDurably("567"));
    EXPECT_EQ(ReadWholeFile(Path("data.db")), c.file);
    ASSERT_TRUE((*f)->Close());
    auto closed = (*f)->AppendDurably("8");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrorKind::kClosed)) << closed.error().Text();
  }
}

TEST_F(FileTest, ReadsWholeAndTellsAMissingFile) {
  const std::string path = Path("big");
  // More than the 65,536-byte read buffer, so ReadAll needs at least four rounds and has to join
  // them in order.
  const std::string bytes(200'000, 'x');
  std::ofstream(path) << bytes;
  EXPECT_EQ(ReadWholeFile(path), bytes);
  auto missing = ReadWholeFile(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOver) {
  // The bare number is kept to ask the kernel about it after the owners are gone.
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    // A moved-from Fd is empty, so of the three destructors only that of `c` closes anything.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  // F_GETFD fails on a number that is not open, and nothing here opens a file in between that
  // could take it over.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed when its owner went";
  EXPECT_EQ(DirOf("file"), ".");
  EXPECT_EQ(DirOf("/work/data.db"), "/work");
}

}  // namespace
}  // namespace base::file
