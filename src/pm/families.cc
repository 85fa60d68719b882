/*
 * Checks the family table. targetsOf reduces each row of kFamilies to the fields and values it
 * touches. Static asserts then reject at compile time any two rows sharing a target, or a series
 * struct holding a value no row writes. CheckFamilies checks at run time that names follow
 * Prometheus naming rules and are unique.
 */
#include "pm/families.h"

#include <prometheus/check_names.h>

#include <algorithm>
#include <stdexcept>

namespace zr::pm {
namespace {

// What a row reads and writes, as comparable constants; null where it has none.
struct Targets {
  int64_t nbx::LibZRUsage::*usage = nullptr;
  uint64_t FsQuota::*quota = nullptr;
  prometheus::Counter ZrSeries::*zr_counter = nullptr;
  prometheus::Gauge ZrSeries::*zr_gauge = nullptr;
  prometheus::Gauge FsSeries::*fs_gauge = nullptr;
};

constexpr Targets targetsOf(const Family& f) {
  return std::visit(
      Overloaded{
          [](const UsageCounter& r) { return Targets{.usage = r.field, .zr_counter = r.value}; },
          [](const UsageGauge& r) { return Targets{.usage = r.field, .zr_gauge = r.value}; },
          [](const QuotaGauge& r) { return Targets{.quota = r.field, .fs_gauge = r.value}; },
          [](const auto&) { return Targets{}; },
      },
      f.reach);
}

template <class M>
constexpr bool same(M a, M b) {
  // A null member pointer means the row has no such target, so handler rows, whose targets are all
  // null, never clash.
  return a != nullptr && a == b;
}

constexpr bool eachTargetOnce() {
  for (size_t i = 0; i < kFamilies.size(); ++i) {
    const Targets a = targetsOf(kFamilies[i]);
    for (size_t j = i + 1; j < kFamilies.size(); ++j) {
      const Targets b = targetsOf(kFamilies[j]);
      if (same(a.usage, b.usage) || same(a.quota, b.quota) || same(a.zr_counter, b.zr_counter) ||
          same(a.zr_gauge, b.zr_gauge) || same(a.fs_gauge, b.fs_gauge)) {
        return false;
      }
    }
  }
  return true;
}

// The table is checked when it compiles: no two rows read the same field or
// write the same value, and a series holds no value that no row writes.
static_assert(eachTargetOnce(), "two families read the same field or write the same value");

constexpr size_t kValueBytes = sizeof(prometheus::Gauge);
static_assert(sizeof(prometheus::Counter) == kValueBytes);
// The size proves the series holds exactly its label string plus one value per usage row. The 12
// usage rows give sizeof(string) plus 12 values, and a value added without a row changes the size.
static_assert(sizeof(ZrSeries) ==
                  sizeof(std::string) + kRowsOf<UsageCounter, UsageGauge> * kValueBytes,
              "a usage value without its family");
static_assert(sizeof(FsSeries) == sizeof(std::string) + kRowsOf<QuotaGauge> * kValueBytes,
              "a quota value without its family");

}  // namespace

void CheckFamilies(const std::vector<FamilyDef>& families) {
  std::vector<std::string_view> taken;
  for (const FamilyDef& f : families) {
    if (!prometheus::CheckMetricName(f.name)) {
      throw std::invalid_argument(std::string("Invalid metric name: ") + f.name);
    }
    // taken holds views into the families' own name strings, which outlive this loop.
    if (std::find(taken.begin(), taken.end(), f.name) != taken.end()) {
      throw std::invalid_argument(std::string("Family name already exists: ") + f.name);
    }
    taken.emplace_back(f.name);
  }
}

}  // namespace zr::pm
