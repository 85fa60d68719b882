#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "cgroup_layout.h"
#include "nbx/libnbx_abi.h"

namespace zr::platform::cgroup {

/// Environment entry naming the directory that stands for "/" (tests point it
/// at a fixture tree); unset means the host's own mount table and hierarchies.
inline constexpr const char* kRootEnv = "NBX_CGROUP_ROOT";

/// Why CgroupTree::Open gave no tree.
struct OpenFailure {
  int err = 0;            // errno of the failed call (ENOENT when disabled)
  bool disabled = false;  // no controller hierarchy has a user.slice
};

/// The user.slice directory of each controller hierarchy of the host, opened
/// once per reading. Holds only descriptors; Read may run on several trees
/// at once (one per thread).
class CgroupTree {
 public:
  /// Reads `root`/proc/self/mountinfo and opens the user.slice of every
  /// hierarchy it names below `root` ("/" for the host). Fills `failure` and
  /// returns nullopt when the mount table cannot be read or no hierarchy has a
  /// user.slice.
  static std::optional<CgroupTree> Open(const std::string& root, OpenFailure& failure);

  CgroupTree(CgroupTree&& other) noexcept;
  CgroupTree& operator=(CgroupTree&& other) = delete;
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;
  ~CgroupTree();

  /// Returns one record per user slice (uid order; `only_uid` >= 0 keeps that
  /// uid alone): limits, cumulative counters and the monotonic clock in
  /// microseconds. A slice with a malformed or unreadable file is left out;
  /// a missing file leaves its fields 0. Throws std::bad_alloc.
  std::vector<zr_user_stat> Read(int64_t only_uid = -1) const;

  const Layout& layout() const { return layout_; }

 private:
  CgroupTree() = default;

  Layout layout_;
  std::vector<int> dirs_;                   // user.slice of each distinct hierarchy
  std::array<int, kSlotCount> slot_dir_{};  // index into dirs_, -1 for none
};

}  // namespace zr::platform::cgroup
