#include "pm/metrics.h"

#include <array>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "pm/exposition.h"
#include "pm/utf8_text.h"

namespace zr::pm {
namespace {

// Calls `step` with the reach of every row of kFamilies that is an `R`, in
// table order. Each row is a constant here, so every step compiles to direct
// member accesses, as a hand-written sequence would.
template <class R, class Step>
void forEachRow(Step&& step) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          if constexpr (std::holds_alternative<R>(kFamilies[I].reach)) {
            constexpr R reach = std::get<R>(kFamilies[I].reach);
            step(reach);
          }
        }(),
        ...);
  }
  (std::make_index_sequence<kFamilies.size()>{});
}

void checkLabels(const std::string& user, const std::string& uid, const std::string& gid) {
  const std::array<std::pair<const char*, const std::string*>, 3> labels = {
      {{"user", &user}, {"uid", &uid}, {"gid", &gid}}};
  for (const auto& [name, value] : labels) {
    if (!IsValidUtf8(*value)) {
      throw MetricsError(std::string("label ") + name + ": value " + QuoteText(*value) +
                         " is not valid UTF-8");
    }
  }
}

// Adds what a cumulative figure grew since the previous sample. A figure that
// went down (the limits library started counting afresh) adds nothing this
// time; the next sample counts from the lower figure.
void addCounter(prometheus::Counter& counter, int64_t current, int64_t previous) {
  // Wrapping subtraction: the difference of two signed 64-bit figures without
  // undefined overflow.
  const auto diff =
      static_cast<int64_t>(static_cast<uint64_t>(current) - static_cast<uint64_t>(previous));
  if (diff > 0) counter.Increment(static_cast<double>(diff));
}

}  // namespace

Metrics::Metrics() {
  std::vector<FamilyDef> defs;
  for (const Family& f : kFamilies) defs.push_back(f.def);
  CheckFamilies(defs);
}

template <class Series>
Series& Metrics::seriesOf(std::map<LabelKey, Series>& all, const std::string& user,
                          const std::string& uid, const std::string& gid) {
  auto [it, inserted] = all.try_emplace(LabelKey{gid, uid, user});
  if (inserted) it->second.labels = LabelText(user, uid, gid);
  return it->second;
}

void Metrics::updateMetricsZr(const std::string& user, const std::string& uid,
                              const std::string& gid, const nbx::LibZRUsage& usage) {
  // The current record becomes the previous sample whatever happens below, so
  // that a scrape failing on a counter that went down lets the next one succeed.
  const nbx::LibZRUsage prev = prev_.Exchange(user + "_" + uid + "_" + gid, usage);
  checkLabels(user, uid, gid);
  std::lock_guard lock(series_mu_);
  ZrSeries& s = seriesOf(zr_series_, user, uid, gid);
  forEachRow<UsageGauge>(
      [&](const UsageGauge& r) { (s.*r.value).Set(static_cast<double>(usage.*r.field)); });
  forEachRow<UsageCounter>(
      [&](const UsageCounter& r) { addCounter(s.*r.value, usage.*r.field, prev.*r.field); });
}

void Metrics::updateMetricsFs(const std::string& user, const std::string& uid,
                              const std::string& gid, const FsQuota& quota) {
  checkLabels(user, uid, gid);
  std::lock_guard lock(series_mu_);
  FsSeries& s = seriesOf(fs_series_, user, uid, gid);
  forEachRow<QuotaGauge>(
      [&](const QuotaGauge& r) { (s.*r.value).Set(static_cast<double>(quota.*r.field)); });
}

template <class Visitor, class Series, class Value>
void Metrics::walkSeries(Visitor& visitor, const FamilyDef& family,
                         const std::map<LabelKey, Series>& all, Value Series::*value) {
  if (all.empty()) return;
  visitor.Family(family);
  for (const auto& [key, s] : all) {
    const auto& [gid, uid, user] = key;
    const std::array<Label, 3> labels = {{{"gid", gid}, {"uid", uid}, {"user", user}}};
    visitor.Sample(family, s.labels, labels, (s.*value).Value());
  }
}

template <class Visitor>
void Metrics::walkLocked(Visitor& visitor) const {
  for (const size_t i : kExpositionOrder) {
    const FamilyDef& def = kFamilies[i].def;
    std::visit(Overloaded{
                   [&](const UsageCounter& r) { walkSeries(visitor, def, zr_series_, r.value); },
                   [&](const UsageGauge& r) { walkSeries(visitor, def, zr_series_, r.value); },
                   [&](const QuotaGauge& r) { walkSeries(visitor, def, fs_series_, r.value); },
                   [&](const HandlerGauge& r) {
                     visitor.Family(def);
                     visitor.Sample(def, "", {}, (handler_.*r.value).Value());
                   },
                   [&](const HandlerCounters& r) {
                     visitor.Family(def);
                     for (const auto& [code, counter] : r.by_code) {
                       const Label label{"code", code};
                       visitor.Sample(def, std::string("{code=\"") + code + "\"}", {&label, 1},
                                      (handler_.*counter).Value());
                     }
                   },
               },
               kFamilies[i].reach);
  }
}

void Metrics::Walk(SeriesVisitor& visitor) const {
  std::lock_guard lock(series_mu_);
  walkLocked(visitor);
}

void Metrics::WriteExposition(const std::function<void(std::string_view)>& sink) {
  // Rendered straight from the series: the registry's own collect-and-serialise
  // path copies every series and formats through streams, ten times slower at
  // ten thousand users.
  // Counted out again also when the sink throws.
  struct InFlight {
    prometheus::Gauge& gauge;
    explicit InFlight(prometheus::Gauge& g) : gauge(g) { gauge.Increment(); }
    ~InFlight() { gauge.Decrement(); }
  } in_flight(handler_.in_flight);
  TextExposition text(sink);
  {
    std::lock_guard lock(series_mu_);
    walkLocked(text);
    text.Finish();
  }
  handler_.served.Increment();
}

std::string Metrics::ServeExposition() {
  std::string text;
  {
    // One allocation: grown by doubling, the text would be copied over and
    // over and briefly held twice.
    std::lock_guard lock(series_mu_);
    text.reserve(4096 + (zr_series_.size() * kRowsOf<UsageCounter, UsageGauge> +
                         fs_series_.size() * kRowsOf<QuotaGauge>)*80);
  }
  WriteExposition([&text](std::string_view piece) { text.append(piece); });
  return text;
}

}  // namespace zr::pm
