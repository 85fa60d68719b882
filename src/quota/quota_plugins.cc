/*
 * Takes user and group quota snapshots by running the quota report tool, parsing its CSV into one
 * row per id, appending the rows to a per-kind list and writing that list to the database. A list
 * whose insert fails keeps its rows for the next snapshot of the same kind, which first drops the
 * ones too old to keep. A tool failure propagates as std::runtime_error to QuotaErrorHandler,
 * which writes what is kept one last time, empties both lists and calls the disable callback.
 * Truncate deletes old rows of both tables; its failures go to TruncateErrorHandler.
 */
#include "quota/quota_plugins.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "quota/repquota_csv.h"
#include "store/unsaved_rows.h"
#include "toolbelt/flags.h"
#include "toolbelt/log.h"
#include "toolbelt/subprocess.h"

namespace zr::quota {
namespace {

// Capacity reserved by each list after every reset and after every successful write.
constexpr size_t kListCapacity = 5000;

// Overloads let the snapshot template reach the insert for its row type by overload resolution.
void insertRows(store::Database& db, const std::vector<store::UserQuota>& rows) {
  store::InsertUserQuota(db, rows);
}
void insertRows(store::Database& db, const std::vector<store::GroupQuota>& rows) {
  store::InsertGroupQuota(db, rows);
}

// Row times and cutoffs are microseconds since the epoch; duration_cast truncates any
// sub-microsecond part.
int64_t unixMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The two argument lists differ only in the letter that selects users or groups; both ask for CSV
// output for the filesystem at /. They are static so the returned reference stays valid.
const std::vector<std::string>& toolArgs(QuotaKind kind) {
  static const std::vector<std::string> kUser = {"-puvn", "-O", "csv", "/"};
  static const std::vector<std::string> kGroup = {"-pgvn", "-O", "csv", "/"};
  return kind == QuotaKind::kUser ? kUser : kGroup;
}

// Runs the tool and reads its output; every failure leaves as an exception
// carrying the whole log message.
std::vector<QuotaLine> readRepquota(const std::string& program, QuotaKind kind, uint32_t min_id,
                                    toolbelt::TimeLimit time_limit) {
  const auto run = toolbelt::Subprocess(program, toolArgs(kind), {}, time_limit);
  if (run.error) {
    throw std::runtime_error("Error: cannot parse output of /usr/sbin/repquota " + *run.error);
  }
  // A parse error already carries its full message, so it is thrown as it is.
  RepquotaParse parsed = ParseRepquotaCsv(run.output, kind, min_id);
  if (parsed.error) throw std::runtime_error(*parsed.error);
  return std::move(parsed.rows);
}

// Deletes the rows at or before `cutoff` with `remove`; a failure of the
// database leaves as `message`.
void deleteUpTo(void (*remove)(store::Database&, int64_t), store::Database& db, int64_t cutoff,
                const char* message) {
  try {
    remove(db, cutoff);
  } catch (const std::exception&) {
    // The database's own exception text is replaced by the fixed message that TruncateErrorHandler
    // logs.
    throw std::runtime_error(message);
  }
}

}  // namespace

QuotaPlugins::QuotaPlugins(store::Database& db, std::string repquota_path, uint32_t min_uid,
                           std::function<void()> disable_quota_plugins,
                           toolbelt::TimeLimit repquota_time_limit)
    : db_(db),
      repquota_path_(std::move(repquota_path)),
      min_uid_(min_uid),
      disable_quota_plugins_(std::move(disable_quota_plugins)),
      repquota_time_limit_(repquota_time_limit) {
  // Both lists start empty with their reserved capacity.
  InitQuotaList();
}

void QuotaPlugins::InitQuotaList() {
  user_list_.clear();
  group_list_.clear();
  user_list_.reserve(kListCapacity);
  group_list_.reserve(kListCapacity);
}

void QuotaPlugins::QuotaErrorHandler(std::string_view message) {
  toolbelt::LogLine(message);
  // No run follows once the plugins are disabled: rows kept from failed
  // writes get one last try.
  writeBeforeDisabling(user_list_, "UserQuota");
  writeBeforeDisabling(group_list_, "GroupQuota");
  // Resetting after the last try also restores the reserved capacity; the disable callback runs
  // only after both lists are empty.
  InitQuotaList();
  disable_quota_plugins_();
}

void QuotaPlugins::TruncateErrorHandler(std::string_view message) {
  // truncate_logged_ is cleared by a successful Truncate, so a later failure is logged again.
  toolbelt::LogOnce(truncate_logged_, message);
}

template <class Row>
void QuotaPlugins::writeKept(std::vector<Row>& list, std::chrono::system_clock::time_point start,
                             const char* record, bool& error_logged) {
  // Drops rows whose time is at or before start minus store::kMaxUnsavedAge, with one log line
  // giving the count.
  if (const size_t dropped = store::DropRowsUpTo(list, unixMicros(start - store::kMaxUnsavedAge))) {
    toolbelt::LogLine(store::DroppedRowsText(dropped, record));
  }
  // With nothing to write, error_logged keeps its value.
  if (list.empty()) return;
  try {
    // All kept rows go in one insert, oldest first, followed by this run's rows.
    insertRows(db_, list);
  } catch (const std::exception&) {
    // The rows wait for the next run, which the failure does not stop; in
    // debug mode it still ends the daemon, like every plugin failure.
    const std::string message = std::string("Error writting ") + record + " to database";
    if (toolbelt::IsDebug()) throw std::runtime_error(message);
    toolbelt::LogOnce(error_logged, message);
    return;
  }
  // Success lets the next failure be logged again, frees the memory of a list that grew over
  // failed runs, then reserves the usual capacity.
  error_logged = false;
  list.clear();
  list.shrink_to_fit();
  list.reserve(kListCapacity);
}

template <class Row>
void QuotaPlugins::writeBeforeDisabling(std::vector<Row>& list, const char* record) {
  if (list.empty()) return;
  try {
    insertRows(db_, list);
  } catch (const std::exception&) {
    toolbelt::LogLine("Dropped " + std::to_string(list.size()) + " unsaved " + record +
                      " rows: the quota plugins are disabled");
  }
  // The list is emptied whether the insert succeeded or not; on failure only the count of lost
  // rows is logged.
  list.clear();
}

template <class Row>
void QuotaPlugins::snapshot(QuotaKind kind, uint32_t min_id, uint32_t Row::*id,
                            std::vector<Row>& list, const char* record, bool& write_logged,
                            std::chrono::system_clock::time_point start) {
  // A tool failure throws here, before any row is appended, so the kept rows are untouched.
  const std::vector<QuotaLine> lines =
      readRepquota(repquota_path_, kind, min_id, repquota_time_limit_);
  // Every row of one snapshot carries the same time, the run's start.
  const int64_t time = unixMicros(start);
  for (const QuotaLine& line : lines) {
    Row row;
    // Copies the shared quota fields into the row's base part, then sets its time and the id
    // member chosen by the member pointer (Uid or Gid).
    static_cast<store::QuotaFields&>(row) = line.fields;
    row.Time = time;
    row.*id = line.id;
    list.push_back(row);
  }
  writeKept(list, start, record, write_logged);
}

void QuotaPlugins::RunUser(std::chrono::system_clock::time_point start) {
  snapshot(QuotaKind::kUser, min_uid_, &store::UserQuota::Uid, user_list_, "UserQuota",
           user_write_logged_, start);
}

void QuotaPlugins::RunGroup(std::chrono::system_clock::time_point start) {
  // Groups below 1000 are system groups whatever the minimum uid says.
  constexpr uint32_t kMinGid = 1000;
  snapshot(QuotaKind::kGroup, kMinGid, &store::GroupQuota::Gid, group_list_, "GroupQuota",
           group_write_logged_, start);
}

void QuotaPlugins::Truncate(std::chrono::system_clock::time_point start,
                            std::chrono::nanoseconds keep_stats) {
  // Example: start T and keep_stats of 30 days give a cutoff of T minus 30 days in microseconds,
  // and rows at or before it are deleted.
  const int64_t cutoff = unixMicros(start - keep_stats);
  deleteUpTo(store::DeleteUserQuotaUpTo, db_, cutoff, "Error deleting UserQuota from database");
  // Reached only when the user delete succeeded, since deleteUpTo throws on failure.
  deleteUpTo(store::DeleteGroupQuotaUpTo, db_, cutoff, "Error deleting GroupQuota from database");
  truncate_logged_ = false;
}

}  // namespace zr::quota
