#include "pm/metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace zr::pm {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Labels;

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when invalid.
size_t utf8Length(std::string_view text, size_t i, char32_t& rune) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    rune = b0 & 0x1f;
    min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    rune = b0 & 0x0f;
    min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i + k) & 0x3f);
  }
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

void checkLabels(const std::string& user, const std::string& uid, const std::string& gid) {
  const std::array<std::pair<const char*, const std::string*>, 3> labels = {
      {{"user", &user}, {"uid", &uid}, {"gid", &gid}}};
  for (const auto& [name, value] : labels) {
    if (!IsValidUtf8(*value)) {
      throw MetricsError(std::string("label ") + name + ": value " + QuoteText(*value) +
                         " is not valid UTF-8");
    }
  }
}

void addCounter(Family<Counter>& family, const Labels& labels, int64_t current, int64_t previous) {
  // Wrapping subtraction: the difference of two signed 64-bit figures as the
  // counters' owner computes it, without undefined overflow.
  const auto diff =
      static_cast<int64_t>(static_cast<uint64_t>(current) - static_cast<uint64_t>(previous));
  auto& counter = family.Add(labels);
  // The registry silently ignores a negative increment; a counter must never go down.
  if (diff < 0) throw MetricsError("counter cannot decrease in value");
  counter.Increment(static_cast<double>(diff));
}

template <class T>
Family<T>& build(prometheus::Registry& registry, const char* name, const char* help) {
  if constexpr (std::is_same_v<T, Counter>) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
  } else {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
  }
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  char32_t rune = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8Length(text, i, rune);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t len = utf8Length(text, i, rune);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (rune) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (rune < 0x20 || rune == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(rune));
          out += buf;
        } else if (rune >= 0x80 && rune < 0xa0) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

nbx::LibZRUsage PrevSampleTable::Exchange(const std::string& key, const nbx::LibZRUsage& current) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = table_.try_emplace(key, current);
  if (inserted) return nbx::LibZRUsage{};
  return std::exchange(it->second, current);
}

std::optional<nbx::LibZRUsage> PrevSampleTable::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

size_t PrevSampleTable::Size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

Metrics::Metrics()
    : registry_(
          std::make_shared<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)) {
  auto& r = *registry_;
  cpu_usage_ = &build<Counter>(r, "zr_cpu_usage_total", "Cumulative CPU usage");
  mem_usage_ = &build<Gauge>(r, "zr_mem_usage_current", "Current memory usage");
  swap_usage_ = &build<Gauge>(r, "zr_swap_usage_current", "Current swap usage");
  nproc_ = &build<Gauge>(r, "zr_nproc_current", "Current number of processes");
  enters_ = &build<Counter>(r, "zr_enters_total", "Cumulative number of enters");
  io_ = &build<Counter>(r, "zr_io_total", "Cumulative IO usage");
  iops_ = &build<Counter>(r, "zr_iops_total", "Cumulative IOPS usage");
  cpu_fails_ = &build<Counter>(r, "zr_cpu_fails_total", "Cumulative CPU fails");
  mem_fails_ = &build<Counter>(r, "zr_mem_fails_total", "Cumulative memory fails");
  swap_fails_ = &build<Counter>(r, "zr_swap_fails_total", "Cumulative swap fails");
  nproc_fails_ = &build<Counter>(r, "zr_nproc_fails_total", "Cumulative process fails");
  enters_fails_ = &build<Counter>(r, "zr_enters_fails_total", "Cumulative enter fails");
  fs_soft_blocks_ =
      &build<Gauge>(r, "fs_soft_limit_blocks", "Soft limit for blocks in the filesystem quota");
  fs_hard_blocks_ =
      &build<Gauge>(r, "fs_hard_limit_blocks", "Hard limit for blocks in the filesystem quota");
  fs_soft_files_ =
      &build<Gauge>(r, "fs_soft_limit_files", "Soft limit for files in the filesystem quota");
  fs_hard_files_ =
      &build<Gauge>(r, "fs_hard_limit_files", "Hard limit for files in the filesystem quota");
  fs_used_blocks_ =
      &build<Gauge>(r, "fs_used_blocks", "Current usage of blocks in the filesystem quota");
  fs_used_files_ =
      &build<Gauge>(r, "fs_used_files", "Current usage of files in the filesystem quota");
  in_flight_ = &build<Gauge>(r, "promhttp_metric_handler_requests_in_flight",
                             "Current number of scrapes being served.")
                    .Add({});
  auto& requests = build<Counter>(r, "promhttp_metric_handler_requests_total",
                                  "Total number of scrapes by HTTP status code.");
  requests_200_ = &requests.Add({{"code", "200"}});
  requests.Add({{"code", "500"}});
  requests.Add({{"code", "503"}});
}

