#include "cgroup_layout.h"

#include <vector>

namespace zr::platform::cgroup {
namespace {

// Fields of a mountinfo line are separated by single blanks; blanks, tabs,
// newlines and backslashes inside a path are written as \ooo.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= line.size()) {
    const size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string unescape(std::string_view s) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool hasOption(std::string_view options, std::string_view name) {
  size_t pos = 0;
  while (pos <= options.size()) {
    const size_t end = std::min(options.find(',', pos), options.size());
    if (options.substr(pos, end - pos) == name) return true;
    pos = end + 1;
  }
  return false;
}

// The v1 controller that stands for each slot.
constexpr std::string_view kV1Controller[kSlotCount] = {"cpu", "cpuacct", "memory", "pids",
                                                        "blkio"};

}  // namespace

Layout ParseMountinfo(std::string_view text) {
  Layout v1;
  std::string v2;
  bool have_v2 = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = std::min(text.find('\n', pos), text.size());
    const std::vector<std::string_view> f = fields(text.substr(pos, nl - pos));
    pos = nl + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    const std::string_view type = f[dash + 1];
    const std::string_view super_options = f[dash + 3];
    if (type == "cgroup2") {
      if (!have_v2) {
        v2 = unescape(f[4]);
        have_v2 = true;
      }
      continue;
    }
    if (type != "cgroup") continue;
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
      if (v1[slot].version == Version::kNone && hasOption(super_options, kV1Controller[slot])) {
        v1[slot] = Mount{unescape(f[4]), Version::kV1};
      }
    }
  }
  Layout out = v1;
  for (size_t slot = 0; slot < kSlotCount; ++slot) {
    if (out[slot].version == Version::kNone && have_v2) out[slot] = Mount{v2, Version::kV2};
  }
  // On v2 cpu.stat of the cpu group carries the usage as well.
  if (out[kCpuAcct].version == Version::kV2 && out[kCpu].version == Version::kV2) {
    out[kCpuAcct] = Mount{};
  }
  return out;
}

}  // namespace zr::platform::cgroup
