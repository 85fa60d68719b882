#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fsquota/quotactl.h"
#include "nbx/limits_library.h"
#include "nbx/records.h"
#include "pm/metrics.h"
#include "toolbelt/error.h"
#include "toolbelt/paths.h"

namespace zr::pm {

/// Every user's validated usage, keyed by the uid's decimal text.
using ZrStatsMap = std::map<std::string, nbx::LibZRUsage>;
/// Every group's quota on the root filesystem, keyed by the gid text as written
/// in the group file.
using FsStatsMap = std::unordered_map<std::string, FsQuota>;

/// One entry of the group file: its name and its gid text (not necessarily a number).
struct Group {
  std::string name;
  std::string gid;

  bool operator==(const Group&) const = default;
};

struct ZrStatsResult {
  ZrStatsMap stats;
  toolbelt::Error error;
};

struct GroupsResult {
  std::vector<Group> groups;
  toolbelt::Error error;
};

struct FsStatsResult {
  FsStatsMap stats;
  toolbelt::Error error;
};

/// Reads every user's usage through one library handle (released on every way
/// out), validated; uid 0 is logged and left out. Errors: "ZR limiting is
/// disabled (code: 1)", "init error: ...", "get limits error: ...".
ZrStatsResult GetZrStats(nbx::LimitsLibrary& library);

/// Returns the groups of a group-file text in file order: lines of at least
/// three ":"-separated fields, name = field 1, gid = field 3. Lines may be of
/// any length. Pure.
std::vector<Group> ParseGroups(std::string_view text);

/// Orders groups by numeric gid; gids that are no decimal integer come last. Pure.
void SortGroups(std::vector<Group>& groups);

/// Reads the group file at `path` into groups sorted by gid, or the read error.
GroupsResult GetAllGroups(const std::string& path);

/// Returns true when a failed quota call's errno says the device has no group
/// quotas to read at all (quotas off, no quota support, no such block device),
/// rather than something about one group. Pure.
bool QuotaOffForDevice(int error);

/// Returns the quota of every group of the group file on the filesystem that
/// holds "/"; a group whose quota cannot be read is left out silently, and when
/// the device has no quotas at all (QuotaOffForDevice) the remaining groups are
/// not asked. Fails only when the group file cannot be read.
FsStatsResult GetFsStats(const toolbelt::Paths& paths, const fsquota::QuotaCall& call);

/// Returns a multi-line dump of one record: its type, then each field with its
/// name and value, nested records indented. Pure.
std::string DumpUserStat(const nbx::ZrUserStat& stat);

/// Returns a one-line dump of a usage map ("map[1001:{ZrNow:1 ZrCpu:5 ...} ...]"). Pure.
std::string DumpStatsMap(const ZrStatsMap& stats);

}  // namespace zr::pm
