/*
 * Checks how the database umask is picked from the database directory's stat result, that
 * SetDatabaseUmask installs the picked mask as the process umask, and that TightenFileMode only
 * takes permission bits away. The case table tests the pure choice; the other two tests work on
 * real files in a temporary directory.
 */
#include "daemon/file_safety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace zr::daemon {
namespace {

TEST(UmaskForDatabaseDir, OnlyAGroupSharedDirectoryOpensFilesToItsGroup) {
  struct Case {
    std::string name;
    bool exists;
    mode_t mode;
    gid_t gid;
    mode_t want;
  };
  // Only an existing directory with the set-group-id bit and a non-root group gets 0027; a missing
  // path (an empty optional), group 0, a missing bit or a regular file all give 0077.
  const Case cases[] = {
      {"missing", false, 0, 0, 0077},
      {"0755 root:root", true, S_IFDIR | 0755, 0, 0077},
      {"0700 root:root", true, S_IFDIR | 0700, 0, 0077},
      {"2750 root:root", true, S_IFDIR | 02750, 0, 0077},
      {"0750 root:reports, no set-group-id", true, S_IFDIR | 0750, 4242, 0077},
      {"2750 root:reports", true, S_IFDIR | 02750, 4242, 0027},
      {"2770 root:reports", true, S_IFDIR | 02770, 4242, 0027},
      {"a file with the bit", true, S_IFREG | 02750, 4242, 0077},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<struct stat> status;
    if (c.exists) {
      struct stat st {};
      st.st_mode = c.mode;
      st.st_gid = c.gid;
      status = st;
    }
    EXPECT_EQ(UmaskForDatabaseDir(status), c.want);
  }
}

// lstat does not follow a symlink, and masking with 07777 drops the file-type bits so the result
// compares with plain modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SetDatabaseUmask, ReadsTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
  test::TempDir dir;
  // umask returns the previous mask, so the next call shows which mask SetDatabaseUmask left in
  // place, and the last call restores the caller's mask.
  const mode_t old = ::umask(0022);
  const std::string shared = dir.MakeDir("shared");
  ASSERT_EQ(::chown(shared.c_str(), 0, 4242), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02750), 0);
  EXPECT_EQ(SetDatabaseUmask(shared), 0027u);
  EXPECT_EQ(::umask(0022), 0027u);
  EXPECT_EQ(SetDatabaseUmask(dir.Path("missing")), 0077u);
  EXPECT_EQ(::umask(old), 0077u);
}

TEST(TightenFileMode, TakesAwayWhatTheMaskForbidsAndNothingElse) {
  test::TempDir dir;
  const std::string loose = dir.Write("loose.db", "x", 0644);
  // Masked bits are cleared and none are added: 0644 with 0077 gives 0600, 0664 with 0027 gives
  // 0640, and 0400 stays 0400.
  TightenFileMode(loose, 0077);
  EXPECT_EQ(modeOf(loose), 0600u);
  const std::string shared = dir.Write("shared.db", "x", 0664);
  TightenFileMode(shared, 0027);
  EXPECT_EQ(modeOf(shared), 0640u);
  const std::string tight = dir.Write("tight.db", "x", 0400);
  TightenFileMode(tight, 0077);
  EXPECT_EQ(modeOf(tight), 0400u);
  // A link is left alone, and so is its target.
  const std::string target = dir.Write("target", "x", 0644);
  const std::string link = dir.Path("link.db");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  TightenFileMode(link, 0077);
  EXPECT_EQ(modeOf(target), 0644u);
  // A path that does not exist is expected to return without throwing.
  TightenFileMode(dir.Path("missing.db"), 0077);
}

}  // namespace
}  // namespace zr::daemon
