/*
 * Checks the file helpers on real files in a temporary directory. It covers path tests through
 * symbolic links, string search, reading a uint32 from a file, directory creation with exact
 * modes, and whole-file reads and writes. Directory listing and log-file creation are covered too.
 * Check-prefixed and fatal paths run in death tests expecting exit code 1 and an Error: line on
 * standard error. Plain helpers return an Error or a result struct carrying the call name and
 * errno text. Tests that change ownership need root and skip otherwise.
 */
#include "toolbelt/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "support/temp_dir.h"

namespace zr::toolbelt {
namespace {

using test::ReadFileText;
using test::TempDir;

// Masks to the permission, setuid, setgid and sticky bits so the file type does not enter the
// comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `body` with standard output going to `path` (for death-test children).
template <class F>
void withStdoutTo(const std::string& path, F body) {
  // Flushing first keeps earlier buffered output out of the file. ASSERT only returns from this
  // helper, so body is skipped when the redirect fails.
  std::fflush(stdout);
  std::FILE* file = std::freopen(path.c_str(), "w", stdout);
  ASSERT_NE(file, nullptr);
  body();
}

// Symbolic links are followed, so link-file counts as a file and link-dir as a directory, while a
// dangling link does not exist. file/below fails because a regular file has nothing below it.
TEST(FilesTest, PathTests) {
  TempDir dir;
  std::string file = dir.Write("file", "x");
  std::string sub = dir.MakeDir("sub");
  ASSERT_EQ(::symlink(file.c_str(), dir.Path("link-file").c_str()), 0);
  ASSERT_EQ(::symlink(sub.c_str(), dir.Path("link-dir").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("missing").c_str(), dir.Path("dangling").c_str()), 0);
  struct Case {
    std::string name;
    bool is_file, is_dir, exists;
  };
  const Case cases[] = {
      {"file", true, false, true},         {"sub", false, true, true},
      {"link-file", true, false, true},    {"link-dir", false, true, true},
      {"dangling", false, false, false},   {"missing", false, false, false},
      {"file/below", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path(c.name);
    EXPECT_EQ(IsFile(path), c.is_file);
    EXPECT_EQ(IsDir(path), c.is_dir);
    EXPECT_EQ(PathExists(path), c.exists);
  }
}

// FindString returns the first matching index, compares case-sensitively and exactly, and returns
// -1 when nothing matches; an empty string matches an empty entry.
TEST(FilesTest, FindString) {
  EXPECT_EQ(FindString({}, "a"), -1);
  EXPECT_EQ(FindString({"a", "b", "b"}, "b"), 1);
  EXPECT_EQ(FindString({"UserQuotaPlugin"}, "userquotaplugin"), -1);
  EXPECT_EQ(FindString({"a"}, "a "), -1);
  EXPECT_EQ(FindString({"", "x"}, ""), 0);
}

TEST(FilesTest, BigOrLittleEndianOnThisHost) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  EXPECT_EQ(BigOrLittleEndian(), 1);
#else
  EXPECT_EQ(BigOrLittleEndian(), 0);
#endif
}

// A missing path or a directory falls back to 1000 and an empty file gives 0. Files of four bytes
// yield the values listed, a six-byte file is also accepted, and the largest uint32 comes back
// unchanged.
TEST(FilesTest, GetMinUid) {
  TempDir dir;
  dir.MakeDir("a-directory");
  dir.Write("empty", "");
  dir.Write("le1000", std::string("\xE8\x03\x00\x00", 4));
  dir.Write("six-bytes", std::string("\x01\x00\x00\x00\xFF\xFF", 6));
  dir.Write("big", std::string("\xFF\xFF\xFF\xFF", 4));
  struct Case {
    std::string name;
    uint32_t want;
  };
  const Case cases[] = {
      {"missing", 1000}, {"a-directory", 1000}, {"empty", 0},
      {"le1000", 1000},  {"six-bytes", 1},      {"big", 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetMinUid(dir.Path(c.name)), c.want);
  }
}

// A two-byte file is too short. GetMinUid prints "Unable to read file" on standard output and
// exits 1 with "failed to get min uid" on standard error, so both streams are checked.
TEST(FilesDeathTest, GetMinUidShortFileIsFatal) {
  TempDir dir;
  std::string path = dir.Write("short", "\x01\x02");
  std::string out = dir.Path("stdout");
  EXPECT_EXIT(withStdoutTo(out, [&] { GetMinUid(path); }), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Error: failed to get min uid - "
              "unexpected EOF\n$");
  EXPECT_EQ(ReadFileText(out), "Unable to read file: unexpected EOF\n");
}

// On an open failure ReadUint32File returns 0 with the open error, and also prints that error,
// prefixed with "Unable to open file", on standard output.
TEST(FilesTest, ReadUint32FileOpenFailure) {
  TempDir dir;
  std::string path = dir.Path("missing");
  testing::internal::CaptureStdout();
  Uint32Result result = ReadUint32File(path);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.value, 0u);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(*result.error, "open " + path + ": No such file or directory");
  EXPECT_EQ(out, "Unable to open file: open " + path + ": No such file or directory\n");
}

// Every level, including the intermediate a and a/b and the path with a trailing slash, must get
// exactly the requested mode whatever the umask, for example 0755 under umask 077.
TEST(FilesTest, MakeDirsAppliesModeExactlyAndRestoresUmask) {
  struct Case {
    mode_t mode;
    mode_t umask;
  };
  for (const Case& c : {Case{0700, 077}, Case{0755, 077}, Case{0711, 022}, Case{0777, 0}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    mode_t old = ::umask(c.umask);
    Error error = MakeDirs(c.mode, {dir.Path("a/b/c"), dir.Path("x/")});
    // umask returns the previous mask, so this restores the old mask and reads what MakeDirs left,
    // which must be the mask set before the call.
    mode_t during = ::umask(old);
    ASSERT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(during, c.umask);
    for (const char* level : {"a", "a/b", "a/b/c", "x"}) {
      SCOPED_TRACE(level);
      EXPECT_EQ(modeOf(dir.Path(level)), c.mode);
    }
  }
}

// An existing directory in the list is neither an error nor given a new mode: it keeps 0750, while
// its new child gets 0700.
TEST(FilesTest, MakeDirsLeavesExistingDirectoriesAlone) {
  TempDir dir;
  std::string existing = dir.MakeDir("keep", 0750);
  ASSERT_FALSE(MakeDirs(0700, {existing, existing + "/new"}).has_value());
  EXPECT_EQ(modeOf(existing), 0750u);
  EXPECT_EQ(modeOf(existing + "/new"), 0700u);
}

// The first path fails at the regular file, so MakeDirs returns that error without creating later.
// The umask of 027 is back in place even on failure.
TEST(FilesTest, MakeDirsStopsAtFirstError) {
  TempDir dir;
  std::string file = dir.Write("file", "");
  mode_t old = ::umask(027);
  Error error = MakeDirs(0700, {file + "/sub/deeper", dir.Path("later")});
  mode_t after = ::umask(old);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "mkdir " + file + ": Not a directory");
  EXPECT_EQ(after, 027u);
  EXPECT_FALSE(PathExists(dir.Path("later")));
}

TEST(FilesDeathTest, CheckMakeDirsIsFatal) {
  TempDir dir;
  std::string file = dir.Write("file", "");
  EXPECT_EXIT(CheckMakeDirs(0700, {file + "/x"}), ::testing::ExitedWithCode(1),
              "Error: failed to create directory: mkdir " + file + ": Not a directory\n$");
}

// Under umask 022 a new file is expected as 0644. Later writes truncate, so "short" replaces the
// longer content and an empty write leaves an empty file. Opening a directory fails with "Is a
// directory".
TEST(FilesTest, WriteFileCreatesWithUmaskAndTruncates) {
  TempDir dir;
  std::string path = dir.Path("out");
  mode_t old = ::umask(022);
  Error first = WriteFile(path, "long content");
  ::umask(old);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(modeOf(path), 0644u);
  ASSERT_FALSE(WriteFile(path, "short").has_value());
  EXPECT_EQ(ReadFileText(path), "short");
  ASSERT_FALSE(WriteFile(path, "").has_value());
  EXPECT_EQ(ReadFileText(path), "");

  Error error = WriteFile(dir.path(), "x");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "open " + dir.path() + ": Is a directory");
}

