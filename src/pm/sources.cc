#include "pm/sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>

#include "fsquota/fsquota.h"
#include "nbx/validate.h"
#include "pm/file_text.h"
#include "toolbelt/flags.h"
#include "toolbelt/log.h"
#include "toolbelt/verbose_log.h"

namespace zr::pm {
namespace {

std::optional<int64_t> parseDecimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::string usageFields(const nbx::LibZRUsage& u) {
  return "{ZrNow:" + std::to_string(u.ZrNow) + " ZrCpu:" + std::to_string(u.ZrCpu) +
         " ZrMem:" + std::to_string(u.ZrMem) + " ZrSwap:" + std::to_string(u.ZrSwap) +
         " ZrNproc:" + std::to_string(u.ZrNproc) + " ZrEnters:" + std::to_string(u.ZrEnters) +
         " ZrIo:" + std::to_string(u.ZrIo) + " ZrIops:" + std::to_string(u.ZrIops) +
         " ZrCpuF:" + std::to_string(u.ZrCpuF) + " ZrMemF:" + std::to_string(u.ZrMemF) +
         " ZrSwapF:" + std::to_string(u.ZrSwapF) + " ZrNprocF:" + std::to_string(u.ZrNprocF) +
         " ZrEntersF:" + std::to_string(u.ZrEntersF) + "}";
}

}  // namespace

ZrStatsResult GetZrStats(nbx::LimitsLibrary& library) {
  ZrStatsResult result;
  const nbx::NbxInitResult init = library.NbxInit();
  if (init.handle == nullptr) {
    if (init.disabled) {
      result.error = "ZR limiting is disabled (code: 1)";
    } else {
      const int err = library.NbxGetErrno();
      result.error =
          "init error: " + library.NbxGetErrnoDescr(err) + " (errno: " + std::to_string(err) + ")";
    }
    return result;
  }
  const nbx::NbxHandleGuard guard(library, init.handle);
  nbx::NbxLimits limits = library.NbxGetLimits(guard.get(), -1);
  if (limits.result != 0) {
    result.error = "get limits error: " + library.NbxGetErrnoDescr(limits.result) +
                   " (errno: " + std::to_string(limits.result) + ")";
    return result;
  }
  const bool debug = toolbelt::IsDebug();
  const nbx::DebugSink sink = [](std::string_view line) { toolbelt::VerboseLog(line); };
  for (const nbx::ZrUserStat& record : limits.stats) {
    std::string uid = std::to_string(record.ZrUid);
    if (record.ZrUid == 0) {
      toolbelt::LogLine("Некорректный ZrUid: " + uid);
      continue;
    }
    nbx::ZrUserStat copy = record;
    nbx::ValidateStat(copy, debug ? sink : nbx::DebugSink{});
    result.stats[std::move(uid)] = copy.ZrusUsage;
    toolbelt::VerboseLog(copy.ZrusUsage.ZrCpu);
    if (debug) {
      const std::string dump = DumpUserStat(copy);
      std::fwrite(dump.data(), 1, dump.size(), stdout);
    }
  }
  if (debug) toolbelt::VerboseLog("stats:", DumpStatsMap(result.stats));
  return result;
}

std::vector<Group> ParseGroups(std::string_view text) {
  std::vector<Group> groups;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const size_t c3 = line.find(':', c2 + 1);
    groups.push_back(
        Group{std::string(line.substr(0, c1)),
              std::string(line.substr(
                  c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1))});
  }
  return groups;
}

void SortGroups(std::vector<Group>& groups) {
  // Numeric gids in ascending order, the rest after them in file order: a
  // strict ordering, unlike "incomparable when either is no number".
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const auto x = parseDecimal(a.gid);
    const auto y = parseDecimal(b.gid);
    if (x && y) return *x < *y;
    return x.has_value() && !y.has_value();
  });
}

GroupsResult GetAllGroups(const std::string& path) {
  GroupsResult result;
  std::string content;
  // The group file may hold lines of any length (a group with thousands of
  // members), so it is read whole rather than line by line.
  if (auto error = ReadFileText(path, content, /*regular_only=*/false)) {
    result.error = std::move(error);
    return result;
  }
  result.groups = ParseGroups(content);
  SortGroups(result.groups);
  return result;
}

