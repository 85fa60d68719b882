#pragma once

#include <chrono>

#include "fsquota/quotactl.h"
#include "nbx/limits_library.h"
#include "pm/metrics.h"
#include "pm/users.h"
#include "toolbelt/paths.h"

namespace zr::pm {

/// Everything the exporter's entry uses from outside.
struct PmEnvironment {
  toolbelt::Paths paths;
  nbx::LimitsLibrary& library;
  UserLookupFactory users;
  fsquota::QuotaCall quota_call;
  std::chrono::steady_clock::duration shutdown_deadline = std::chrono::seconds(5);
};

/// The exporter's entry: loads pm.ini and the web configuration file it names,
/// serves `/metrics` until SIGHUP, SIGINT, SIGTERM or SIGQUIT, then shuts down
/// gracefully. Returns 0 after a graceful stop, 1 when the web configuration
/// file is unusable (before the port opens); ends the process with 1 on a
/// listen failure or a failed shutdown.
/// Must run on the main thread before any other thread exists.
int RunPm(Metrics& metrics, const PmEnvironment& env);

}  // namespace zr::pm
