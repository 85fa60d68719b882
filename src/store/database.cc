#include "store/database.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "store/records.h"
#include "toolbelt/fatal.h"
#include "toolbelt/log.h"

namespace zr::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The engine accepts at most 32766 bound values per statement; a statement
// carries as many whole rows as fit.
constexpr size_t kMaxBoundValues = 32766;
template <class Columns>
constexpr size_t rowsPerStatement(const Table<Columns>&) {
  return kMaxBoundValues / Table<Columns>::kColumnCount;
}
static_assert(rowsPerStatement(kLoadStatsTable) == 2340);
static_assert(rowsPerStatement(kUserQuotaTable) == 2730);
static_assert(rowsPerStatement(kGroupQuotaTable) == 2730);

std::string backQuoted(std::string_view identifier) { return "`" + std::string(identifier) + "`"; }

// Runs one DDL or DML statement without parameters through the warning log.
void execLogged(Database& db, const std::string& sql) {
  db.Timed(sql, [&] { return db.sql().exec(sql); });
}

template <class Columns>
std::set<std::string> existingColumns(Database& db, const Table<Columns>& table) {
  std::set<std::string> names;
  const std::string sql = "PRAGMA table_info(" + backQuoted(table.name) + ")";
  db.Timed(sql, [&] {
    SQLite::Statement query(db.sql(), sql);
    while (query.executeStep()) names.insert(query.getColumn(1).getString());
  });
  return names;
}

template <class Columns>
void createOrComplete(Database& db, const Table<Columns>& table) {
  SQLite::Transaction tx(db.sql());
  const std::set<std::string> present = existingColumns(db, table);
  if (present.empty()) {
    std::string sql = "CREATE TABLE " + backQuoted(table.name) + " (";
    bool first = true;
    ForEachColumn(table, [&](const auto& column) {
      if (!first) sql += ", ";
      first = false;
      sql += backQuoted(column.name) + " " + std::string(column.SqlType());
    });
    execLogged(db, sql + ")");
  } else {
    ForEachColumn(table, [&](const auto& column) {
      if (present.count(std::string(column.name))) return;
      execLogged(db, "ALTER TABLE " + backQuoted(table.name) + " ADD COLUMN " +
                         backQuoted(column.name) + " " + std::string(column.SqlType()));
    });
  }
  // One index per key column, the id's first: the reports select by id and
  // window, the truncation deletes by time.
  ForEachColumn(table, [&](const auto& column) {
    if (!IsKey(column.shown)) return;
    const std::string index = "idx_" + std::string(table.name) + "_" + std::string(column.name);
    execLogged(db, "CREATE INDEX IF NOT EXISTS " + backQuoted(index) + " ON " +
                       backQuoted(table.name) + " (" + backQuoted(column.name) + ")");
  });
  tx.commit();
}

template <class Columns>
std::string insertSql(const Table<Columns>& table, size_t rows) {
  std::string row = "(";
  for (size_t i = 0; i < Table<Columns>::kColumnCount; ++i) row += i ? ",?" : "?";
  row += ")";
  std::string sql =
      "INSERT INTO " + backQuoted(table.name) + " (" + ColumnNames(table, "`") + ") VALUES ";
  sql.reserve(sql.size() + rows * (row.size() + 1));
  for (size_t i = 0; i < rows; ++i) {
    if (i) sql += ',';
    sql += row;
  }
  return sql;
}

// The text the warning log shows for a chunk: the statement with its first
// row of placeholders and the row count instead of thousands of "(?,...)".
template <class Columns>
std::string insertLogText(const Table<Columns>& table, size_t rows) {
  return insertSql(table, 1) + " ... [" + std::to_string(rows) + " rows]";
}

// Binds the stored fields of `row` from placeholder `at` on; returns the next
// placeholder. Quota counters are unsigned 64-bit but the engine's integers
// are signed: the bit pattern is stored, so a value above INT64_MAX reads back
// unchanged through the same cast (it would only look negative to SQL
// comparisons). A truth value is stored as 0 or 1.
template <class Columns, class Row>
int bindRow(SQLite::Statement& st, int at, const Table<Columns>& table, const Row& row) {
  ForEachColumn(table, [&](const auto& column) {
    using Value = typename std::decay_t<decltype(column)>::Value;
    if constexpr (std::is_same_v<Value, bool>) {
      st.bind(at++, row.*column.member ? 1 : 0);
    } else {
      st.bind(at++, static_cast<int64_t>(row.*column.member));
    }
  });
  return at;
}

