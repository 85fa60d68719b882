#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace zr::store {

/// One user's load over a sample (collector) or an aggregation interval (row).
/// `duration`, `limits_changed` and `nproc_changed` live only in memory.
struct LoadStats {
  uint32_t Uid = 0;
  int64_t Time = 0;  // microseconds since the Unix epoch
  uint32_t Cpu = 0;
  uint32_t CpuLimit = 0;
  uint32_t CpuFault = 0;
  uint32_t Swap = 0;  // KiB
  uint32_t SwapLimit = 0;
  uint32_t SwapFault = 0;
  uint32_t Mem = 0;  // KiB
  uint32_t MemLimit = 0;
  uint32_t MemFault = 0;
  uint32_t Nproc = 0;
  uint32_t NprocLimit = 0;
  uint32_t NprocFault = 0;
  uint64_t duration = 0;
  bool limits_changed = false;
  bool nproc_changed = false;

  bool operator==(const LoadStats&) const = default;
};

/// One user's (UserQuota) or group's (GroupQuota) disk quota at one moment.
struct QuotaFields {
  int64_t Time = 0;          // microseconds since the Unix epoch
  bool BlockStatus = false;  // the quota tool's status column read "ok"
  bool FileStatus = false;
  // The numbers as the quota tool prints them, without unit conversion.
  uint64_t BlockUsed = 0;
  uint64_t BlockSoftLimit = 0;
  uint64_t BlockHardLimit = 0;
  int64_t BlockGrace = 0;  // may be negative
  uint64_t FileUsed = 0;
  uint64_t FileSoftLimit = 0;
  uint64_t FileHardLimit = 0;
  int64_t FileGrace = 0;  // may be negative

  bool operator==(const QuotaFields&) const = default;
};

struct UserQuota : QuotaFields {
  uint32_t Uid = 0;
  bool operator==(const UserQuota&) const = default;
};

struct GroupQuota : QuotaFields {
  uint32_t Gid = 0;
  bool operator==(const GroupQuota&) const = default;
};

// The column tables below are the one list of each record's stored fields, in
// column order: the schema, the INSERT and SELECT statements, the row reader,
// the reports' header, cells, elements and ordering, and the debug dump all
// walk them. A field is added or renamed here and nowhere else.

/// How the reports show a column's value.
enum class Shown {
  kId,     // the row's user or group: its name or the decimal id
  kTime,   // local date and time
  kCpu,    // percent of one processor: "45%" in a table
  kKib,    // kibibytes: scaled to Kb, Mb or Gb in a table
  kCount,  // plain decimal; a truth value as "true" or "false"
  kFault,  // a limit fault count: plain decimal, and counted by --faults-only
};

/// The id and time columns are the keys: each has an index, and the reports
/// treat them apart from the values.
constexpr bool IsKey(Shown shown) { return shown == Shown::kId || shown == Shown::kTime; }

/// One stored field of a record: the member it comes from, its column and the
/// names the reports and the debug dump give it.
template <class Record, class T>
struct Column {
  using Value = T;

  T Record::*member;
  std::string_view name;     // the table's column
  std::string_view field;    // the member's name, as the debug dump shows it
  std::string_view header;   // report header cell; the load report's order-by name
  std::string_view element;  // control-panel element
  Shown shown;

  /// The declared type: "numeric" for a truth value, "integer" for any integer.
  static constexpr std::string_view SqlType() {
    return std::is_same_v<T, bool> ? "numeric" : "integer";
  }
};
// Spelled out for compilers without deduction from aggregate initialisation.
template <class Record, class T>
Column(T Record::*, std::string_view, std::string_view, std::string_view, std::string_view, Shown)
    -> Column<Record, T>;

/// A table and its columns in their stored order (a tuple of Column).
template <class Columns>
struct Table {
  std::string_view name;
  Columns columns;

  static constexpr size_t kColumnCount = std::tuple_size_v<Columns>;
};
template <class Columns>
Table(std::string_view, Columns) -> Table<Columns>;

/// Calls `f` with each column of `table`, first to last.
template <class Columns, class F>
constexpr void ForEachColumn(const Table<Columns>& table, F&& f) {
  std::apply([&f](const auto&... column) { (f(column), ...); }, table.columns);
}

/// The column names joined by ", ", each between `quote`s ("uid, time, ...").
template <class Columns>
std::string ColumnNames(const Table<Columns>& table, std::string_view quote = "") {
  std::string out;
  ForEachColumn(table, [&](const auto& column) {
    if (!out.empty()) out += ", ";
    out.append(quote).append(column.name).append(quote);
  });
  return out;
}

