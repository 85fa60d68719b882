#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quota/repquota_csv.h"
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
/// prints what cannot be read) ends the run with an exception; its handler,
/// QuotaErrorHandler, logs it and calls `disable_quota_plugins`. A failure of
/// the database (a lock held past the wait, a full disk) disables nothing:
/// rows that could not be written stay in their list and go with the next
/// run's rows, oldest first, in one transaction; rows 24 hours old or older
/// are dropped with one log line. Each database failure is logged once until
/// that step succeeds again. In debug mode every failure passes through
/// instead. Not thread-safe: the scheduler's task runs them one at a time.
class QuotaPlugins {
 public:
  /// `repquota_time_limit`: past it the tool is killed and the run fails.
  QuotaPlugins(store::Database& db, std::string repquota_path, uint32_t min_uid,
               std::function<void()> disable_quota_plugins,
               toolbelt::TimeLimit repquota_time_limit = kRepquotaTimeLimit);

  /// Stores one user_quota row per user id at or above the minimum uid, with
  /// the rows of earlier runs whose write failed. Throws std::runtime_error
  /// when the tool fails; in debug mode also when the write fails.
  void RunUser(std::chrono::system_clock::time_point start);
  /// Stores one group_quota row per group id from 1000 up, with the rows of
  /// earlier runs whose write failed. Throws like RunUser.
  void RunGroup(std::chrono::system_clock::time_point start);
  /// Deletes quota rows whose time is at or before start - keep_stats.
  /// Throws std::runtime_error when a delete fails (the group rows are not
  /// touched when the user delete failed).
  void Truncate(std::chrono::system_clock::time_point start, std::chrono::nanoseconds keep_stats);

  /// The failure handler of RunUser and RunGroup: logs `message`, gives rows
  /// kept from failed writes one last write, empties both lists and disables
  /// the quota plugins.
  void QuotaErrorHandler(std::string_view message);
  /// The failure handler of Truncate: logs `message` once until a truncation
  /// succeeds; the next run tries again and nothing is disabled.
  void TruncateErrorHandler(std::string_view message);

  /// The rows not written yet, oldest first (empty after a successful run).
  const std::vector<store::UserQuota>& UserQuotaList() const { return user_list_; }
  const std::vector<store::GroupQuota>& GroupQuotaList() const { return group_list_; }

 private:
  void InitQuotaList();
  template <class Row>
  void writeKept(std::vector<Row>& list, std::chrono::system_clock::time_point start,
                 const char* record, bool& error_logged);
  template <class Row>
  void writeBeforeDisabling(std::vector<Row>& list, const char* record);
  template <class Row>
  void snapshot(QuotaKind kind, uint32_t min_id, uint32_t Row::*id, std::vector<Row>& list,
                const char* record, bool& write_logged,
                std::chrono::system_clock::time_point start);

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

}  // namespace zr::quota
