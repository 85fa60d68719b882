/*
 * Converts a Metrics object into prometheus-cpp MetricFamily values by walking it with a visitor.
 * Each Family callback opens a new family and each Sample callback appends to the family opened
 * last, so Walk must report a family before its samples. Counter families become Counter and every
 * other type becomes Gauge; labels are copied into owned strings in the order given.
 */
#include "unit/pm/registry_oracle.h"

#include <string>
#include <utility>

namespace zr::pm {
namespace {

class Collector : public SeriesVisitor {
 public:
  void Family(const FamilyDef& family) override {
    families.push_back({family.name,
                        family.help,
                        family.type == FamilyType::kCounter ? prometheus::MetricType::Counter
                                                            : prometheus::MetricType::Gauge,
                        {}});
  }

  // The pre-rendered label text is ignored; only the structured labels are used.
  void Sample(const FamilyDef& family, std::string_view /*label_text*/,
              std::span<const Label> labels, double value) override {
    prometheus::ClientMetric m;
    for (const Label& label : labels) {
      m.label.push_back({std::string(label.name), std::string(label.value)});
    }
    if (family.type == FamilyType::kCounter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    families.back().metric.push_back(std::move(m));
  }

  std::vector<prometheus::MetricFamily> families;
};

}  // namespace

std::vector<prometheus::MetricFamily> CollectFamilies(const Metrics& metrics) {
  Collector collector;
  metrics.Walk(collector);
  return std::move(collector.families);
}

}  // namespace zr::pm
