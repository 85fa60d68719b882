#include "kernel_slice.h"

#include <signal.h>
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

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void writeControl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + value + " to " + path);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::unique_ptr<KernelSlice> KernelSlice::Make(uint32_t uid, std::string& why_not) {
  if (geteuid() != 0) {
    why_not = "needs root to make control groups";
    return nullptr;
  }
  const Layout layout = platform::cgroup::ParseMountinfo(ReadFileText("/proc/self/mountinfo"));
  const std::string name = "user-" + std::to_string(uid) + ".slice";
  std::unique_ptr<KernelSlice> slice(new KernelSlice);
  using platform::cgroup::kMemory;
  using platform::cgroup::kPids;
  if (layout[kMemory].version == Version::kV1 && layout[kPids].version == Version::kV1) {
    std::vector<std::string> mounts;
    for (const auto& m : layout) {
      if (m.version != Version::kV1) continue;
      bool seen = false;
      for (const auto& p : mounts) seen = seen || p == m.path;
      if (!seen) mounts.push_back(m.path);
    }
    for (const auto& mount : mounts) {
      if (isDir(mount + "/user.slice/" + name)) {
        why_not = mount + "/user.slice/" + name + " already exists on this host";
        return nullptr;
      }
    }
    for (const auto& mount : mounts) {
      const std::string parent = mount + "/user.slice";
      if (!isDir(parent)) {
        if (mkdir(parent.c_str(), 0755) != 0) {
          why_not = "cannot make " + parent + ": " + std::strerror(errno);
          return nullptr;
        }
        slice->made_parents_.push_back(parent);
      }
      if (mkdir((parent + "/" + name).c_str(), 0755) != 0) {
        why_not = "cannot make " + parent + "/" + name + ": " + std::strerror(errno);
        return nullptr;
      }
      slice->slices_.push_back(parent + "/" + name);
      slice->controllers_.push_back(mount);
    }
    return slice;
  }
  if (layout[kMemory].version == Version::kV2 && layout[kPids].version == Version::kV2) {
    const std::string parent = layout[kMemory].path + "/user.slice";
    const std::string delegated = readText(parent + "/cgroup.subtree_control");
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
    if (isDir(slices_.front()) && access((slices_.front() + "/cpu.max").c_str(), F_OK) == 0) {
      writeControl(slices_.front() + "/cpu.max", std::to_string(cpu_percent * 1000) + " 100000");
    }
    return;
  }
  writeControl(dirOf("/memory") + "/memory.limit_in_bytes", std::to_string(memory_bytes));
  writeControl(dirOf("/pids") + "/pids.max", std::to_string(nproc));
  if (!dirOf("/cpu").empty()) {
    writeControl(dirOf("/cpu") + "/cpu.cfs_period_us", "100000");
    writeControl(dirOf("/cpu") + "/cpu.cfs_quota_us", std::to_string(cpu_percent * 1000));
  }
}

void KernelSlice::Join(pid_t pid) const {
  for (const auto& dir : slices_) writeControl(dir + "/cgroup.procs", std::to_string(pid));
}

std::vector<pid_t> KernelSlice::Processes() const {
  std::vector<pid_t> out;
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
  for (;;) {
    const std::vector<pid_t> pids = Processes();
    if (pids.empty() || std::chrono::steady_clock::now() > until) break;
    for (const pid_t pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto it = slices_.rbegin(); it != slices_.rend(); ++it) {
    for (int attempt = 0; attempt < 100 && rmdir(it->c_str()) != 0 && errno == EBUSY; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Another test's slice may still be in it: then it stays for that one.
  for (const auto& parent : made_parents_) rmdir(parent.c_str());
}

}  // namespace zr::test
