#include <malloc.h>

#include "pm/pm.h"

// The families exist and are registered before the entry runs.
int main() {
  // A scrape builds multi-megabyte texts; with a fixed threshold they are
  // always mapped and unmapped whole instead of fragmenting the heap (the
  // default threshold grows after the first such free).
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  zr::pm::Metrics metrics;
  zr::nbx::RealLimitsLibrary library;
  zr::pm::PmEnvironment env{
      .paths = {},
      .library = library,
      .users = [] { return std::make_unique<zr::pm::SystemUserLookup>(); },
      .quota_call = zr::fsquota::SystemQuotaCall,
  };
  return zr::pm::RunPm(metrics, env);
}