// 200003 bytes check that the whole file is returned rather than a single read's worth; an empty
// file gives an empty string.
TEST(FilesTest, CheckReadFileReadsEverything) {
  TempDir dir;
  std::string big(200000, 'z');
  big += "end";
  EXPECT_EQ(CheckReadFile(dir.Write("big", big)), big);
  EXPECT_EQ(CheckReadFile(dir.Write("empty", "")), "");
}

// Fatal messages share one pattern: Error:, the path, the operation and "failed", then the
// underlying error with its call and errno text. Only the first case also anchors the timestamp
// prefix.
TEST(FilesDeathTest, CheckOperationsAreFatalWithTheirMessages) {
  TempDir dir;
  std::string missing = dir.Path("missing");
  std::string sub = dir.MakeDir("sub");
  const std::string kPrefix = "^[0-9/]{10} [0-9:]{8} ";
  EXPECT_EXIT(CheckReadFile(missing), ::testing::ExitedWithCode(1),
              kPrefix + "Error: " + missing + " read failed open " + missing +
                  ": No such file or directory\n$");
  EXPECT_EXIT(CheckReadFile(sub), ::testing::ExitedWithCode(1),
              "Error: " + sub + " read failed read " + sub + ": Is a directory\n$");
  EXPECT_EXIT(CheckWriteFile(sub, "x"), ::testing::ExitedWithCode(1),
              "Error: " + sub + " write failed open " + sub + ": Is a directory\n$");
  EXPECT_EXIT(
      CheckChmod(missing, 0600), ::testing::ExitedWithCode(1),
      "Error: " + missing + " chmod failed chmod " + missing + ": No such file or directory\n$");
  EXPECT_EXIT(
      CheckChown(missing, 0, 0), ::testing::ExitedWithCode(1),
      "Error: " + missing + " chown failed chown " + missing + ": No such file or directory\n$");
  EXPECT_EXIT(
      CheckReadDir(missing), ::testing::ExitedWithCode(1),
      "Error: " + missing + " read dir failed open " + missing + ": No such file or directory\n$");
  EXPECT_EXIT(CreateLogFile(missing + "/x.log", 0600), ::testing::ExitedWithCode(1),
              "Error: " + missing + "/x.log write failed open " + missing +
                  "/x.log: No such file or directory\n$");
}