FsStatsResult GetFsStats(const toolbelt::Paths& paths, const fsquota::QuotaCall& call) {
  FsStatsResult result;
  GroupsResult groups = GetAllGroups(paths.group_file);
  if (groups.error) {
    result.error = std::move(groups.error);
    return result;
  }
  // The device of "/" is found once per scrape instead of once per group: with
  // thousands of groups the mount-table reads would dominate the scrape. When
  // it cannot be found every group's query would fail the same way.
  const fsquota::Result<std::string> device = fsquota::ResolveDevice("/", paths.mountinfo);
  if (!device.ok()) return result;
  int last_error = 0;
  const fsquota::QuotaCall watched = [&call, &last_error](uint32_t cmd, const char* special,
                                                          uint32_t id, void* addr) {
    last_error = call(cmd, special, id, addr);
    return last_error;
  };
  for (const Group& group : groups.groups) {
    last_error = 0;
    const fsquota::Result<fsquota::Info> info =
        fsquota::GetQuotaOnDevice(device.value, fsquota::kGroupQuota, group.gid, watched);
    if (!info.ok()) {
      // Group quotas off on the device, or no quota support at all: every
      // further group would get the same answer, one system call each.
      if (QuotaOffForDevice(last_error)) break;
      continue;
    }
    const fsquota::Info& q = info.value;
    result.stats[group.gid] = FsQuota{
        .FsUsedBlocks = q.BytesUsed / 1024,
        .FsUsedFiles = q.FilesUsed,
        .FsSoftLimitBlocks = q.Bytes.GetSoft() / 1024,
        .FsHardLimitBlocks = q.Bytes.GetHard() / 1024,
        .FsSoftLimitFiles = q.Files.GetSoft(),
        .FsHardLimitFiles = q.Files.GetHard(),
    };
  }
  return result;
}

bool QuotaOffForDevice(int error) {
  return error == ESRCH || error == ENOSYS || error == ENODEV || error == ENOTBLK;
}

std::string DumpUserStat(const nbx::ZrUserStat& s) {
  const auto& l = s.ZrusLimits;
  const auto& u = s.ZrusUsage;
  std::string out = "(nbx.ZrUserStat) {\n";
  const auto line = [&out](int indent, const char* name, const std::string& type,
                           const std::string& value) {
    out.append(static_cast<size_t>(indent), ' ');
    out += name;
    out += ": (" + type + ") " + value + ",\n";
  };
  line(1, "ZrUid", "uint32", std::to_string(s.ZrUid));
  line(1, "ZrRid", "uint32", std::to_string(s.ZrRid));
  out += " ZrusLimits: (nbx.LibZrSettings) {\n";
  line(2, "ZrCpu", "int32", std::to_string(l.ZrCpu));
  line(2, "ZrCpuW", "int32", std::to_string(l.ZrCpuW));
  line(2, "ZrMemoryPhy", "int64", std::to_string(l.ZrMemoryPhy));
  line(2, "ZrSwap", "int64", std::to_string(l.ZrSwap));
  line(2, "ZrNproc", "int32", std::to_string(l.ZrNproc));
  line(2, "ZrEnters", "int32", std::to_string(l.ZrEnters));
  line(2, "ZrIo", "int64", std::to_string(l.ZrIo));
  line(2, "ZrIops", "int64", std::to_string(l.ZrIops));
  out += " },\n ZrusUsage: (nbx.LibZRUsage) {\n";
  line(2, "ZrNow", "uint64", std::to_string(u.ZrNow));
  line(2, "ZrCpu", "int64", std::to_string(u.ZrCpu));
  line(2, "ZrMem", "int64", std::to_string(u.ZrMem));
  line(2, "ZrSwap", "int64", std::to_string(u.ZrSwap));
  line(2, "ZrNproc", "int64", std::to_string(u.ZrNproc));
  line(2, "ZrEnters", "int64", std::to_string(u.ZrEnters));
  line(2, "ZrIo", "int64", std::to_string(u.ZrIo));
  line(2, "ZrIops", "int64", std::to_string(u.ZrIops));
  line(2, "ZrCpuF", "int64", std::to_string(u.ZrCpuF));
  line(2, "ZrMemF", "int64", std::to_string(u.ZrMemF));
  line(2, "ZrSwapF", "int64", std::to_string(u.ZrSwapF));
  line(2, "ZrNprocF", "int64", std::to_string(u.ZrNprocF));
  line(2, "ZrEntersF", "int64", std::to_string(u.ZrEntersF));
  out += " }\n}\n";
  return out;
}

std::string DumpStatsMap(const ZrStatsMap& stats) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [uid, usage] : stats) {
    if (!first) out += ' ';
    first = false;
    out += uid + ":" + usageFields(usage);
  }
  return out + "]";
}

}  // namespace zr::pm
