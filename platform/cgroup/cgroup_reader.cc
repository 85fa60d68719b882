/*
 * Reads per-user control-group statistics. Open parses the mount table below a root, opens the
 * user.slice directory of each distinct hierarchy once, and maps every slot to one of those
 * descriptors. Read lists the user-<uid>.slice entries of all hierarchies and opens each slice.
 * For each slot mapped to that hierarchy, it reads the slot's files in SlotFiles order through
 * readText and passes them to ApplySlot, which fills one zr_user_stat per uid. The tree owns its
 * directory descriptors and closes them when destroyed; a moved-from tree owns none.
 */
#include "cgroup_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cgroup_record.h"

namespace zr::platform::cgroup {
namespace {

constexpr size_t kBufferSize = 4096;

// Reads a whole file into `buf`, or into `big` when it does not fit. Returns
// 0, or the errno of the failure (ENOENT: the file does not exist).
int readText(int dir, const char* name, char* buf, std::string& big, FileText& text) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n;
  do {
    n = read(fd, buf, kBufferSize);
  } while (n < 0 && errno == EINTR);
  // A control file (a kernfs seq file) fills the buffer up to its end in one
  // read, like a regular file: a shorter read is the whole text.
  if (n >= 0 && static_cast<size_t>(n) == kBufferSize) {
    // The first full read is kept in `big`, which then grows one buffer at a time until read
    // returns 0 or fails. `text` points into `big` only after a clean end, so a failure partway
    // leaves `text` unset and returns the errno.
    big.assign(buf, kBufferSize);
    for (;;) {
      const size_t have = big.size();
      big.resize(have + kBufferSize);
      n = read(fd, big.data() + have, kBufferSize);
      if (n < 0 && errno == EINTR) {
        big.resize(have);
        continue;
      }
      big.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n <= 0) break;
    }
    if (n == 0) text = std::string_view(big);
  } else if (n >= 0) {
    text = std::string_view(buf, static_cast<size_t>(n));
  }
  const int err = n < 0 ? errno : 0;
  close(fd);
  return err;
}

bool readFileWhole(const std::string& path, std::string& out, int& err) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string below(const std::string& root, const std::string& path) {
  // A root of "" or "/" means the host, so the path is used unchanged. Otherwise one trailing
  // slash is dropped, so "/fx/" and "/proc/self/mountinfo" join as "/fx/proc/self/mountinfo".
  if (root.empty() || root == "/") return path;
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void listSlices(int dir, std::vector<uint32_t>& uids) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* e = readdir(d)) {
    // DT_UNKNOWN entries are kept because some filesystems report no type; ParseSliceName then
    // filters by name alone.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (const auto uid = ParseSliceName(e->d_name)) uids.push_back(*uid);
  }
  closedir(d);
}

}  // namespace

std::optional<CgroupTree> CgroupTree::Open(const std::string& root, OpenFailure& failure) {
  std::string mountinfo;
  if (!readFileWhole(below(root, "/proc/self/mountinfo"), mountinfo, failure.err)) {
    return std::nullopt;
  }
  CgroupTree tree;
  tree.layout_ = ParseMountinfo(mountinfo);
  tree.slot_dir_.fill(-1);
  std::vector<std::string> opened;  // mount path of each entry of dirs_
  for (size_t slot = 0; slot < kSlotCount; ++slot) {
    const Mount& m = tree.layout_[slot];
    if (m.version == Version::kNone) continue;
    // Slots whose mounts share a path, such as every slot of one cgroup2 mount, reuse the
    // descriptor already opened for that path, so each hierarchy is opened only once.
    const auto same = std::find(opened.begin(), opened.end(), m.path);
    if (same != opened.end()) {
      tree.slot_dir_[slot] = static_cast<int>(same - opened.begin());
      continue;
    }
    const std::string dir = below(root, m.path) + "/user.slice";
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // this hierarchy has no per-user groups
    tree.dirs_.push_back(fd);
    opened.push_back(m.path);
    tree.slot_dir_[slot] = static_cast<int>(tree.dirs_.size() - 1);
  }
  if (tree.dirs_.empty()) {
    failure = {ENOENT, true};
    return std::nullopt;
  }
  return tree;
}

CgroupTree::CgroupTree(CgroupTree&& other) noexcept
    : layout_(std::move(other.layout_)), dirs_(std::move(other.dirs_)), slot_dir_(other.slot_dir_) {
  // Emptying the source's list keeps its destructor from closing descriptors this tree now owns.
  other.dirs_.clear();
}

CgroupTree::~CgroupTree() {
  for (const int fd : dirs_) close(fd);
}

std::vector<zr_user_stat> CgroupTree::Read(int64_t only_uid) const {
  std::vector<uint32_t> uids;
  // A given uid is used without listing; if no hierarchy has its slice, `found` stays false and no
  // record is returned.
  if (only_uid >= 0) {
    uids.push_back(static_cast<uint32_t>(only_uid));
  } else {
    for (const int dir : dirs_) listSlices(dir, uids);
    // The same user appears in several hierarchies, so the uids are sorted and deduplicated; this
    // also produces the uid order.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  }

  std::vector<zr_user_stat> out;
  out.reserve(uids.size());
  // Buffers are indexed by a file's position within its slot and reused for every slot and uid.
  // Each text is reset before its read, so a missing file cannot keep an earlier slot's text.
  char buffers[kMaxSlotFiles][kBufferSize];
  std::string big[kMaxSlotFiles];
  FileText texts[kMaxSlotFiles];
  char name[32];
  for (const uint32_t uid : uids) {
    std::snprintf(name, sizeof name, "user-%u.slice", uid);
    zr_user_stat record{};
    record.zrus_id = uid;
    record.zrus_usage.zru_now = monotonicMicros();
    bool found = false;
    bool ok = true;
    for (size_t d = 0; d < dirs_.size() && ok; ++d) {
      // O_PATH: the slice is only a base for the files' openat.
      const int slice = openat(dirs_[d], name, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (slice < 0) {
        // A slice missing from one hierarchy is normal; any other open error drops this uid.
        ok = errno == ENOENT;
        continue;
      }
      found = true;
      for (size_t s = 0; s < kSlotCount && ok; ++s) {
        if (slot_dir_[s] != static_cast<int>(d)) continue;
        const Version version = layout_[s].version;
        const auto files = SlotFiles(static_cast<Slot>(s), version);
        for (size_t f = 0; f < files.size() && ok; ++f) {
          texts[f].reset();
          const int err = readText(slice, files[f], buffers[f], big[f], texts[f]);
          // A missing file counts as success with its text left unset, so the setters keep its
          // fields at 0.
          ok = err == 0 || err == ENOENT;
        }
        ok = ok && ApplySlot(static_cast<Slot>(s), version,
                             std::span<const FileText>(texts, files.size()), record);
      }
      close(slice);
    }
    if (found && ok) out.push_back(record);
  }
  return out;
}

}  // namespace zr::platform::cgroup