/// The name of the table's id column ("uid" or "gid").
template <class Columns>
constexpr std::string_view IdColumn(const Table<Columns>& table) {
  std::string_view id;
  ForEachColumn(table, [&id](const auto& column) {
    if (column.shown == Shown::kId) id = column.name;
  });
  return id;
}

// A quota value column: the quota report shows each value field under the
// field's own name.
template <class T>
constexpr Column<QuotaFields, T> quotaValue(T QuotaFields::*member, std::string_view name,
                                            std::string_view field) {
  return {member, name, field, field, field, Shown::kCount};
}

// clang-format off
/// load_stats: the stored fields of LoadStats in column order. duration,
/// limits_changed and nproc_changed live only in memory.
inline constexpr Table kLoadStatsTable{"load_stats", std::tuple{
    Column{&LoadStats::Uid,        "uid",         "Uid",        "Id",     "ID",     Shown::kId},
    Column{&LoadStats::Time,       "time",        "Time",       "Time",   "TIME",   Shown::kTime},
    Column{&LoadStats::Cpu,        "cpu",         "Cpu",        "Cpu",    "CPU",    Shown::kCpu},
    Column{&LoadStats::CpuLimit,   "cpu_limit",   "CpuLimit",   "CpuL",   "CPUL",   Shown::kCpu},
    Column{&LoadStats::CpuFault,   "cpu_fault",   "CpuFault",   "CpuF",   "CPUF",   Shown::kFault},
    Column{&LoadStats::Swap,       "swap",        "Swap",       "Swap",   "SWAP",   Shown::kKib},
    Column{&LoadStats::SwapLimit,  "swap_limit",  "SwapLimit",  "SwapL",  "SWAPL",  Shown::kKib},
    Column{&LoadStats::SwapFault,  "swap_fault",  "SwapFault",  "SwapF",  "SWAPF",  Shown::kFault},
    Column{&LoadStats::Mem,        "mem",         "Mem",        "Mem",    "MEM",    Shown::kKib},
    Column{&LoadStats::MemLimit,   "mem_limit",   "MemLimit",   "MemL",   "MEML",   Shown::kKib},
    Column{&LoadStats::MemFault,   "mem_fault",   "MemFault",   "MemF",   "MEMF",   Shown::kFault},
    Column{&LoadStats::Nproc,      "nproc",       "Nproc",      "Nproc",  "NPROC",  Shown::kCount},
    Column{&LoadStats::NprocLimit, "nproc_limit", "NprocLimit", "NprocL", "NPROCL", Shown::kCount},
    Column{&LoadStats::NprocFault, "nproc_fault", "NprocFault", "NprocF", "NPROCF", Shown::kFault},
}};

/// The quota columns after the id, shared by user_quota and group_quota.
inline constexpr std::tuple kQuotaColumns{
    Column{&QuotaFields::Time, "time", "Time", "Time", "TIME", Shown::kTime},
    quotaValue(&QuotaFields::BlockStatus,    "block_status",     "BlockStatus"),
    quotaValue(&QuotaFields::FileStatus,     "file_status",      "FileStatus"),
    quotaValue(&QuotaFields::BlockUsed,      "block_used",       "BlockUsed"),
    quotaValue(&QuotaFields::BlockSoftLimit, "block_soft_limit", "BlockSoftLimit"),
    quotaValue(&QuotaFields::BlockHardLimit, "block_hard_limit", "BlockHardLimit"),
    quotaValue(&QuotaFields::BlockGrace,     "block_grace",      "BlockGrace"),
    quotaValue(&QuotaFields::FileUsed,       "file_used",        "FileUsed"),
    quotaValue(&QuotaFields::FileSoftLimit,  "file_soft_limit",  "FileSoftLimit"),
    quotaValue(&QuotaFields::FileHardLimit,  "file_hard_limit",  "FileHardLimit"),
    quotaValue(&QuotaFields::FileGrace,      "file_grace",       "FileGrace"),
};

/// user_quota and group_quota: the id column, then the quota columns.
inline constexpr Table kUserQuotaTable{"user_quota", std::tuple_cat(
    std::tuple{Column{&UserQuota::Uid,  "uid", "Uid", "Uid", "ID", Shown::kId}}, kQuotaColumns)};
inline constexpr Table kGroupQuotaTable{"group_quota", std::tuple_cat(
    std::tuple{Column{&GroupQuota::Gid, "gid", "Gid", "Gid", "ID", Shown::kId}}, kQuotaColumns)};
// clang-format on

}  // namespace zr::store
