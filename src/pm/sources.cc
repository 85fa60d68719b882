#include "pm/sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <tuple>
#include <type_traits>

#include "fsquota/fsquota.h"
#include "nbx/limits_reader.h"
#include "nbx/validate.h"
#include "pm/file_text.h"
#include "toolbelt/flags.h"
#include "toolbelt/log.h"
#include "toolbelt/number.h"
#include "toolbelt/verbose_log.h"

namespace zr::pm {
namespace {

// The type names of the numbers in the structured dump.
template <class T>
std::string_view typeName() {
  if constexpr (std::is_same_v<T, uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    return "int64";
  }
}

// One line per field, "<name>: (<type>) <value>,", a nested record opened
// with its type and closed by " }" (with a comma unless it is the last field).
template <class R>
void dumpFields(std::string& out, const R& record, size_t indent) {
  constexpr size_t kCount = std::tuple_size_v<decltype(nbx::Record<R>::kFields)>;
  size_t index = 0;
  nbx::ForEachField<R>([&](const auto& field) {
    const auto& value = record.*field.member;
    using T = std::remove_cvref_t<decltype(value)>;
    out.append(indent, ' ');
    out += field.name;
    out += ": (";
    if constexpr (nbx::IsRecord<T>) {
      out += "nbx.";
      out += nbx::Record<T>::kName;
      out += ") {\n";
      dumpFields(out, value, indent + 1);
      out.append(indent, ' ');
      out += ++index == kCount ? "}\n" : "},\n";
    } else {
      out += typeName<T>();
      out += ") ";
      out += std::to_string(value);
      out += ",\n";
      ++index;
    }
  });
}

std::string errorText(const nbx::LimitsError& error) {
  using Kind = nbx::LimitsError::Kind;
  if (error.kind == Kind::kDisabled) return "ZR limiting is disabled (code: 1)";
  const std::string errno_part = " (errno: " + std::to_string(error.code) + ")";
  if (error.kind == Kind::kInit) return "init error: " + error.text + errno_part;
  return "get limits error: " + error.text + errno_part;
}

}  // namespace

ZrStatsResult GetZrStats(nbx::LimitsLibrary& library) {
  ZrStatsResult result;
  const bool debug = toolbelt::IsDebug();
  const nbx::DebugSink verbose_line = [](std::string_view line) { toolbelt::VerboseLog(line); };
  const std::optional<nbx::LimitsError> error = nbx::ReadLimits(
      library, {
                   .expect = {},  // an ordered map has no room to reserve
                   .keep =
                       [](const nbx::ZrUserStat& record) {
                         if (record.ZrUid != 0) return true;
                         toolbelt::LogLine("Некорректный ZrUid: " + std::to_string(record.ZrUid));
                         return false;
                       },
                   .take =
                       [&result, debug](const nbx::ZrUserStat& record) {
                         result.stats[std::to_string(record.ZrUid)] = record.ZrusUsage;
                         toolbelt::VerboseLog(record.ZrusUsage.ZrCpu);
                         if (debug) {
                           const std::string dump = DumpUserStat(record);
                           std::fwrite(dump.data(), 1, dump.size(), stdout);
                         }
                       },
                   .debug = debug ? verbose_line : nbx::DebugSink{},
               });
  if (error) {
    result.stats.clear();
    result.error = errorText(*error);
    return result;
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
    const auto x = toolbelt::ParseIntegerText<int64_t>(a.gid);
    const auto y = toolbelt::ParseIntegerText<int64_t>(b.gid);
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

std::string DumpUserStat(const nbx::ZrUserStat& stat) {
  std::string out = "(nbx.";
  out += nbx::Record<nbx::ZrUserStat>::kName;
  out += ") {\n";
  dumpFields(out, stat, 1);
  out += "}\n";
  return out;
}

std::string DumpStatsMap(const ZrStatsMap& stats) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [uid, usage] : stats) {
    if (!first) out += ' ';
    first = false;
    out += uid + ":" + nbx::FormatOperand(usage);
  }
  return out + "]";
}

}  // namespace zr::pm
