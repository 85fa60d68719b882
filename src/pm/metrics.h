#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nbx/records.h"

namespace zr::pm {

/// One group's quota on the root filesystem: blocks of 1024 bytes, files as counts.
struct FsQuota {
  uint64_t FsUsedBlocks = 0;
  uint64_t FsUsedFiles = 0;
  uint64_t FsSoftLimitBlocks = 0;
  uint64_t FsHardLimitBlocks = 0;
  uint64_t FsSoftLimitFiles = 0;
  uint64_t FsHardLimitFiles = 0;

  bool operator==(const FsQuota&) const = default;
};

/// A failure raised while updating the metric families: a refused label value
/// or a negative counter increment. Caught by the scrape's recovery.
class MetricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Returns true when `text` is valid UTF-8 (no overlong forms, no surrogates). Pure.
bool IsValidUtf8(std::string_view text);

/// Returns `text` in double quotes with special characters and invalid UTF-8
/// bytes escaped (\n, \t, \", \\, \xff, \u0085...). Pure.
std::string QuoteText(std::string_view text);

/// The previous usage record of every label set, keyed "user_uid_gid".
/// Entries are never removed. Thread-safe.
class PrevSampleTable {
 public:
  /// Stores `current` under `key` and returns what was stored before (all zero
  /// when nothing was). Thread-safe.
  nbx::LibZRUsage Exchange(const std::string& key, const nbx::LibZRUsage& current);
  /// Returns the record under `key`, if any. Thread-safe.
  std::optional<nbx::LibZRUsage> Find(const std::string& key) const;
  /// Returns the number of entries. Thread-safe.
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, nbx::LibZRUsage> table_;
};

/// The exporter's eighteen families (and the exposition handler's own two)
/// registered in one registry, plus the previous-sample table. The families are
/// safe for concurrent use; callers serialise the updates of one scrape
/// against another so that samples are applied in the order they were read.
/// Thread-safe.
class Metrics {
 public:
  /// Creates and registers every family in table order. Throws
  /// std::invalid_argument when the registry refuses a name.
  Metrics();

  /// Sets the user's gauges and increases its counters by the growth since the
  /// previous sample of the same label set, then keeps `usage` as that sample
  /// (also when it throws). Throws MetricsError on a label value that is not
  /// valid UTF-8 or a counter that went down.
  void updateMetricsZr(const std::string& user, const std::string& uid, const std::string& gid,
                       const nbx::LibZRUsage& usage);

  /// Sets the six quota gauges of the label set. Throws MetricsError on a label
  /// value that is not valid UTF-8.
  void updateMetricsFs(const std::string& user, const std::string& uid, const std::string& gid,
                       const FsQuota& quota);

  /// Returns the text exposition of every family, sorted by name and labels,
  /// counting this scrape as in flight while it is rendered and as a 200 after.
  std::string ServeExposition();

  /// Returns the registry that holds every family.
  prometheus::Registry& registry() { return *registry_; }

  /// Returns the previous-sample table.
  const PrevSampleTable& prev_samples() const { return prev_; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* cpu_usage_;
  prometheus::Family<prometheus::Gauge>* mem_usage_;
  prometheus::Family<prometheus::Gauge>* swap_usage_;
  prometheus::Family<prometheus::Gauge>* nproc_;
  prometheus::Family<prometheus::Counter>* enters_;
  prometheus::Family<prometheus::Counter>* io_;
  prometheus::Family<prometheus::Counter>* iops_;
  prometheus::Family<prometheus::Counter>* cpu_fails_;
  prometheus::Family<prometheus::Counter>* mem_fails_;
  prometheus::Family<prometheus::Counter>* swap_fails_;
  prometheus::Family<prometheus::Counter>* nproc_fails_;
  prometheus::Family<prometheus::Counter>* enters_fails_;
  prometheus::Family<prometheus::Gauge>* fs_soft_blocks_;
  prometheus::Family<prometheus::Gauge>* fs_hard_blocks_;
  prometheus::Family<prometheus::Gauge>* fs_soft_files_;
  prometheus::Family<prometheus::Gauge>* fs_hard_files_;
  prometheus::Family<prometheus::Gauge>* fs_used_blocks_;
  prometheus::Family<prometheus::Gauge>* fs_used_files_;
  prometheus::Gauge* in_flight_;
  prometheus::Counter* requests_200_;
  PrevSampleTable prev_;
};

}  // namespace zr::pm
