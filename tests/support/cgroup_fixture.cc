/*
 * Builds fake control-group trees for tests. It produces a mount table for the v1 or v2 layout,
 * one user slice's control files filled with fixed non-zero values, and a writer that puts both
 * below a root directory. FullSliceFiles keys its map by paths from SliceDir. A test may change
 * entries, or set them to nullopt to omit a file, before passing the map to WriteCgroupTree. That
 * writer writes the mount table, creates each hierarchy's user.slice, and then writes the files.
 */
#include "support/cgroup_fixture.h"

#include "support/temp_dir.h"

namespace zr::test {
namespace {

// The v1 hierarchies whose user.slice is created. The mount table also lists cpuset, systemd and
// unified, which get no directory.
constexpr std::string_view kV1Controllers[] = {"cpu", "cpuacct", "memory", "pids", "blkio"};

}  // namespace

// v2 has the root filesystem and a single cgroup2 mount at /sys/fs/cgroup. v1 has a tmpfs there
// with one cgroup mount per controller, each naming its controller in the super options, plus a
// named systemd hierarchy and an empty cgroup2 at unified.
std::string CgroupMountinfo(CgroupLayout layout) {
  if (layout == CgroupLayout::kV2) {
    return "22 1 0:21 / / rw,relatime - ext4 /dev/vda rw\n"
           "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 "
           "cgroup2 rw,nsdelegate,memory_recursiveprot\n";
  }
  return "22 1 0:21 / / rw,relatime - ext4 /dev/vda rw\n"
         "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
         "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
         "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
         "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
         "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
         "38 31 0:35 / /sys/fs/cgroup/blkio rw,relatime - cgroup cgroup rw,blkio\n"
         "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
         "40 31 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
         "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
}

// No leading slash, to match the CgroupFiles keys. For example, v2 with "user-1001.slice" gives
// sys/fs/cgroup/user.slice/user-1001.slice, and v1 memory gives
// sys/fs/cgroup/memory/user.slice/user-1001.slice.
std::string SliceDir(CgroupLayout layout, std::string_view controller, std::string_view slice) {
  if (layout == CgroupLayout::kV2) return "sys/fs/cgroup/user.slice/" + std::string(slice);
  return "sys/fs/cgroup/" + std::string(controller) + "/user.slice/" + std::string(slice);
}

CgroupFiles FullSliceFiles(CgroupLayout layout, std::string_view slice) {
  CgroupFiles f;
  // Writing the same path twice keeps the last text.
  const auto put = [&](std::string_view controller, std::string_view file, std::string text) {
    f[SliceDir(layout, controller, slice) + "/" + std::string(file)] = std::move(text);
  };
  if (layout == CgroupLayout::kV2) {
    // v2 passes an empty controller, since SliceDir ignores it for this layout.
    put("", "cpu.max", "50000 100000\n");
    put("", "cpu.stat",
        "usage_usec 123456\nuser_usec 100000\nsystem_usec 23456\nnr_periods 10\n"
        "nr_throttled 3\nthrottled_usec 999\nnr_bursts 0\nburst_usec 0\n");
    put("", "memory.max", "536870912\n");
    put("", "memory.swap.max", "268435456\n");
    put("", "memory.current", "1048576\n");
    put("", "memory.swap.current", "4096\n");
    put("", "memory.events", "low 0\nhigh 0\nmax 7\noom 1\noom_kill 1\noom_group_kill 0\n");
    put("", "memory.swap.events", "high 0\nmax 2\nfail 1\n");
    put("", "pids.max", "64\n");
    put("", "pids.current", "5\n");
    put("", "pids.events", "max 4\n");
    put("", "io.max", "8:0 rbps=1048576 wbps=2097152 riops=max wiops=100\n");
    // Totals over both devices: 1000+2000+1+2 = 3003 bytes and 10+20+3+4 = 37 operations.
    put("", "io.stat",
        "8:0 rbytes=1000 wbytes=2000 rios=10 wios=20 dbytes=0 dios=0\n"
        "8:16 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6\n");
    return f;
  }
  // A quota of 150000 over a period of 100000 gives 150% CPU.
  put("cpu", "cpu.cfs_quota_us", "150000\n");
  put("cpu", "cpu.cfs_period_us", "100000\n");
  put("cpu", "cpu.stat", "nr_periods 20\nnr_throttled 6\nthrottled_time 1000\n");
  put("cpuacct", "cpuacct.usage", "2500000000\n");
  put("memory", "memory.limit_in_bytes", "268435456\n");
  put("memory", "memory.memsw.limit_in_bytes", "402653184\n");
  put("memory", "memory.usage_in_bytes", "1048576\n");
  // memsw counts memory plus swap, so swap use is 1572864 - 1048576 = 524288 bytes (512 KiB).
  put("memory", "memory.memsw.usage_in_bytes", "1572864\n");
  put("memory", "memory.failcnt", "11\n");
  put("memory", "memory.memsw.failcnt", "5\n");
  put("pids", "pids.max", "32\n");
  put("pids", "pids.current", "3\n");
  put("pids", "pids.events", "max 9\n");
  put("blkio", "blkio.throttle.read_bps_device", "8:0 1048576\n");
  put("blkio", "blkio.throttle.write_bps_device", "8:0 524288\n8:16 2097152\n");
  // Present but empty, which differs from nullopt, where the file does not exist at all.
  put("blkio", "blkio.throttle.read_iops_device", "");
  put("blkio", "blkio.throttle.write_iops_device", "8:0 50\n");
  // Read 4096 plus Write 8192 gives the Total of 12288.
  put("blkio", "blkio.throttle.io_service_bytes_recursive",
      "8:0 Read 4096\n8:0 Write 8192\n8:0 Sync 0\n8:0 Async 12288\n8:0 Discard 0\n"
      "8:0 Total 12288\nTotal 12288\n");
  put("blkio", "blkio.throttle.io_serviced_recursive",
      "8:0 Read 2\n8:0 Write 3\n8:0 Sync 0\n8:0 Async 5\n8:0 Discard 0\n8:0 Total 5\nTotal 5\n");
  return f;
}

void WriteCgroupTree(const std::string& root, CgroupLayout layout, const CgroupFiles& files) {
  WriteFileText(root + "/proc/self/mountinfo", CgroupMountinfo(layout));
  if (layout == CgroupLayout::kV2) {
    MakeDirAll(root + "/sys/fs/cgroup/user.slice");
  } else {
    // The directories are created even when no file is written into them.
    for (const std::string_view c : kV1Controllers) {
      MakeDirAll(root + "/sys/fs/cgroup/" + std::string(c) + "/user.slice");
    }
  }
  for (const auto& [path, text] : files) {
    // nullopt entries are skipped, so those files do not exist in the tree.
    if (text) WriteFileText(root + "/" + path, *text);
  }
}

}  // namespace zr::test
