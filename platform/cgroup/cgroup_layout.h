#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zr::platform::cgroup {

/// Which control-group interface a controller is read through.
enum class Version { kNone, kV1, kV2 };

/// The controller groups a user record is read from. On v2 the CPU usage comes
/// with the cpu group's cpu.stat, so kCpuAcct is used on v1 only.
enum Slot : size_t { kCpu, kCpuAcct, kMemory, kPids, kIo, kSlotCount };

/// Where one controller group is mounted (a path as the mount table gives it).
struct Mount {
  std::string path;
  Version version = Version::kNone;
  bool operator==(const Mount&) const = default;
};

/// The mount of every slot; a slot without one has Version::kNone.
using Layout = std::array<Mount, kSlotCount>;

/// Returns where each slot is mounted according to a /proc/self/mountinfo
/// text: a v1 hierarchy carrying the controller (cpu, cpuacct, memory, pids,
/// blkio) when there is one, otherwise the first cgroup2 mount. The first mount
/// of a hierarchy wins; lines that do not parse are skipped.
Layout ParseMountinfo(std::string_view text);

}  // namespace zr::platform::cgroup
