#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nbx/records.h"
#include "pm/fs_quota.h"

namespace zr::pm {

/// One callable made of several lambdas, for visiting a row's reach.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

/// What a family publishes, as its exposition names it.
enum class FamilyType { kCounter, kGauge };

/// One family of the exposition: name, help text and type.
struct FamilyDef {
  const char* name;
  const char* help;
  FamilyType type;
};

/// Throws std::invalid_argument naming the first family whose name is no
/// valid metric name or is taken by an earlier family of `families`.
void CheckFamilies(const std::vector<FamilyDef>& families);

/// The values of one label set in the usage families, with its label text as
/// exposed. Each value belongs to exactly one row of kFamilies (families.cc
/// does not compile otherwise).
struct ZrSeries {
  std::string labels;
  prometheus::Counter cpu_usage;
  prometheus::Gauge mem_usage;
  prometheus::Gauge swap_usage;
  prometheus::Gauge nproc;
  prometheus::Counter enters;
  prometheus::Counter io;
  prometheus::Counter iops;
  prometheus::Counter cpu_fails;
  prometheus::Counter mem_fails;
  prometheus::Counter swap_fails;
  prometheus::Counter nproc_fails;
  prometheus::Counter enters_fails;
};

/// The values of one label set in the quota families, with its label text.
struct FsSeries {
  std::string labels;
  prometheus::Gauge soft_limit_blocks;
  prometheus::Gauge hard_limit_blocks;
  prometheus::Gauge soft_limit_files;
  prometheus::Gauge hard_limit_files;
  prometheus::Gauge used_blocks;
  prometheus::Gauge used_files;
};

/// The exposition handler's own values: scrapes being served, and scrapes
/// served by HTTP status code.
struct HandlerSeries {
  prometheus::Gauge in_flight;
  prometheus::Counter served;
  prometheus::Counter failed;
  prometheus::Counter unavailable;
};

// How a family's values are reached; the family's type follows from it.

/// A counter grown by what a usage field grew since the previous sample.
struct UsageCounter {
  static constexpr FamilyType kType = FamilyType::kCounter;
  int64_t nbx::LibZRUsage::*field;
  prometheus::Counter ZrSeries::*value;
};

/// A gauge set to a usage field.
struct UsageGauge {
  static constexpr FamilyType kType = FamilyType::kGauge;
  int64_t nbx::LibZRUsage::*field;
  prometheus::Gauge ZrSeries::*value;
};

/// A gauge set to a quota field.
struct QuotaGauge {
  static constexpr FamilyType kType = FamilyType::kGauge;
  uint64_t FsQuota::*field;
  prometheus::Gauge FsSeries::*value;
};

/// The handler's gauge, one series without labels.
struct HandlerGauge {
  static constexpr FamilyType kType = FamilyType::kGauge;
  prometheus::Gauge HandlerSeries::*value;
};

/// The handler's counters, one series per status code (label `code`).
struct HandlerCounters {
  static constexpr FamilyType kType = FamilyType::kCounter;
  std::array<std::pair<const char*, prometheus::Counter HandlerSeries::*>, 3> by_code;
};

/// One row of the family table.
struct Family {
  using Reach = std::variant<UsageCounter, UsageGauge, QuotaGauge, HandlerGauge, HandlerCounters>;

  template <class R>
  constexpr Family(const char* name, const char* help, R r) : def{name, help, R::kType}, reach(r) {}

