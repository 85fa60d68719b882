#include "store/database.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolbelt/fatal.h"
#include "toolbelt/log.h"

namespace zr::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The engine accepts at most 32766 bound values per statement; whole rows of
// 14 (load) or 12 (quota) values fit 2340 or 2730 times.
constexpr size_t kLoadRowsPerStatement = 2340;
constexpr size_t kQuotaRowsPerStatement = 2730;

struct Column {
  const char* name;
  const char* type;
};

struct TableSchema {
  const char* name;
  std::vector<Column> columns;
  std::array<const char*, 2> indexed;
};

const std::vector<Column> kQuotaTail = {
    {"time", "integer"},
    {"block_status", "numeric"},
    {"file_status", "numeric"},
    {"block_used", "integer"},
    {"block_soft_limit", "integer"},
    {"block_hard_limit", "integer"},
    {"block_grace", "integer"},
    {"file_used", "integer"},
    {"file_soft_limit", "integer"},
    {"file_hard_limit", "integer"},
    {"file_grace", "integer"},
};

std::vector<Column> quotaColumns(const char* id_column) {
  std::vector<Column> columns = {{id_column, "integer"}};
  columns.insert(columns.end(), kQuotaTail.begin(), kQuotaTail.end());
  return columns;
}

const std::vector<TableSchema>& schemas() {
  static const std::vector<TableSchema> kSchemas = {
      {"load_stats",
       {{"uid", "integer"},
        {"time", "integer"},
        {"cpu", "integer"},
        {"cpu_limit", "integer"},
        {"cpu_fault", "integer"},
        {"swap", "integer"},
        {"swap_limit", "integer"},
        {"swap_fault", "integer"},
        {"mem", "integer"},
        {"mem_limit", "integer"},
        {"mem_fault", "integer"},
        {"nproc", "integer"},
        {"nproc_limit", "integer"},
        {"nproc_fault", "integer"}},
       {"uid", "time"}},
      {"user_quota", quotaColumns("uid"), {"uid", "time"}},
      {"group_quota", quotaColumns("gid"), {"gid", "time"}},
  };
  return kSchemas;
}

const TableSchema& schemaOf(std::string_view table) {
  for (const auto& s : schemas()) {
    if (table == s.name) return s;
  }
  throw std::logic_error("unknown table " + std::string(table));
}

std::string backQuoted(std::string_view identifier) { return "`" + std::string(identifier) + "`"; }

std::string columnList(const TableSchema& schema) {
  std::string out;
  for (const auto& c : schema.columns) {
    if (!out.empty()) out += ", ";
    out += backQuoted(c.name);
  }
  return out;
}

// Runs one DDL or DML statement without parameters through the warning log.
void execLogged(Database& db, const std::string& sql) {
  db.Timed(sql, [&] { return db.sql().exec(sql); });
}

std::set<std::string> existingColumns(Database& db, const TableSchema& schema) {
  std::set<std::string> names;
  const std::string sql = "PRAGMA table_info(" + backQuoted(schema.name) + ")";
  db.Timed(sql, [&] {
    SQLite::Statement query(db.sql(), sql);
    while (query.executeStep()) names.insert(query.getColumn(1).getString());
  });
  return names;
}

void createOrComplete(Database& db, const TableSchema& schema) {
  SQLite::Transaction tx(db.sql());
  const std::set<std::string> present = existingColumns(db, schema);
  if (present.empty()) {
    std::string sql = "CREATE TABLE " + backQuoted(schema.name) + " (";
    for (size_t i = 0; i < schema.columns.size(); ++i) {
      if (i) sql += ", ";
      sql += backQuoted(schema.columns[i].name) + " " + schema.columns[i].type;
    }
    execLogged(db, sql + ")");
  } else {
    for (const auto& c : schema.columns) {
      if (present.count(c.name)) continue;
      execLogged(db, "ALTER TABLE " + backQuoted(schema.name) + " ADD COLUMN " +
                         backQuoted(c.name) + " " + c.type);
    }
  }
  for (const char* column : schema.indexed) {
    const std::string index = std::string("idx_") + schema.name + "_" + column;
    execLogged(db, "CREATE INDEX IF NOT EXISTS " + backQuoted(index) + " ON " +
                       backQuoted(schema.name) + " (" + backQuoted(column) + ")");
  }
  tx.commit();
}

std::string insertSql(const TableSchema& schema, size_t rows) {
  std::string row = "(";
  for (size_t i = 0; i < schema.columns.size(); ++i) row += i ? ",?" : "?";
  row += ")";
  std::string sql =
      "INSERT INTO " + backQuoted(schema.name) + " (" + columnList(schema) + ") VALUES ";
  sql.reserve(sql.size() + rows * (row.size() + 1));
  for (size_t i = 0; i < rows; ++i) {
    if (i) sql += ',';
    sql += row;
  }
  return sql;
}

