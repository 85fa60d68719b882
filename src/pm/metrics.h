#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "nbx/records.h"
#include "pm/families.h"
#include "pm/fs_quota.h"
#include "pm/prev_sample_table.h"

namespace zr::pm {

/// A failure raised while updating the metric families: a refused label value.
/// Caught by the scrape's recovery.
class MetricsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The series of every family of kFamilies, with the previous-sample table.
///
/// The series of one label set are kept together in one entry: a label map per
/// series, as the registry's own families keep, costs about half a kilobyte,
/// which at ten thousand users and eighteen families is tens of megabytes. The
/// values are the registry's own counter and gauge types.
///
/// Callers serialise the updates of one scrape against another so that samples
/// are applied in the order they were read. Thread-safe.
class Metrics {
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

  /// Hands every family that has series to `visitor`, families by name and
  /// series by label values. Counts no scrape. Updates wait until it returns.
  /// Thread-safe.
  void Walk(SeriesVisitor& visitor) const;

  /// Returns the previous-sample table.
  const PrevSampleTable& prev_samples() const { return prev_; }

 private:
  // Label values in label-name order (gid, uid, user), which is also the order
  // of the series in the exposition.
  using LabelKey = std::tuple<std::string, std::string, std::string>;

  template <class Series>
  static Series& seriesOf(std::map<LabelKey, Series>& all, const std::string& user,
                          const std::string& uid, const std::string& gid);
  // Templates on the visitor so that the exposition writer's calls are direct.
  template <class Visitor, class Series, class Value>
  static void walkSeries(Visitor& visitor, const FamilyDef& family,
                         const std::map<LabelKey, Series>& all, Value Series::*value);
  template <class Visitor>
  void walkLocked(Visitor& visitor) const;

  PrevSampleTable prev_;
  HandlerSeries handler_;

  // Entries are never removed and never move, so an update finds its series
  // with one look-up and the exposition walks them in order.
  mutable std::mutex series_mu_;
  std::map<LabelKey, ZrSeries> zr_series_;
  std::map<LabelKey, FsSeries> fs_series_;
};

}  // namespace zr::pm