  FamilyDef def;
  Reach reach;
};

/// Every family in the order it is created, the exposition handler's own two
/// last. Adding a family is one row here and the value it names.
inline constexpr std::array<Family, 20> kFamilies = {{
    {"zr_cpu_usage_total", "Cumulative CPU usage",
     UsageCounter{&nbx::LibZRUsage::ZrCpu, &ZrSeries::cpu_usage}},
    {"zr_mem_usage_current", "Current memory usage",
     UsageGauge{&nbx::LibZRUsage::ZrMem, &ZrSeries::mem_usage}},
    {"zr_swap_usage_current", "Current swap usage",
     UsageGauge{&nbx::LibZRUsage::ZrSwap, &ZrSeries::swap_usage}},
    {"zr_nproc_current", "Current number of processes",
     UsageGauge{&nbx::LibZRUsage::ZrNproc, &ZrSeries::nproc}},
    {"zr_enters_total", "Cumulative number of enters",
     UsageCounter{&nbx::LibZRUsage::ZrEnters, &ZrSeries::enters}},
    {"zr_io_total", "Cumulative IO usage", UsageCounter{&nbx::LibZRUsage::ZrIo, &ZrSeries::io}},
    {"zr_iops_total", "Cumulative IOPS usage",
     UsageCounter{&nbx::LibZRUsage::ZrIops, &ZrSeries::iops}},
    {"zr_cpu_fails_total", "Cumulative CPU fails",
     UsageCounter{&nbx::LibZRUsage::ZrCpuF, &ZrSeries::cpu_fails}},
    {"zr_mem_fails_total", "Cumulative memory fails",
     UsageCounter{&nbx::LibZRUsage::ZrMemF, &ZrSeries::mem_fails}},
    {"zr_swap_fails_total", "Cumulative swap fails",
     UsageCounter{&nbx::LibZRUsage::ZrSwapF, &ZrSeries::swap_fails}},
    {"zr_nproc_fails_total", "Cumulative process fails",
     UsageCounter{&nbx::LibZRUsage::ZrNprocF, &ZrSeries::nproc_fails}},
    {"zr_enters_fails_total", "Cumulative enter fails",
     UsageCounter{&nbx::LibZRUsage::ZrEntersF, &ZrSeries::enters_fails}},
    {"fs_soft_limit_blocks", "Soft limit for blocks in the filesystem quota",
     QuotaGauge{&FsQuota::FsSoftLimitBlocks, &FsSeries::soft_limit_blocks}},
    {"fs_hard_limit_blocks", "Hard limit for blocks in the filesystem quota",
     QuotaGauge{&FsQuota::FsHardLimitBlocks, &FsSeries::hard_limit_blocks}},
    {"fs_soft_limit_files", "Soft limit for files in the filesystem quota",
     QuotaGauge{&FsQuota::FsSoftLimitFiles, &FsSeries::soft_limit_files}},
    {"fs_hard_limit_files", "Hard limit for files in the filesystem quota",
     QuotaGauge{&FsQuota::FsHardLimitFiles, &FsSeries::hard_limit_files}},
    {"fs_used_blocks", "Current usage of blocks in the filesystem quota",
     QuotaGauge{&FsQuota::FsUsedBlocks, &FsSeries::used_blocks}},
    {"fs_used_files", "Current usage of files in the filesystem quota",
     QuotaGauge{&FsQuota::FsUsedFiles, &FsSeries::used_files}},
    {"promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.",
     HandlerGauge{&HandlerSeries::in_flight}},
    {"promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.",
     HandlerCounters{{{{"200", &HandlerSeries::served},
                       {"500", &HandlerSeries::failed},
                       {"503", &HandlerSeries::unavailable}}}}},
}};

/// The positions in kFamilies in the order the exposition writes the
/// families: by name.
inline constexpr std::array<size_t, kFamilies.size()> kExpositionOrder = [] {
  std::array<size_t, kFamilies.size()> order{};
  for (size_t i = 0; i < order.size(); ++i) {
    size_t at = i;
    const std::string_view name = kFamilies[i].def.name;
    for (; at > 0 && name < std::string_view(kFamilies[order[at - 1]].def.name); --at) {
      order[at] = order[at - 1];
    }
    order[at] = i;
  }
  return order;
}();

/// The number of rows of kFamilies whose values are reached as `R...`.
template <class... R>
inline constexpr size_t kRowsOf = [] {
  size_t n = 0;
  for (const Family& f : kFamilies) n += (std::holds_alternative<R>(f.reach) || ...);
  return n;
}();

/// One label of a series.
struct Label {
  std::string_view name;
  std::string_view value;
};

/// Receives the families and their series in exposition order.
class SeriesVisitor {
 public:
  virtual ~SeriesVisitor() = default;
  /// Called for each family that has series, before its series.
  virtual void Family(const FamilyDef& family) = 0;
  /// One series of the family last announced: its labels as exposed
  /// (`{gid="..",uid="..",user=".."}`, or empty), the same as pairs, its value.
  virtual void Sample(const FamilyDef& family, std::string_view label_text,
                      std::span<const Label> labels, double value) = 0;
};

}  // namespace zr::pm
