/*
 * Serves a scrape in two phases. First, under one mutex, updateAll reads limits statistics and
 * filesystem quotas, resolves each uid to a user, and updates that user's usage and quota series,
 * then the leftover group quotas. Second, outside the lock, the handler renders the metrics,
 * gzip-compressed when the client accepts it. Any failure becomes a logged 500 answer.
 */
#include "pm/exporter.h"

#include <exception>

#include "pm/gzip.h"
#include "pm/sources.h"
#include "toolbelt/log.h"
#include "toolbelt/number.h"

namespace zr::pm {
namespace {

// Carries a data-source failure out of the locked section with its log line.
struct SourceFailure {
  std::string log_line;
};

std::optional<int64_t> parseGid(const std::string& text) {
  return toolbelt::ParseIntegerText<int64_t>(text, toolbelt::Signs::kPlusMinus);
}

}  // namespace

void SetExposition(HttpResponse& res, std::string body, bool gzip) {
  res.status = 200;
  res.SetHeader("Content-Type", kExpositionContentType);
  if (gzip) res.SetHeader("Content-Encoding", "gzip");
  res.SetHeader("Vary", "Accept-Encoding");
  res.body = std::move(body);
}

Exporter::Exporter(Metrics& metrics, ScrapeSources sources)
    : metrics_(metrics), sources_(std::move(sources)) {}

void Exporter::updateAll() {
  ZrStatsResult zr = GetZrStats(sources_.library);
  // Source errors are thrown so the handler's catch logs them and answers 500. Both checks come
  // before any update, so a failed scrape leaves metrics_ untouched.
  if (zr.error) throw SourceFailure{"Ошибка при получении статистики: " + *zr.error};
  FsStatsResult fs = GetFsStats(sources_.paths, sources_.quota_call);
  if (fs.error) throw SourceFailure{"Ошибка при получении квот: " + *fs.error};

  std::unique_ptr<UserLookup> users = sources_.users();
  for (const auto& [uid, usage] : zr.stats) {
    UserResult found = users->Lookup(uid);
    if (!found.user) {
      toolbelt::LogLine("Ошибка при получении пользователя по UID " + uid + ": " + found.error);
      continue;
    }
    const UserRecord& user = *found.user;
    metrics_.updateMetricsZr(user.name, user.uid, user.gid, usage);
    if (auto quota = fs.stats.find(user.gid); quota != fs.stats.end()) {
      metrics_.updateMetricsFs(user.name, user.uid, user.gid, quota->second);
      // Erasing the matched quota leaves in fs.stats only groups whose gid matched no resolved
      // user's gid.
      fs.stats.erase(quota);
    }
  }
  for (const auto& [gid, quota] : fs.stats) {
    const auto number = parseGid(gid);
    // Leftover groups are published with empty user and uid labels, and only for numeric gids of
    // 1000 or more; "500" or a non-numeric key is dropped.
    if (number && *number >= 1000) metrics_.updateMetricsFs("", "", gid, quota);
  }
}

void Exporter::metricsHandler(const HttpRequest& req, HttpResponse& res) {
  try {
    {
      // Samples are applied in the order they were read, so the counters never
      // see a later reading before an earlier one.
      std::lock_guard lock(scrape_mu_);
      updateAll();
    }
    // Rendering runs after the lock is released, so concurrent scrapes format at the same time.
    if (AcceptsGzip(req.Header("Accept-Encoding"))) {
      // Compressed piece by piece: the whole text never exists at once.
      GzipWriter gzip;
      metrics_.WriteExposition([&gzip](std::string_view piece) { gzip.Append(piece); });
      SetExposition(res, gzip.Finish(), true);
    } else {
      SetExposition(res, metrics_.ServeExposition(), false);
    }
  } catch (const SourceFailure& failure) {
    toolbelt::LogLine(failure.log_line);
    SetPlainError(res, 500, "Internal Server Error");
  } catch (const std::exception& e) {
    toolbelt::LogLine(std::string("Паника при обработке метрик: ") + e.what());
    SetPlainError(res, 500, "Internal Server Error");
  } catch (...) {
    toolbelt::LogLine("Паника при обработке метрик: unknown failure");
    SetPlainError(res, 500, "Internal Server Error");
  }
}

}  // namespace zr::pm