// The text the warning log shows for a chunk: the statement with its first
// row of placeholders and the row count instead of thousands of "(?,...)".
std::string insertLogText(const TableSchema& schema, size_t rows) {
  return insertSql(schema, 1) + " ... [" + std::to_string(rows) + " rows]";
}

// Quota counters are unsigned 64-bit but the engine's integers are signed:
// the bit pattern is stored, so a value above INT64_MAX reads back unchanged
// through the same cast (it would only look negative to SQL comparisons).
int64_t asStored(uint64_t v) { return static_cast<int64_t>(v); }

int bindRow(SQLite::Statement& st, int at, const LoadStats& r) {
  st.bind(at++, r.Uid);
  st.bind(at++, r.Time);
  st.bind(at++, r.Cpu);
  st.bind(at++, r.CpuLimit);
  st.bind(at++, r.CpuFault);
  st.bind(at++, r.Swap);
  st.bind(at++, r.SwapLimit);
  st.bind(at++, r.SwapFault);
  st.bind(at++, r.Mem);
  st.bind(at++, r.MemLimit);
  st.bind(at++, r.MemFault);
  st.bind(at++, r.Nproc);
  st.bind(at++, r.NprocLimit);
  st.bind(at++, r.NprocFault);
  return at;
}

int bindQuota(SQLite::Statement& st, int at, uint32_t id, const QuotaFields& q) {
  st.bind(at++, id);
  st.bind(at++, q.Time);
  st.bind(at++, q.BlockStatus ? 1 : 0);
  st.bind(at++, q.FileStatus ? 1 : 0);
  st.bind(at++, asStored(q.BlockUsed));
  st.bind(at++, asStored(q.BlockSoftLimit));
  st.bind(at++, asStored(q.BlockHardLimit));
  st.bind(at++, q.BlockGrace);
  st.bind(at++, asStored(q.FileUsed));
  st.bind(at++, asStored(q.FileSoftLimit));
  st.bind(at++, asStored(q.FileHardLimit));
  st.bind(at++, q.FileGrace);
  return at;
}

int bindRow(SQLite::Statement& st, int at, const UserQuota& r) {
  return bindQuota(st, at, r.Uid, r);
}
int bindRow(SQLite::Statement& st, int at, const GroupQuota& r) {
  return bindQuota(st, at, r.Gid, r);
}

// One transaction around all chunks: a failure in any chunk rolls back the
// rows of the earlier chunks too, so a save is all rows or none.
template <class Row>
void insertChunked(Database& db, const char* table, size_t rows_per_statement,
                   std::span<const Row> rows) {
  if (rows.empty()) return;
  const TableSchema& schema = schemaOf(table);
  SQLite::Transaction tx(db.sql());
  std::optional<SQLite::Statement> full;  // reused for every full chunk
  for (size_t begin = 0; begin < rows.size(); begin += rows_per_statement) {
    const size_t count = std::min(rows_per_statement, rows.size() - begin);
    std::optional<SQLite::Statement> partial;
    SQLite::Statement* st = nullptr;
    if (count == rows_per_statement) {
      if (!full) full.emplace(db.sql(), insertSql(schema, count));
      st = &*full;
      st->reset();
    } else {
      partial.emplace(db.sql(), insertSql(schema, count));
      st = &*partial;
    }
    int at = 1;
    for (size_t i = 0; i < count; ++i) at = bindRow(*st, at, rows[begin + i]);
    db.Timed(insertLogText(schema, count), [&] { return st->exec(); });
  }
  db.Timed("COMMIT", [&] { tx.commit(); });
}

void deleteUpTo(Database& db, const char* table, int64_t cutoff) {
  const std::string sql = "DELETE FROM " + backQuoted(table) + " WHERE `time` <= ?";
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
  for (const auto& schema : schemas()) {
    try {
      createOrComplete(db, schema);
    } catch (const std::exception&) {
      ok = false;  // already on the warning log; later statements fail in their own places
    }
  }
  return ok;
}

void InsertLoadStats(Database& db, std::span<const LoadStats> rows) {
  insertChunked(db, "load_stats", kLoadRowsPerStatement, rows);
}
void InsertUserQuota(Database& db, std::span<const UserQuota> rows) {
  insertChunked(db, "user_quota", kQuotaRowsPerStatement, rows);
}
void InsertGroupQuota(Database& db, std::span<const GroupQuota> rows) {
  insertChunked(db, "group_quota", kQuotaRowsPerStatement, rows);
}

void DeleteLoadStatsUpTo(Database& db, int64_t cutoff) { deleteUpTo(db, "load_stats", cutoff); }
void DeleteUserQuotaUpTo(Database& db, int64_t cutoff) { deleteUpTo(db, "user_quota", cutoff); }
void DeleteGroupQuotaUpTo(Database& db, int64_t cutoff) { deleteUpTo(db, "group_quota", cutoff); }

}  // namespace zr::store
