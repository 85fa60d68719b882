#include "pm/exporter.h"

#include <malloc.h>

#include <charconv>
#include <exception>

#include "pm/sources.h"
#include "toolbelt/log.h"

namespace zr::pm {
namespace {

// Carries a data-source failure out of the locked section with its log line.
struct SourceFailure {
  std::string log_line;
};

std::optional<int64_t> parseGid(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;
  }
  int64_t value = 0;
  const char* last = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), last, value);
  if (digits.empty() || ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

}  // namespace

void SetPlainError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

Exporter::Exporter(Metrics& metrics, ScrapeSources sources)
    : metrics_(metrics), sources_(std::move(sources)) {}

void Exporter::updateAll() {
  ZrStatsResult zr = GetZrStats(sources_.library);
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
      fs.stats.erase(quota);
    }
  }
  for (const auto& [gid, quota] : fs.stats) {
    const auto number = parseGid(gid);
    if (number && *number >= 1000) metrics_.updateMetricsFs("", "", gid, quota);
  }
}

void Exporter::metricsHandler(const httplib::Request& /*req*/, httplib::Response& res) {
  try {
    {
      // Samples are applied in the order they were read, so the counters never
      // see a later reading before an earlier one.
      std::lock_guard lock(scrape_mu_);
      updateAll();
    }
    res.status = 200;
    // Moved, not copied: at ten thousand users the exposition is megabytes.
    res.body = metrics_.ServeExposition();
    res.set_header("Content-Type", kExpositionContentType);
    // A scrape's tables are megabytes at ten thousand users and each server
    // thread keeps its own heap; hand what they freed back to the system.
    ::malloc_trim(0);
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
