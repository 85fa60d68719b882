#pragma once

#include <prometheus/metric_family.h>

#include <vector>

#include "pm/metrics.h"

namespace zr::pm {

/// Returns every family of `metrics` with its series in exposition order, in
/// the registry's data model, so that the registry's own serialiser can render
/// what our exposition writer should have written.
std::vector<prometheus::MetricFamily> CollectFamilies(const Metrics& metrics);

}  // namespace zr::pm
