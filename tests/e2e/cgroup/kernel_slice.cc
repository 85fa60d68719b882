/*
 * Creates a per-uid user slice in the host's real control groups for end-to-end tests, sets
 * memory, process and CPU limits in it, moves processes into it and removes it again. Make reads
 * the mount table and picks v1 or v2. For v1 it makes one directory per distinct hierarchy mount
 * and records it in slices_, with the mount at the same index in controllers_. For v2 it makes a
 * single directory under the unified user.slice. SetLimits, Join and Processes touch only the
 * directories in slices_. A host-wide file lock covers creation and removal, so tests running side
 * by side agree on the shared list of user.slice parents that tests made.
 */
#include "kernel_slice.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cgroup_layout.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using platform::cgroup::Layout;
using platform::cgroup::Version;

// A missing path and a failing stat both give false, so callers treat an unreadable path as
// absent.
bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Flushes before testing the stream, so a value the kernel rejects on write fails the stream and
// becomes a std::runtime_error instead of passing unnoticed.
void writeControl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + value + " to " + path);
}

// A missing or unreadable file gives an empty string, not an error. In Make that makes an absent
// cgroup.subtree_control fail the controller check.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests side by side may share a user.slice that one of them made: the made
// ones are listed in a file under an exclusive lock, and whoever finds such a
// directory empty when leaving removes it.
constexpr const char* kLockFile = "/tmp/zr-kernel-slice.lock";
// Holds one user.slice path per line and is read and rewritten only while a HostLock is held.
constexpr const char* kMadeFile = "/tmp/zr-kernel-slice.made";