// Hidden files are listed and . and .. are not, since exactly three names are expected. Names are
// sorted before comparing because listing order is not fixed. A missing directory gives no entries
// and the open error.
TEST(FilesTest, ReadDirListsEveryEntry) {
  TempDir dir;
  dir.Write("b.conf", "12345");
  dir.Write(".hidden", "");
  dir.MakeDir("sub");
  ReadDirResult result = ReadDir(dir.path());
  ASSERT_FALSE(result.error.has_value());
  std::vector<std::string> names;
  for (const auto& entry : result.entries) {
    names.push_back(entry.name);
    if (entry.name == "b.conf") {
      EXPECT_EQ(entry.size, 5);
      EXPECT_FALSE(entry.is_dir);
      EXPECT_TRUE(S_ISREG(entry.mode));
      EXPECT_GT(entry.mod_time, 0);
    }
    if (entry.name == "sub") {
      EXPECT_TRUE(entry.is_dir);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b.conf", "sub"}));

  ReadDirResult missing = ReadDir(dir.Path("none"));
  EXPECT_TRUE(missing.entries.empty());
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(*missing.error, "open " + dir.Path("none") + ": No such file or directory");
}

// Run as root. An existing log owned by 1234 must end up owned by root:root with mode 0600 and its
// content kept. A new log is created empty with exactly the requested mode.
TEST(FilesTest, CreateLogFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to root needs root";
  TempDir dir;
  std::string existing = dir.Write("existing.log", "kept\n", 0644);
  ASSERT_EQ(::chown(existing.c_str(), 1234, 1234), 0);
  CreateLogFile(existing, 0600);
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFileText(existing), "kept\n");

  std::string fresh = dir.Path("fresh.log");
  CreateLogFile(fresh, 0640);
  EXPECT_EQ(modeOf(fresh), 0640u);
  EXPECT_EQ(ReadFileText(fresh), "");
}

// Each unsafe target must make CreateLogFile exit 1: symbolic links, dangling or not, a file with
// a second hard link, and a FIFO. The FIFO's expected error is the one POSIX gives when a FIFO
// with no reader is opened for writing without blocking.
TEST(FilesDeathTest, CreateLogFileRefusesWhatIsNotItsOwnRegularFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to root needs root";
  TempDir dir;
  const std::string target = dir.Write("target", "secret\n", 0644);
  ASSERT_EQ(::chown(target.c_str(), 1234, 1234), 0);
  const std::string link = dir.Path("link.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir.Path("dangling.log");
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), dangling.c_str()), 0);
  const std::string hard = dir.Path("hard.log");
  // The hard link raises the target's link count to 2, which is why hard.log is refused.
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  const std::string fifo = dir.Path("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string want_message;
  };
  const Case cases[] = {
      {"link to a file", link, link + " is a symbolic link; refusing to use it as the log file"},
      {"dangling link", dangling,
       dangling + " is a symbolic link; refusing to use it as the log file"},
      {"second hard link", hard, hard + " has 2 hard links; refusing to use it as the log file"},
      {"fifo", fifo, fifo + " write failed open " + fifo + ": No such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(CreateLogFile(c.path, 0600), ::testing::ExitedWithCode(1),
                "Error: " + c.want_message + "\n$");
  }
  // Nothing changed: the target keeps owner, mode and content; no file
  // appeared behind the dangling link.
  struct stat st {};
  // Checked after the death tests: the target keeps owner 1234, mode 0644 and its content, so no
  // refused case changed it through a link.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFileText(target), "secret\n");
  // access failing shows that no file was created through the dangling link.
  EXPECT_NE(::access(dir.Path("nowhere").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zr::toolbelt
