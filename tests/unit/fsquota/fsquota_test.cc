/*
 * Tests how a path is traced to the block device that holds it, how the id string is parsed, and
 * how quota queries are made. A temporary directory supplies a real block device node and mount
 * tables in mountinfo format. Queries go through an injected QuotaCall, so FakeQuota records each
 * kernel request and supplies the answer; the last two tests use the machine's own mount table and
 * kernel instead. Errors come back as text in the result, and path and id failures are joined into
 * one message.
 */
#include "fsquota/fsquota.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zr::fsquota {
namespace {

namespace fs = std::filesystem;

// A temp dir holding a block device node, a device-mapper style symlink to it, a regular file
// and mount-table fixtures. Mount sources must start with "/dev/"; "/dev/.." leads back to / so
// a source can name a file in the temp dir and still qualify.
class FsQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fsquota_test.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl then holds the name of the new directory.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/mapper");
    node_ = dir_ + "/dm-0";
    // Making a block device node needs root; GTEST_SKIP in SetUp skips the test body, and TearDown
    // still removes the directory.
    if (::mknod(node_.c_str(), S_IFBLK | 0600, makedev(7, 200)) != 0) {
      GTEST_SKIP() << "mknod needs root: " << std::strerror(errno);
    }
    // The relative target resolves from the mapper directory to the dm-0 node, in the way a
    // device-mapper name does.
    fs::create_symlink("../dm-0", dir_ + "/mapper/vg-root");
    file_ = dir_ + "/data";
    std::ofstream(file_) << "x";
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // "major:minor" of the filesystem that holds the temp dir, the form the mountinfo device field
    // is matched against.
    devnum_ = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes a mount table whose lines are "<device> <source>" pairs and returns its path.
  std::string Table(const std::vector<std::pair<std::string, std::string>>& mounts) {
    // The counter gives each table within one test its own file.
    const std::string path = dir_ + "/mountinfo" + std::to_string(tables_++);
    std::ofstream out(path);
    int id = 20;
    for (const auto& [device, source] : mounts) {
      // Each line follows the mountinfo layout: mount id, parent id, device, root, mount point,
      // options, one optional field, the "-" separator, filesystem type, source and super options;
      // ids count up from 20.
      out << id << " 1 " << device << " / /m" << id << " rw shared:3 - ext4 " << source << " rw\n";
      ++id;
    }
    return path;
  }
  // "/dev/.." starts with "/dev/" yet resolves back to the root, so the source passes the prefix
  // test while still naming a file in the temp dir.
  std::string Via(const std::string& path) { return "/dev/.." + path; }

  std::string dir_, node_, file_, devnum_;
  int tables_ = 0;
};

