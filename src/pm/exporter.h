#pragma once

#include <mutex>
#include <string>

#include "fsquota/quotactl.h"
#include "nbx/limits_library.h"
#include "pm/http_service.h"
#include "pm/metrics.h"
#include "pm/users.h"
#include "toolbelt/paths.h"

namespace zr::pm {

inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Where a scrape reads from: the limits library, the user database, the fixed
/// paths (group file, mount table) and the quota system call.
struct ScrapeSources {
  nbx::LimitsLibrary& library;
  UserLookupFactory users;
  toolbelt::Paths paths;
  fsquota::QuotaCall quota_call;
};

/// Serves scrapes: reads every source afresh, updates the metric families and
/// answers with their exposition. Thread-safe: concurrent scrapes read and
/// apply their samples one after another, and render concurrently.
class Exporter {
 public:
  Exporter(Metrics& metrics, ScrapeSources sources);

  /// Serves one scrape into `res`: 200 with the exposition, or 500 "Internal
  /// Server Error" after logging why. Never throws. Thread-safe.
  void metricsHandler(const HttpRequest& req, HttpResponse& res);

 private:
  void updateAll();

  Metrics& metrics_;
  ScrapeSources sources_;
  std::mutex scrape_mu_;
};

/// Sets a 200 answer carrying an exposition `body`, gzip-compressed when `gzip`
/// says so.
void SetExposition(HttpResponse& res, std::string body, bool gzip);

}  // namespace zr::pm
