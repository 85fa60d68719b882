#include "quota/quota_plugins.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "quota/repquota_csv.h"
#include "toolbelt/flags.h"
#include "toolbelt/log.h"
#include "toolbelt/subprocess.h"

namespace zr::quota {
namespace {

constexpr size_t kListCapacity = 5000;

int64_t unixMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

const std::vector<std::string>& toolArgs(QuotaKind kind) {
  static const std::vector<std::string> kUser = {"-puvn", "-O", "csv", "/"};
  static const std::vector<std::string> kGroup = {"-pgvn", "-O", "csv", "/"};
  return kind == QuotaKind::kUser ? kUser : kGroup;
}

// Runs the tool and reads its output; every failure leaves as an exception
// carrying the whole log message.
std::vector<QuotaLine> readRepquota(const std::string& program, QuotaKind kind, uint32_t min_id,
                                    toolbelt::TimeLimit time_limit) {
  const auto run = toolbelt::Subprocess(program, toolArgs(kind), {}, time_limit);
  if (run.error) {
    throw std::runtime_error("Error: cannot parse output of /usr/sbin/repquota " + *run.error);
  }
  RepquotaParse parsed = ParseRepquotaCsv(run.output, kind, min_id);
  if (parsed.error) throw std::runtime_error(*parsed.error);
  return std::move(parsed.rows);
}

}  // namespace

QuotaPlugins::QuotaPlugins(store::Database& db, std::string repquota_path, uint32_t min_uid,
                           std::function<void()> disable_quota_plugins,
                           toolbelt::TimeLimit repquota_time_limit)
    : db_(db),
      repquota_path_(std::move(repquota_path)),
      min_uid_(min_uid),
      disable_quota_plugins_(std::move(disable_quota_plugins)),
      repquota_time_limit_(repquota_time_limit) {
  InitQuotaList();
}

void QuotaPlugins::InitQuotaList() {
  user_list_.clear();
  group_list_.clear();
  user_list_.reserve(kListCapacity);
  group_list_.reserve(kListCapacity);
}

template <class Body>
void QuotaPlugins::QuotaErrorHandler(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    // In debug mode the failure ends the daemon with its message.
    if (toolbelt::IsDebug()) throw;
    toolbelt::LogLine(e.what());
    InitQuotaList();
    disable_quota_plugins_();
  }
}

void QuotaPlugins::RunUser(std::chrono::system_clock::time_point start) {
  QuotaErrorHandler([&] {
    const std::vector<QuotaLine> lines =
        readRepquota(repquota_path_, QuotaKind::kUser, min_uid_, repquota_time_limit_);
    InitQuotaList();
    const int64_t time = unixMicros(start);
    for (const QuotaLine& line : lines) {
      store::UserQuota row;
      static_cast<store::QuotaFields&>(row) = line.fields;
      row.Time = time;
      row.Uid = line.id;
      user_list_.push_back(row);
    }
    if (!user_list_.empty()) {
      try {
        store::InsertUserQuota(db_, user_list_);
      } catch (const std::exception&) {
        throw std::runtime_error("Error writting UserQuota to database");
      }
    }
    InitQuotaList();
  });
}

void QuotaPlugins::RunGroup(std::chrono::system_clock::time_point start) {
  // Groups below 1000 are system groups whatever the minimum uid says.
  constexpr uint32_t kMinGid = 1000;
  QuotaErrorHandler([&] {
    const std::vector<QuotaLine> lines =
        readRepquota(repquota_path_, QuotaKind::kGroup, kMinGid, repquota_time_limit_);
    InitQuotaList();
    const int64_t time = unixMicros(start);
    for (const QuotaLine& line : lines) {
      store::GroupQuota row;
      static_cast<store::QuotaFields&>(row) = line.fields;
      row.Time = time;
      row.Gid = line.id;
      group_list_.push_back(row);
    }
    if (!group_list_.empty()) {
      try {
        store::InsertGroupQuota(db_, group_list_);
      } catch (const std::exception&) {
        throw std::runtime_error("Error writting GroupQuota to database");
      }
    }
    InitQuotaList();
  });
}

void QuotaPlugins::Truncate(std::chrono::system_clock::time_point start,
                            std::chrono::nanoseconds keep_stats) {
  QuotaErrorHandler([&] {
    const int64_t cutoff = unixMicros(start - keep_stats);
    try {
      store::DeleteUserQuotaUpTo(db_, cutoff);
    } catch (const std::exception&) {
      throw std::runtime_error("Error deleting UserQuota from database");
    }
    try {
      store::DeleteGroupQuotaUpTo(db_, cutoff);
    } catch (const std::exception&) {
      throw std::runtime_error("Error deleting GroupQuota from database");
    }
  });
}

}  // namespace zr::quota