TEST_F(FsQuotaTest, PathToDevice) {
  struct Case {
    const char* name;
    std::string path;
    std::string table;
    std::string want;  // device path, or the error text after "ERR "
  };
  // A table path that does not exist; cases given it show that their result comes without the
  // table being read.
  const std::string missing_table = dir_ + "/no-such-mountinfo";
  // A matching device with a non-/dev source is passed over, but the first /dev source with the
  // matching device decides, even when its realpath fails; a source that resolves to a plain file
  // is rejected.
  const Case cases[] = {
      {"block device used as is, table not read", node_, missing_table, node_},
      {"symlink to a block device", dir_ + "/mapper/vg-root", missing_table, node_},
      {"device-mapper source resolves to its node", file_,
       Table({{"0:1", "/dev/other"}, {devnum_, Via(dir_ + "/mapper/vg-root")}}), node_},
      {"matching non-/dev source passed over, first /dev source wins", file_,
       Table({{devnum_, "overlay"}, {devnum_, Via(node_)}, {devnum_, "/dev/nonexistent-zr"}}),
       node_},
      {"first qualifying source decides, failure included", file_,
       Table({{devnum_, "/dev/nonexistent-zr"}, {devnum_, Via(node_)}}),
       "ERR realpath /dev/nonexistent-zr: No such file or directory"},
      {"only a non-/dev source", file_, Table({{devnum_, "rootfs"}, {"0:1", Via(node_)}}),
       "ERR unable to find mount point for path"},
      {"character device", "/dev/null", missing_table, "ERR target must not be a character device"},
      {"unresolvable path", dir_ + "/nope/x", missing_table,
       "ERR realpath " + dir_ + "/nope/x: No such file or directory"},
      {"unreadable mount table", file_, missing_table,
       "ERR open " + missing_table + ": No such file or directory"},
      {"source looping back to a plain file", file_, Table({{devnum_, Via(file_)}}),
       "ERR mount source " + Via(file_) + " does not lead to a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pathToDevice(c.path, c.table);
    // Successes and failures compare in one column: the device path, or "ERR " followed by the
    // error text.
    EXPECT_EQ(got.ok() ? got.value : "ERR " + *got.error, c.want);
  }
}

TEST_F(FsQuotaTest, PrepareArgumentsGathersBothFailures) {
  struct Case {
    const char* name;
    std::string path, id;
    std::string want_device;
    uint32_t want_id;
    std::string want_error;  // empty: no error
  };
  // One table that maps the temp dir's device to the node, shared by every case.
  const std::string table = Table({{devnum_, Via(node_)}});
  const std::string bad = dir_ + "/nope";
  const std::string bad_path = "path: realpath " + bad + ": No such file or directory";
  // The id is a plain decimal uint32: leading zeros pass, while signs, a hex prefix and the empty
  // string are syntax errors and 4294967296 is out of range. A failed path leaves the device
  // empty, yet the id is still parsed; a failed id reads back as 0, and both failures are joined
  // with "; ", each behind its "path: " or "id: " prefix.
  const Case cases[] = {
      {"both fine", file_, "1000", node_, 1000, ""},
      {"largest id", file_, "4294967295", node_, 4294967295u, ""},
      {"leading zeros", file_, "007", node_, 7, ""},
      {"id too big", file_, "4294967296", node_, 0,
       "id: parsing \"4294967296\": value out of range"},
      {"negative", file_, "-1", node_, 0, "id: parsing \"-1\": invalid syntax"},
      {"plus sign", file_, "+1", node_, 0, "id: parsing \"+1\": invalid syntax"},
      {"hex prefix", file_, "0x10", node_, 0, "id: parsing \"0x10\": invalid syntax"},
      {"empty", file_, "", node_, 0, "id: parsing \"\": invalid syntax"},
      {"bad path", bad, "5", "", 5, bad_path},
      {"both bad", bad, "abc", "", 0, bad_path + "; id: parsing \"abc\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Arguments got = prepareArguments(c.path, c.id, table);
    EXPECT_EQ(got.device, c.want_device);
    EXPECT_EQ(got.id, c.want_id);
    EXPECT_EQ(got.error.value_or(""), c.want_error);
  }
}

// Records every call and answers with a fixed record or errno.
struct FakeQuota {
  // The errno to return; zero makes the call succeed and fill the caller's record.
  int err = 0;
  dqblk answer;
  int calls = 0;
  uint32_t cmd = 0, id = 0;
  std::string special;
  bool request_was_zero = false;

  // Each call overwrites cmd, special and id, so after several calls they hold the last call's
  // arguments, while calls counts every call.
  QuotaCall Call() {
    return [this](uint32_t c, const char* s, uint32_t i, void* addr) {
      ++calls;
      cmd = c;
      special = s;
      id = i;
      auto* record = static_cast<dqblk*>(addr);
      const dqblk zero{};
      // Checks that the record handed in is all zero bytes, before the answer overwrites it.
      request_was_zero = std::memcmp(record, &zero, sizeof zero) == 0;
      if (err == 0) *record = answer;
      return err;
    };
  }
};

TEST_F(FsQuotaTest, GetQuotaAsksTheKernelForTheGroup) {
  FakeQuota fake;
  fake.answer.dqbBHardlimit = 1000;
  fake.answer.dqbBSoftlimit = 900;
  fake.answer.dqbCurSpace = 5000;
  fake.answer.dqbIHardlimit = 50;
  fake.answer.dqbISoftlimit = 40;
  fake.answer.dqbCurInodes = 3;
  // The file path resolves through the table to node_, and "1001" parses to id 1001; the exact
  // command word passed to the kernel is checked too.
  const auto got = GetGroupInfo(file_, "1001", fake.Call(), Table({{devnum_, Via(node_)}}));
  ASSERT_TRUE(got.ok()) << *got.error;
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(fake.cmd, 0x80000701u);
  EXPECT_EQ(fake.special, node_);
  EXPECT_EQ(fake.id, 1001u);
  EXPECT_TRUE(fake.request_was_zero);
  // Block limits come back multiplied by 1024 (1000 gives 1'024'000, 900 gives 921'600), while
  // current space passes through as bytes and the inode figures are unchanged.
  EXPECT_EQ(got.value.Bytes.GetHard(), 1024000u);
  EXPECT_EQ(got.value.Bytes.GetSoft(), 921600u);
  EXPECT_EQ(got.value.Files.GetHard(), 50u);
  EXPECT_EQ(got.value.Files.GetSoft(), 40u);
  EXPECT_EQ(got.value.BytesUsed, 5000u);
  EXPECT_EQ(got.value.FilesUsed, 3u);
}

TEST_F(FsQuotaTest, ZeroAnswerGivesPresentZeroLimits) {
  FakeQuota fake;
  // node_ is a block device, so the table path is never read.
  const auto got = getQuota(kGroupQuota, node_, "0", fake.Call(), dir_ + "/unused");
  ASSERT_TRUE(got.ok()) << *got.error;
  // Zero limits come back present and holding 0, not empty.
  for (const Limit* limit : {&got.value.Bytes, &got.value.Files}) {
    EXPECT_EQ(limit->Soft(), std::optional<uint64_t>(0));
    EXPECT_EQ(limit->Hard(), std::optional<uint64_t>(0));
  }
}

TEST_F(FsQuotaTest, FailuresAndWhetherTheKernelIsAsked) {
  struct Case {
    const char* name;
    std::function<Result<Info>(const QuotaCall&)> run;
    int err;
    std::string want_error;
    int want_calls;
  };
  const std::string bad = dir_ + "/nope";
  // Parsing and device checks happen before the kernel call, so bad input means no call, while a
  // refusal reads "quotactl: " plus the system text for the errno returned. The length constructor
  // keeps the zero byte in the 8-character device name, which is rejected with "Invalid argument".
  // GetQuotaOnDevice takes a device already resolved, so its errors have no "path: " part.
  const Case cases[] = {
      {"bad path and id: one error, no call",
       [&](const QuotaCall& q) { return getQuota(kGroupQuota, bad, "abc", q, dir_ + "/x"); }, 0,
       "path: realpath " + bad + ": No such file or directory; id: parsing \"abc\": invalid syntax",
       0},
      {"kernel refuses",
       [&](const QuotaCall& q) { return GetGroupInfo(node_, "1", q, dir_ + "/x"); }, ESRCH,
       "quotactl: No such process", 1},
      {"zero byte in device, no call",
       [&](const QuotaCall& q) { return internalGetQuota(1, std::string("/dev/a\0b", 8), 1, q); },
       0, "Invalid argument", 0},
      {"device resolved once, bad id",
       [&](const QuotaCall& q) { return GetQuotaOnDevice(node_, kGroupQuota, "x1", q); }, 0,
       "id: parsing \"x1\": invalid syntax", 0},
      {"device resolved once, kernel refuses",
       [&](const QuotaCall& q) { return GetQuotaOnDevice(node_, kGroupQuota, "7", q); }, EPERM,
       "quotactl: Operation not permitted", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuota fake;
    fake.err = c.err;
    const auto got = c.run(fake.Call());
    EXPECT_EQ(got.error.value_or("ok"), c.want_error);
    EXPECT_EQ(fake.calls, c.want_calls);
  }
}

TEST_F(FsQuotaTest, ResolveDeviceOnceThenQueryMany) {
  // The device is resolved once through the table; the queries that follow take only the device
  // string and no table.
  const auto device = ResolveDevice(file_, Table({{devnum_, Via(node_)}}));
  ASSERT_TRUE(device.ok()) << *device.error;
  EXPECT_EQ(device.value, node_);
  FakeQuota fake;
  for (const char* gid : {"10", "1001"}) {
    EXPECT_TRUE(GetQuotaOnDevice(device.value, kGroupQuota, gid, fake.Call()).ok());
  }
  EXPECT_EQ(fake.calls, 2);
  // The fake keeps only the last call's id.
  EXPECT_EQ(fake.id, 1001u);

  // With no table argument this path fails at realpath, and the error carries the "path: " prefix.
  const auto missing = ResolveDevice(dir_ + "/nope");
  EXPECT_EQ(missing.error.value_or(""),
            "path: realpath " + dir_ + "/nope: No such file or directory");
}

// The machine's own mount table and kernel.
TEST(FsQuotaRealTest, RootResolvesToItsBlockDevice) {
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  const auto got = pathToDevice("/");
  // When / is not mounted from a /dev/ source the lookup finds nothing, so the test is skipped.
  if (!got.ok() && *got.error == "unable to find mount point for path") {
    GTEST_SKIP() << "/ is not mounted from a /dev/ source here";
  }
  ASSERT_TRUE(got.ok()) << *got.error;
  struct stat device {};
  ASSERT_EQ(::stat(got.value.c_str(), &device), 0);
  EXPECT_TRUE(S_ISBLK(device.st_mode)) << got.value;
  // The resolved node's device number must equal the device of the root filesystem.
  EXPECT_EQ(device.st_rdev, root.st_dev) << got.value;
}

TEST(FsQuotaRealTest, KernelRefusalCarriesTheSystemText) {
  const auto device = pathToDevice("/");
  if (!device.ok()) GTEST_SKIP() << *device.error;
  dqblk record;
  errno = 0;
  // The query is made directly, with the same command word the fake test expects, to learn what
  // the kernel answers for group 0 on this device.
  const long direct = ::syscall(SYS_quotactl, 0x80000701u, device.value.c_str(), 0u, &record);
  if (direct == 0) GTEST_SKIP() << "group quotas are on here";
  // errno is saved at once, before later calls can change it.
  const int kernel_errno = errno;
  const auto got = GetGroupInfo("/", "0");
  ASSERT_FALSE(got.ok());
  // GetGroupInfo with its default call and table should report the system text for that same
  // errno.
  EXPECT_EQ(*got.error, std::string("quotactl: ") + std::strerror(kernel_errno));
}

}  // namespace
}  // namespace zr::fsquota
