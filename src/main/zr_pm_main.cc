#include <malloc.h>

#include "pm/pm.h"

// The families exist and are registered before the entry runs.
int main() {
  // One heap for every server thread: scrapes take turns anyway, and with a
  // heap per thread each would keep its own megabytes of a scrape's tables.
  ::mallopt(M_ARENA_MAX, 1);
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
