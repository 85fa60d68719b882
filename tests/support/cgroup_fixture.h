#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zr::test {

/// Control-group layouts of a fixture host.
enum class CgroupLayout {
  kV1,  // this machine's: v1 cpu, cpuacct, memory, pids, blkio hierarchies
        // under /sys/fs/cgroup/<name>, an empty cgroup2 at /sys/fs/cgroup/unified
  kV2,  // the unified hierarchy alone at /sys/fs/cgroup
};

/// Files below a fixture root: path (relative, no leading '/') -> content;
/// nullopt leaves the file out.
using CgroupFiles = std::map<std::string, std::optional<std::string>>;

/// A /proc/self/mountinfo text for `layout`.
std::string CgroupMountinfo(CgroupLayout layout);

/// Every control file the library reads for one user slice named `slice`
/// ("user-1001.slice"), with non-zero values in every field:
///   v2: cpu 50%, memory 512 MiB, swap 256 MiB, 64 processes, io 1 MiB/s and
///       100 iops; usage 123456 us CPU, 1 MiB memory, 4 KiB swap, 5 processes,
///       3003 bytes and 37 operations of io; faults cpu 3, mem 7, swap 2, nproc 4.
///   v1: cpu 150%, memory 256 MiB, memsw 384 MiB, 32 processes, io 512 KiB/s
///       and 50 iops; usage 2.5 s CPU, 1 MiB memory, 512 KiB swap, 3
///       processes, 12288 bytes and 5 operations of io; faults cpu 6, mem 11,
///       swap 5, nproc 9.
CgroupFiles FullSliceFiles(CgroupLayout layout, std::string_view slice);

/// Writes the mount table (proc/self/mountinfo) and `files` below `root`,
/// creating the user.slice of every hierarchy of the layout.
void WriteCgroupTree(const std::string& root, CgroupLayout layout, const CgroupFiles& files);

/// Path of a slice directory of `controller` ("memory", "cpu", ...; ignored
/// for v2) relative to the root.
std::string SliceDir(CgroupLayout layout, std::string_view controller, std::string_view slice);

}  // namespace zr::test