// One transaction around all chunks: a failure in any chunk rolls back the
// rows of the earlier chunks too, so a save is all rows or none.
template <class Columns, class Row>
void insertChunked(Database& db, const Table<Columns>& table, std::span<const Row> rows) {
  if (rows.empty()) return;
  const size_t rows_per_statement = rowsPerStatement(table);
  SQLite::Transaction tx(db.sql());
  std::optional<SQLite::Statement> full;  // reused for every full chunk
  for (size_t begin = 0; begin < rows.size(); begin += rows_per_statement) {
    const size_t count = std::min(rows_per_statement, rows.size() - begin);
    std::optional<SQLite::Statement> partial;
    SQLite::Statement* st = nullptr;
    if (count == rows_per_statement) {
      if (!full) full.emplace(db.sql(), insertSql(table, count));
      st = &*full;
      st->reset();
    } else {
      partial.emplace(db.sql(), insertSql(table, count));
      st = &*partial;
    }
    int at = 1;
    for (size_t i = 0; i < count; ++i) at = bindRow(*st, at, table, rows[begin + i]);
    db.Timed(insertLogText(table, count), [&] { return st->exec(); });
  }
  db.Timed("COMMIT", [&] { tx.commit(); });
}

template <class Columns>
void deleteUpTo(Database& db, const Table<Columns>& table, int64_t cutoff) {
  const std::string sql = "DELETE FROM " + backQuoted(table.name) + " WHERE `time` <= ?";
  SQLite::Transaction tx(db.sql());
  db.Timed(sql, [&] {
    SQLite::Statement st(db.sql(), sql);
    st.bind(1, cutoff);
    return st.exec();
  });
  db.Timed("COMMIT", [&] { tx.commit(); });
}

}  // namespace

Database::Database(const std::string& path, bool silent, Access access)
    : db_(path,
          access == Access::kReadOnly ? SQLite::OPEN_READONLY
                                      : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
          kBusyTimeoutMs),
      silent_(silent) {
  if (access == Access::kReadOnly) {
    // Set before the schema is first read: views, triggers and defaults of a
    // file someone else made may then call only functions without side effects.
    const int rc = sqlite3_db_config(db_.getHandle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db_.getHandle(), rc);
  }
  // Opening alone does not read the file; counting the schema rows does, so a
  // file that is not a database fails here and not at the first write.
  db_.execAndGet("SELECT sqlite_version() FROM (SELECT count(*) FROM sqlite_master)");
}

void Database::reportSlow(std::string_view sql_text, double ms) const {
  if (silent_) return;
  std::printf("%sdatabase: slow statement (%.1f ms): %.*s\n", toolbelt::LogPrefix().c_str(), ms,
              static_cast<int>(sql_text.size()), sql_text.data());
  std::fflush(stdout);
}

void Database::reportFailure(std::string_view sql_text, std::string_view error) const {
  if (silent_) return;
  std::printf("%sdatabase: statement failed: %.*s: %.*s\n", toolbelt::LogPrefix().c_str(),
              static_cast<int>(error.size()), error.data(), static_cast<int>(sql_text.size()),
              sql_text.data());
  std::fflush(stdout);
}

std::unique_ptr<Database> OpenDB(const std::string& path, bool silent) {
  try {
    return std::make_unique<Database>(path, silent);
  } catch (const std::exception& e) {
    toolbelt::CheckFatalError(std::string(e.what()));
  }
  return nullptr;  // not reached: CheckFatalError with an error does not return
}

bool CreateSchema(Database& db) {
  bool ok = true;
  auto create = [&](const auto& table) {
    try {
      createOrComplete(db, table);
    } catch (const std::exception&) {
      ok = false;  // already on the warning log; later statements fail in their own places
    }
  };
  create(kLoadStatsTable);
  create(kUserQuotaTable);
  create(kGroupQuotaTable);
  return ok;
}

void InsertLoadStats(Database& db, std::span<const LoadStats> rows) {
  insertChunked(db, kLoadStatsTable, rows);
}
void InsertUserQuota(Database& db, std::span<const UserQuota> rows) {
  insertChunked(db, kUserQuotaTable, rows);
}
void InsertGroupQuota(Database& db, std::span<const GroupQuota> rows) {
  insertChunked(db, kGroupQuotaTable, rows);
}

void DeleteLoadStatsUpTo(Database& db, int64_t cutoff) { deleteUpTo(db, kLoadStatsTable, cutoff); }
void DeleteUserQuotaUpTo(Database& db, int64_t cutoff) { deleteUpTo(db, kUserQuotaTable, cutoff); }
void DeleteGroupQuotaUpTo(Database& db, int64_t cutoff) {
  deleteUpTo(db, kGroupQuotaTable, cutoff);
}

}  // namespace zr::store