// Holds an exclusive flock on kLockFile for the object's lifetime, and closing the descriptor
// releases it. If the file cannot be opened, construction goes on without a lock rather than
// failing.
class HostLock {
 public:
  HostLock() : fd_(open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  ~HostLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

// Blank lines are skipped, and a missing file gives an empty list.
std::vector<std::string> madeParents() {
  std::vector<std::string> out;
  std::ifstream in(kMadeFile);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Truncates and rewrites the whole file, so the caller must pass the complete list it read under
// the same lock.
void setMadeParents(const std::vector<std::string>& parents) {
  std::ofstream out(kMadeFile, std::ios::trunc);
  for (const auto& p : parents) out << p << "\n";
}

}  // namespace

std::unique_ptr<KernelSlice> KernelSlice::Make(uint32_t uid, std::string& why_not) {
  if (geteuid() != 0) {
    why_not = "needs root to make control groups";
    return nullptr;
  }
  const Layout layout = platform::cgroup::ParseMountinfo(ReadFileText("/proc/self/mountinfo"));
  const std::string name = "user-" + std::to_string(uid) + ".slice";
  // Held until Make returns, so no other test adds or removes user.slice parents between the
  // existence checks and the mkdir calls.
  const HostLock lock;
  std::unique_ptr<KernelSlice> slice(new KernelSlice);
  using platform::cgroup::kMemory;
  using platform::cgroup::kPids;
  // The v1 path is taken only when both memory and pids are v1. A host with one on v1 and the
  // other on v2 falls through both branches to the final error.
  if (layout[kMemory].version == Version::kV1 && layout[kPids].version == Version::kV1) {
    std::vector<std::string> mounts;
    // Keeps each v1 mount path once, since several controllers can share one hierarchy path and
    // that hierarchy must get only one slice directory.
    for (const auto& m : layout) {
      if (m.version != Version::kV1) continue;
      bool seen = false;
      for (const auto& p : mounts) seen = seen || p == m.path;
      if (!seen) mounts.push_back(m.path);
    }
    // Every mount is checked before any directory is made, so an existing slice leaves the host
    // untouched.
    for (const auto& mount : mounts) {
      if (isDir(mount + "/user.slice/" + name)) {
        why_not = mount + "/user.slice/" + name + " already exists on this host";
        return nullptr;
      }
    }
    for (const auto& mount : mounts) {
      const std::string parent = mount + "/user.slice";
      // Only a user.slice made here goes into the made-file, so teardown never removes one the
      // host already had.
      if (!isDir(parent)) {
        if (mkdir(parent.c_str(), 0755) != 0) {
          why_not = "cannot make " + parent + ": " + std::strerror(errno);
          return nullptr;
        }
        std::vector<std::string> made = madeParents();
        made.push_back(parent);
        setMadeParents(made);
      }
      if (mkdir((parent + "/" + name).c_str(), 0755) != 0) {
        why_not = "cannot make " + parent + "/" + name + ": " + std::strerror(errno);
        return nullptr;
      }
      // slices_ and controllers_ grow together, so index i matches in both, and dirOf relies on
      // that.
      slice->slices_.push_back(parent + "/" + name);
      slice->controllers_.push_back(mount);
    }
    return slice;
  }
  if (layout[kMemory].version == Version::kV2 && layout[kPids].version == Version::kV2) {
    const std::string parent = layout[kMemory].path + "/user.slice";
    const std::string delegated = readText(parent + "/cgroup.subtree_control");
    // Plain substring search: a subtree_control of "cpu memory pids" passes, and an empty one
    // fails.
    if (delegated.find("memory") == std::string::npos ||
        delegated.find("pids") == std::string::npos) {
      why_not = "the memory and pids controllers are not enabled for " + parent +
                " (cgroup.subtree_control: '" + delegated + "')";
      return nullptr;
    }
    if (isDir(parent + "/" + name)) {
      why_not = parent + "/" + name + " already exists on this host";
      return nullptr;
    }
    if (mkdir((parent + "/" + name).c_str(), 0755) != 0) {
      why_not = "cannot make " + parent + "/" + name + ": " + std::strerror(errno);
      return nullptr;
    }
    slice->v2_ = true;
    slice->slices_.push_back(parent + "/" + name);
    return slice;
  }
  why_not = "this host mounts no memory and pids controllers (neither v1 nor v2)";
  return nullptr;
}

// In v2 the single directory serves every controller. In v1 it returns the slice whose mount path
// ends with the suffix, so a mount ending in /pids matches "/pids". It returns an empty string
// when no mount matches, and SetLimits then skips the CPU limit.
std::string KernelSlice::dirOf(const std::string& controller) const {
  if (v2_) return slices_.front();
  for (size_t i = 0; i < controllers_.size(); ++i) {
    const std::string& m = controllers_[i];
    if (m.size() >= controller.size() &&
        m.compare(m.size() - controller.size(), controller.size(), controller) == 0) {
      return slices_[i];
    }
  }
  return {};
}

void KernelSlice::SetLimits(int64_t memory_bytes, int nproc, int cpu_percent) const {
  if (v2_) {
    writeControl(slices_.front() + "/memory.max", std::to_string(memory_bytes));
    writeControl(slices_.front() + "/memory.swap.max", "0");
    writeControl(slices_.front() + "/pids.max", std::to_string(nproc));
    // cpu.max is present only where the cpu controller is enabled, so the CPU limit is skipped
    // instead of throwing. cpu_percent 50 writes "50000 100000", half of each 100 ms period.
    if (isDir(slices_.front()) && access((slices_.front() + "/cpu.max").c_str(), F_OK) == 0) {
      writeControl(slices_.front() + "/cpu.max", std::to_string(cpu_percent * 1000) + " 100000");
    }
    return;
  }
  writeControl(dirOf("/memory") + "/memory.limit_in_bytes", std::to_string(memory_bytes));
  writeControl(dirOf("/pids") + "/pids.max", std::to_string(nproc));
  if (!dirOf("/cpu").empty()) {
    // The period is fixed at 100000 µs, so cpu_percent 25 gives a 25000 µs quota, a quarter of one
    // CPU.
    writeControl(dirOf("/cpu") + "/cpu.cfs_period_us", "100000");
    writeControl(dirOf("/cpu") + "/cpu.cfs_quota_us", std::to_string(cpu_percent * 1000));
  }
}

void KernelSlice::Join(pid_t pid) const {
  // In v1 the pid goes into every hierarchy's slice so that all the limits apply to it.
  for (const auto& dir : slices_) writeControl(dir + "/cgroup.procs", std::to_string(pid));
}

std::vector<pid_t> KernelSlice::Processes() const {
  std::vector<pid_t> out;
  // In v1 the same pid appears in each hierarchy's cgroup.procs, so repeats are dropped to list
  // each process once.
  for (const auto& dir : slices_) {
    std::istringstream in(readText(dir + "/cgroup.procs"));
    pid_t pid = 0;
    while (in >> pid) {
      bool seen = false;
      for (const pid_t p : out) seen = seen || p == pid;
      if (!seen) out.push_back(pid);
    }
  }
  return out;
}

KernelSlice::~KernelSlice() {
  // Kill what runs inside until nothing is left (bounded), then remove the
  // directories; a control group with processes cannot be removed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Repeats because killed processes may not have left yet, or may have forked in between. It
  // stops when the slice is empty or after 20 seconds, whichever comes first.
  for (;;) {
    const std::vector<pid_t> pids = Processes();
    if (pids.empty() || std::chrono::steady_clock::now() > until) break;
    for (const pid_t pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Taken only after the kill loop, so other tests are not held up while processes die.
  const HostLock lock;
  // Removes directories in reverse order of creation. rmdir is retried only while it fails with
  // EBUSY, up to 100 tries 50 ms apart, about 5 seconds per directory.
  for (auto it = slices_.rbegin(); it != slices_.rend(); ++it) {
    for (int attempt = 0; attempt < 100 && rmdir(it->c_str()) != 0 && errno == EBUSY; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Another test's slice may still be in a user.slice made by a test: then
  // that test removes it.
  std::vector<std::string> left;
  for (const auto& parent : madeParents()) {
    // rmdir fails on a user.slice that still holds another test's slice, and the path stays listed
    // for that test's teardown. ENOENT means it is already gone, so it is dropped.
    if (rmdir(parent.c_str()) != 0 && errno != ENOENT) left.push_back(parent);
  }
  setMadeParents(left);
}

}  // namespace zr::test
