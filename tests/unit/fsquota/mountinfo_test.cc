/*
 * Tests the parser that turns each line of mountinfo text into a Mount holding device numbers,
 * root, mount point, filesystem type and source. The fields after the device pair are split around
 * a lone " - " separator. Octal escapes such as \040 are decoded in the mount point and source.
 * Blank lines and a last line without a newline are accepted. A malformed line fails the whole
 * parse with a message naming its line number, counted from 1, and quoting the line.
 */
#include "fsquota/mountinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zr::fsquota {
namespace {

TEST(ParseMountinfoTest, ReadsDeviceAndSource) {
  // The third line carries escaped spaces, and the fourth has two spaces after fuse, which leaves
  // the source empty while its device pair 4095:1048575 is still accepted.
  const std::string text =
      "27 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw,discard\n"
      "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,mode=755\n"
      "40 27 253:1 /sub /mnt/my\\040disk rw - xfs /dev/mapper/vg\\040x-root rw\n"
      "41 27 4095:1048575 / /fuse rw - fuse  rw\n"
      "42 27 0:50 / /no-newline rw - tmpfs tmpfs rw";
  const auto got = ParseMountinfo(text);
  ASSERT_TRUE(got.ok()) << *got.error;
  struct Want {
    uint32_t major, minor;
    std::string root, mount_point, fstype, source;
  };
  const std::vector<Want> want = {
      {254, 0, "/", "/", "ext4", "/dev/vda"},
      {0, 6, "/", "/dev", "devtmpfs", "devtmpfs"},
      {253, 1, "/sub", "/mnt/my disk", "xfs", "/dev/mapper/vg x-root"},
      {4095, 1048575, "/", "/fuse", "fuse", ""},
      {0, 50, "/", "/no-newline", "tmpfs", "tmpfs"},
  };
  ASSERT_EQ(got.value.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Mount& m = got.value[i];
    EXPECT_EQ(m.major, want[i].major);
    EXPECT_EQ(m.minor, want[i].minor);
    EXPECT_EQ(m.root, want[i].root);
    EXPECT_EQ(m.mount_point, want[i].mount_point);
    EXPECT_EQ(m.fstype, want[i].fstype);
    EXPECT_EQ(m.source, want[i].source);
  }
}

TEST(ParseMountinfoTest, EscapesAndEmptyText) {
  // Known escapes become tab, backslash and newline, the short \05 stays as written, and the
  // trailing blank line adds no entry.
  const auto got = ParseMountinfo("1 0 8:1 / /a\\011b\\134c\\05 rw - ext4 /dev/sda1\\012 rw\n\n");
  ASSERT_TRUE(got.ok()) << *got.error;
  ASSERT_EQ(got.value.size(), 1u);
  EXPECT_EQ(got.value[0].mount_point, "/a\tb\\c\\05");
  EXPECT_EQ(got.value[0].source, "/dev/sda1\n");

  const auto empty = ParseMountinfo("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.empty());
}

TEST(ParseMountinfoTest, RefusesMalformedLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"too few fields", "1 0 8:1 / / rw - ext4\n",
       "mountinfo line 1: too few fields: \"1 0 8:1 / / rw - ext4\""},
      {"no separator", "ok 0 8:1 / / rw - ext4 /dev/sda1 rw\n1 0 8:1 / / rw shared:1 x ext4 y rw\n",
       "mountinfo line 2: no \" - \" separator followed by three fields: "
       "\"1 0 8:1 / / rw shared:1 x ext4 y rw\""},
      {"separator too late", "1 0 8:1 / / rw a b c - ext4 /dev/sda1\n",
       "mountinfo line 1: no \" - \" separator followed by three fields: "
       "\"1 0 8:1 / / rw a b c - ext4 /dev/sda1\""},
      {"bad device", "1 0 8-1 / / rw - ext4 /dev/sda1 rw\n",
       "mountinfo line 1: bad major:minor: \"1 0 8-1 / / rw - ext4 /dev/sda1 rw\""},
      {"device too big", "1 0 4294967296:1 / / rw - ext4 /dev/sda1 rw\n",
       "mountinfo line 1: bad major:minor: \"1 0 4294967296:1 / / rw - ext4 /dev/sda1 rw\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseMountinfo(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(*got.error, c.want);
  }
}

}  // namespace
}  // namespace zr::fsquota
