#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/records.h"
#include "toolbelt/subprocess.h"

namespace zr::quota {

/// How long the quota report tool may run before it is killed.
inline constexpr std::chrono::seconds kRepquotaTimeLimit{60};

/// The daemon's three quota plugins: user and group snapshots from the quota
/// report tool, and truncation of old quota rows. A failure of any of them is
/// logged once, empties both row buffers and calls `disable_quota_plugins`;
/// in debug mode it passes through instead. Not thread-safe: the scheduler's
/// task runs them one at a time.
class QuotaPlugins {
 public:
  /// `repquota_time_limit`: past it the tool is killed and the run fails.
  QuotaPlugins(store::Database& db, std::string repquota_path, uint32_t min_uid,
               std::function<void()> disable_quota_plugins,
               toolbelt::TimeLimit repquota_time_limit = kRepquotaTimeLimit);

  /// Stores one user_quota row per user id at or above the minimum uid.
  void RunUser(std::chrono::system_clock::time_point start);
  /// Stores one group_quota row per group id from 1000 up.
  void RunGroup(std::chrono::system_clock::time_point start);
  /// Deletes quota rows whose time is at or before start - keep_stats.
  void Truncate(std::chrono::system_clock::time_point start, std::chrono::nanoseconds keep_stats);

  const std::vector<store::UserQuota>& UserQuotaList() const { return user_list_; }
  const std::vector<store::GroupQuota>& GroupQuotaList() const { return group_list_; }

 private:
  void InitQuotaList();
  template <class Body>
  void QuotaErrorHandler(Body&& body);

  store::Database& db_;
  std::string repquota_path_;
  uint32_t min_uid_;
  std::function<void()> disable_quota_plugins_;
  toolbelt::TimeLimit repquota_time_limit_;
  std::vector<store::UserQuota> user_list_;
  std::vector<store::GroupQuota> group_list_;
};

/// The plugin names that a quota failure disables, in the order they are appended.
inline const std::vector<std::string>& QuotaPluginNames() {
  static const std::vector<std::string> kNames = {"UserQuotaPlugin", "GroupQuotaPlugin",
                                                  "TruncateQuotaStatsPlugin"};
  return kNames;
}

}  // namespace zr::quota