void Metrics::updateMetricsZr(const std::string& user, const std::string& uid,
                              const std::string& gid, const nbx::LibZRUsage& usage) {
  // The current record becomes the previous sample whatever happens below, so
  // that a scrape failing on a counter that went down lets the next one succeed.
  const nbx::LibZRUsage prev = prev_.Exchange(user + "_" + uid + "_" + gid, usage);
  checkLabels(user, uid, gid);
  const Labels labels = {{"user", user}, {"uid", uid}, {"gid", gid}};
  mem_usage_->Add(labels).Set(static_cast<double>(usage.ZrMem));
  swap_usage_->Add(labels).Set(static_cast<double>(usage.ZrSwap));
  nproc_->Add(labels).Set(static_cast<double>(usage.ZrNproc));
  addCounter(*cpu_usage_, labels, usage.ZrCpu, prev.ZrCpu);
  addCounter(*enters_, labels, usage.ZrEnters, prev.ZrEnters);
  addCounter(*io_, labels, usage.ZrIo, prev.ZrIo);
  addCounter(*iops_, labels, usage.ZrIops, prev.ZrIops);
  addCounter(*cpu_fails_, labels, usage.ZrCpuF, prev.ZrCpuF);
  addCounter(*mem_fails_, labels, usage.ZrMemF, prev.ZrMemF);
  addCounter(*swap_fails_, labels, usage.ZrSwapF, prev.ZrSwapF);
  addCounter(*nproc_fails_, labels, usage.ZrNprocF, prev.ZrNprocF);
  addCounter(*enters_fails_, labels, usage.ZrEntersF, prev.ZrEntersF);
}

void Metrics::updateMetricsFs(const std::string& user, const std::string& uid,
                              const std::string& gid, const FsQuota& quota) {
  checkLabels(user, uid, gid);
  const Labels labels = {{"user", user}, {"uid", uid}, {"gid", gid}};
  fs_used_blocks_->Add(labels).Set(static_cast<double>(quota.FsUsedBlocks));
  fs_used_files_->Add(labels).Set(static_cast<double>(quota.FsUsedFiles));
  fs_soft_blocks_->Add(labels).Set(static_cast<double>(quota.FsSoftLimitBlocks));
  fs_hard_blocks_->Add(labels).Set(static_cast<double>(quota.FsHardLimitBlocks));
  fs_soft_files_->Add(labels).Set(static_cast<double>(quota.FsSoftLimitFiles));
  fs_hard_files_->Add(labels).Set(static_cast<double>(quota.FsHardLimitFiles));
}

std::string Metrics::ServeExposition() {
  in_flight_->Increment();
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  in_flight_->Decrement();
  // Sorted like other exporters' output, so that scrapes are stable to read and compare.
  std::sort(families.begin(), families.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& family : families) {
    std::sort(family.metric.begin(), family.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  std::string text = prometheus::TextSerializer().Serialize(families);
  requests_200_->Increment();
  return text;
}

}  // namespace zr::pm
