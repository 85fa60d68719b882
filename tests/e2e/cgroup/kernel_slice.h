#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zr::test {

/// A user slice (user-UID.slice) made by a test in the host's real control
/// groups: v1 in the cpu, cpuacct, memory, pids and blkio hierarchies, or v2
/// under the unified hierarchy's user.slice. The destructor kills what runs
/// in it, then removes the slice, and user.slice where a test made it and no
/// other test's slice is left in it.
class KernelSlice {
 public:
  /// Makes the slice, or returns null with `why_not` saying why this host
  /// cannot have it (not root, no memory or pids controller, a slice of that
  /// uid already there, v2 without the controllers delegated to user.slice).
  static std::unique_ptr<KernelSlice> Make(uint32_t uid, std::string& why_not);
  KernelSlice(const KernelSlice&) = delete;
  KernelSlice& operator=(const KernelSlice&) = delete;
  ~KernelSlice();

  bool v2() const { return v2_; }
  /// Memory limit in bytes, process limit and CPU limit in percent of one CPU.
  /// Throws std::runtime_error when a file cannot be written.
  void SetLimits(int64_t memory_bytes, int nproc, int cpu_percent) const;
  /// Moves a process (and so its future children) into the slice.
  void Join(pid_t pid) const;
  /// Processes in the slice now.
  std::vector<pid_t> Processes() const;

 private:
  KernelSlice() = default;
  std::string dirOf(const std::string& controller) const;

  bool v2_ = false;
  std::vector<std::string> controllers_;   // v1: hierarchy names; v2: empty
  std::vector<std::string> slices_;        // every directory made, deepest last
  std::vector<std::string> made_parents_;  // user.slice directories made here
};

}  // namespace zr::test
