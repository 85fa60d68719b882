#include "pm/families.h"

#include <prometheus/check_names.h>

#include <algorithm>
#include <stdexcept>

namespace zr::pm {
namespace {

// The table is checked when it compiles: no two rows read the same field or
// write the same value, and a series holds no value that no row writes.

template <class R, class Get>
constexpr auto memberOf(const Family& f, Get get) -> decltype(get(std::declval<const R&>())) {
  if (const R* r = std::get_if<R>(&f.reach)) return get(*r);
  return nullptr;
}

template <class Get>
constexpr bool noneTwice(Get get) {
  for (size_t i = 0; i < kFamilies.size(); ++i) {
    const auto a = get(kFamilies[i]);
    if (a == nullptr) continue;
    for (size_t j = i + 1; j < kFamilies.size(); ++j) {
      if (a == get(kFamilies[j])) return false;
    }
  }
  return true;
}

constexpr auto usageField = [](const Family& f) {
  const auto counter = memberOf<UsageCounter>(f, [](const UsageCounter& r) { return r.field; });
  return counter != nullptr ? counter
                            : memberOf<UsageGauge>(f, [](const UsageGauge& r) { return r.field; });
};
static_assert(noneTwice(usageField), "two families read the same usage field");
static_assert(noneTwice([](const Family& f) {
                return memberOf<QuotaGauge>(f, [](const QuotaGauge& r) { return r.field; });
              }),
              "two families read the same quota field");
static_assert(noneTwice([](const Family& f) {
                return memberOf<UsageCounter>(f, [](const UsageCounter& r) { return r.value; });
              }),
              "two families write the same counter");
static_assert(noneTwice([](const Family& f) {
                return memberOf<UsageGauge>(f, [](const UsageGauge& r) { return r.value; });
              }),
              "two families write the same gauge");
static_assert(noneTwice([](const Family& f) {
                return memberOf<QuotaGauge>(f, [](const QuotaGauge& r) { return r.value; });
              }),
              "two families write the same quota gauge");

constexpr size_t kValueBytes = sizeof(prometheus::Gauge);
static_assert(sizeof(prometheus::Counter) == kValueBytes);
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
    if (std::find(taken.begin(), taken.end(), f.name) != taken.end()) {
      throw std::invalid_argument(std::string("Family name already exists: ") + f.name);
    }
    taken.emplace_back(f.name);
  }
}

}  // namespace zr::pm
