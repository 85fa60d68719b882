#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "store/records.h"

namespace zr::store {

/// The process's one connection to the statistics database: busy timeout
/// 5000 ms, default rollback journal. Unless silenced, failed statements and
/// statements slower than 200 ms are reported on standard output.
/// Not thread-safe: one thread uses it.
class Database {
 public:
  /// kReadOnly never creates or changes the file and runs nothing that the
  /// file's schema defines beyond the engine's harmless functions (the schema
  /// is not trusted); kReadWrite creates the file when it is missing.
  enum class Access { kReadWrite, kReadOnly };

  /// Opens and reads the schema once. Throws SQLite::Exception.
  Database(const std::string& path, bool silent, Access access = Access::kReadWrite);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  SQLite::Database& sql() { return db_; }
  bool silent() const { return silent_; }

  /// Runs `body`, reporting (unless silent) a failure or a run over 200 ms of
  /// the statement `sql_text`; exceptions pass through unchanged.
  template <class F>
  decltype(auto) Timed(std::string_view sql_text, F&& body);

 private:
  void reportSlow(std::string_view sql_text, double ms) const;
  void reportFailure(std::string_view sql_text, std::string_view error) const;

  SQLite::Database db_;
  bool silent_;
};

/// Opens (creating if missing) the database; failure is fatal with the engine's text.
std::unique_ptr<Database> OpenDB(const std::string& path, bool silent);

/// Creates or completes load_stats, user_quota and group_quota with their six
/// indexes; never drops or changes anything. Failures are ignored (returns false).
bool CreateSchema(Database& db);

/// Inserts the rows in order, in statements of at most 2340 (load) or 2730
/// (quota) rows, all inside one transaction: all rows or none.
/// Throws SQLite::Exception on failure.
void InsertLoadStats(Database& db, std::span<const LoadStats> rows);
void InsertUserQuota(Database& db, std::span<const UserQuota> rows);
void InsertGroupQuota(Database& db, std::span<const GroupQuota> rows);

/// Deletes rows with time <= cutoff (microseconds), in one transaction.
/// Throws SQLite::Exception on failure.
void DeleteLoadStatsUpTo(Database& db, int64_t cutoff);
void DeleteUserQuotaUpTo(Database& db, int64_t cutoff);
void DeleteGroupQuotaUpTo(Database& db, int64_t cutoff);

}  // namespace zr::store

#include "store/database_inl.h"
