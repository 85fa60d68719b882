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
/// report tool, and truncation of old quota rows.
///
/// A failure of the tool (it cannot run, fails, is killed at its time limit or
/// prints what cannot be read) is logged once and calls
/// `disable_quota_plugins`. A failure of the database (a lock held past the
/// wait, a full disk) disables nothing: rows that could not be written stay
/// in their list and go with the next run's rows, oldest first, in one
/// transaction; rows 24 hours old or older are dropped with one log line. Each
/// database failure is logged once until that step succeeds again. In debug
/// mode every failure passes through instead. Not thread-safe: the
/// scheduler's task runs them one at a time.
class QuotaPlugins {
 public:
  /// `repquota_time_limit`: past it the tool is killed and the run fails.
  QuotaPlugins(store::Database& db, std::string repquota_path, uint32_t min_uid,
               std::function<void()> disable_quota_plugins,
               toolbelt::TimeLimit repquota_time_limit = kRepquotaTimeLimit);

  /// Stores one user_quota row per user id at or above the minimum uid, with
  /// the rows of earlier runs whose write failed.
  void RunUser(std::chrono::system_clock::time_point start);
  /// Stores one group_quota row per group id from 1000 up, with the rows of
  /// earlier runs whose write failed.
  void RunGroup(std::chrono::system_clock::time_point start);
  /// Deletes quota rows whose time is at or before start - keep_stats.
  void Truncate(std::chrono::system_clock::time_point start, std::chrono::nanoseconds keep_stats);

  /// The rows not written yet, oldest first (empty after a successful run).
  const std::vector<store::UserQuota>& UserQuotaList() const { return user_list_; }
  const std::vector<store::GroupQuota>& GroupQuotaList() const { return group_list_; }

 private:
  void InitQuotaList();
  template <class Body>
  bool QuotaErrorHandler(Body&& body);
  template <class Row>
  void writeKept(std::vector<Row>& list, std::chrono::system_clock::time_point start,
                 const char* record, bool& error_logged);
  template <class Row>
  void writeBeforeDisabling(std::vector<Row>& list, const char* record);

  store::Database& db_;
  std::string repquota_path_;
  uint32_t min_uid_;
  std::function<void()> disable_quota_plugins_;
  toolbelt::TimeLimit repquota_time_limit_;
  std::vector<store::UserQuota> user_list_;
  std::vector<store::GroupQuota> group_list_;
  bool user_write_logged_ = false;
  bool group_write_logged_ = false;
  bool truncate_logged_ = false;
};

/// The plugin names that a quota failure disables, in the order they are appended.
inline const std::vector<std::string>& QuotaPluginNames() {
  static const std::vector<std::string> kNames = {"UserQuotaPlugin", "GroupQuotaPlugin",
                                                  "TruncateQuotaStatsPlugin"};
  return kNames;
}

}  // namespace zr::quota
