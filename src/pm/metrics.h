#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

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

/// A failure raised while updating the metric families: a refused label value.
/// Caught by the scrape's recovery.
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

/// The exporter's eighteen families and the exposition handler's own two, with
/// the previous-sample table.
///
/// The series of one label set are kept together in one entry: a label map per
/// series, as the registry's own families keep, costs about half a kilobyte,
/// which at ten thousand users and eighteen families is tens of megabytes. The
/// values are the registry's own counter and gauge types.
///
/// Callers serialise the updates of one scrape against another so that samples
/// are applied in the order they were read. Thread-safe.
class Metrics : public prometheus::Collectable {
 public:
  /// Creates every family in table order. Throws std::invalid_argument when a
  /// family name is refused (invalid or taken).
  Metrics();

  /// Sets the user's gauges and increases its counters by the growth since the
  /// previous sample of the same label set (a counter whose figure went down
  /// stays as it is), then keeps `usage` as that sample (also when it throws).
  /// Throws MetricsError on a label value that is not valid UTF-8. Thread-safe.
  void updateMetricsZr(const std::string& user, const std::string& uid, const std::string& gid,
                       const nbx::LibZRUsage& usage);

  /// Sets the six quota gauges of the label set. Throws MetricsError on a label
  /// value that is not valid UTF-8. Thread-safe.
  void updateMetricsFs(const std::string& user, const std::string& uid, const std::string& gid,
                       const FsQuota& quota);

  /// Writes the text exposition (format 0.0.4) of every family to `sink` in
  /// pieces of about 64 KiB, families by name and series by label values,
  /// counting this scrape as in flight while it is written and as a 200 after.
  /// Updates wait until it is written. Thread-safe.
  void WriteExposition(const std::function<void(std::string_view)>& sink);

  /// Returns the whole text that WriteExposition writes. Thread-safe.
  std::string ServeExposition();

  /// Returns every family with its series in exposition order, in the
  /// registry's data model (for its serialisers). Thread-safe.
  std::vector<prometheus::MetricFamily> Collect() const override;

  /// Returns the previous-sample table.
  const PrevSampleTable& prev_samples() const { return prev_; }

 private:
  // Label values in label-name order (gid, uid, user), which is also the order
  // of the series in the exposition.
  using LabelKey = std::tuple<std::string, std::string, std::string>;
  // One label set's series of the twelve usage families, with its label text
  // as exposed.
  struct ZrSeries {
    std::string labels;
    std::array<prometheus::Counter, 9> counters;
    std::array<prometheus::Gauge, 3> gauges;
  };
  // One label set's series of the six quota families.
  struct FsSeries {
    std::string labels;
    std::array<prometheus::Gauge, 6> gauges;
  };

  ZrSeries& zrSeries(const std::string& user, const std::string& uid, const std::string& gid);
  FsSeries& fsSeries(const std::string& user, const std::string& uid, const std::string& gid);
  double value(size_t family, const ZrSeries& s) const;
  double value(size_t family, const FsSeries& s) const;

  PrevSampleTable prev_;
  prometheus::Gauge in_flight_;
  std::array<prometheus::Counter, 3> requests_;

  // Entries are never removed and never move, so an update finds its series
  // with one look-up and the exposition walks them in order.
  mutable std::mutex series_mu_;
  std::map<LabelKey, ZrSeries> zr_series_;
  std::map<LabelKey, FsSeries> fs_series_;
};

}  // namespace zr::pm
