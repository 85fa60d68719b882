#include "pm/pm.h"

// The families exist and are registered before the entry runs.
int main() {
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
