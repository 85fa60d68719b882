#include "pm/metrics.h"

#include <prometheus/check_names.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace zr::pm {
namespace {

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

// Where a family's values live: which series array, or the handler's own.
enum class Kind { kZrCounter, kZrGauge, kFsGauge, kInFlight, kRequests };

struct Family {
  FamilyDef def;
  Kind kind;
  size_t index;  // position within its series array
};

constexpr FamilyType kCounter = FamilyType::kCounter;
constexpr FamilyType kGauge = FamilyType::kGauge;

// The families in table order, then the exposition handler's own two.
constexpr std::array<Family, 20> kTable = {{
    {{"zr_cpu_usage_total", "Cumulative CPU usage", kCounter}, Kind::kZrCounter, 0},
    {{"zr_mem_usage_current", "Current memory usage", kGauge}, Kind::kZrGauge, 0},
    {{"zr_swap_usage_current", "Current swap usage", kGauge}, Kind::kZrGauge, 1},
    {{"zr_nproc_current", "Current number of processes", kGauge}, Kind::kZrGauge, 2},
    {{"zr_enters_total", "Cumulative number of enters", kCounter}, Kind::kZrCounter, 1},
    {{"zr_io_total", "Cumulative IO usage", kCounter}, Kind::kZrCounter, 2},
    {{"zr_iops_total", "Cumulative IOPS usage", kCounter}, Kind::kZrCounter, 3},
    {{"zr_cpu_fails_total", "Cumulative CPU fails", kCounter}, Kind::kZrCounter, 4},
    {{"zr_mem_fails_total", "Cumulative memory fails", kCounter}, Kind::kZrCounter, 5},
    {{"zr_swap_fails_total", "Cumulative swap fails", kCounter}, Kind::kZrCounter, 6},
    {{"zr_nproc_fails_total", "Cumulative process fails", kCounter}, Kind::kZrCounter, 7},
    {{"zr_enters_fails_total", "Cumulative enter fails", kCounter}, Kind::kZrCounter, 8},
    {{"fs_soft_limit_blocks", "Soft limit for blocks in the filesystem quota", kGauge},
     Kind::kFsGauge,
     0},
    {{"fs_hard_limit_blocks", "Hard limit for blocks in the filesystem quota", kGauge},
     Kind::kFsGauge,
     1},
    {{"fs_soft_limit_files", "Soft limit for files in the filesystem quota", kGauge},
     Kind::kFsGauge,
     2},
    {{"fs_hard_limit_files", "Hard limit for files in the filesystem quota", kGauge},
     Kind::kFsGauge,
     3},
    {{"fs_used_blocks", "Current usage of blocks in the filesystem quota", kGauge},
     Kind::kFsGauge,
     4},
    {{"fs_used_files", "Current usage of files in the filesystem quota", kGauge},
     Kind::kFsGauge,
     5},
    {{"promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.",
      kGauge},
     Kind::kInFlight,
     0},
    {{"promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.",
      kCounter},
     Kind::kRequests,
     0},
}};

constexpr std::array<const char*, 3> kRequestCodes = {"200", "500", "503"};

// Every family of the exposition, sorted by name.
const std::vector<Family>& exposedFamilies() {
  static const std::vector<Family> sorted = [] {
    std::vector<Family> all(kTable.begin(), kTable.end());
    std::sort(all.begin(), all.end(), [](const Family& a, const Family& b) {
      return std::string_view(a.def.name) < std::string_view(b.def.name);
    });
    return all;
  }();
  return sorted;
}

void appendEscapedLabel(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// `{gid="..",uid="..",user=".."}`: label names sorted, values escaped.
std::string labelText(const std::string& user, const std::string& uid, const std::string& gid) {
  std::string out = "{gid=\"";
  appendEscapedLabel(out, gid);
  out += "\",uid=\"";
  appendEscapedLabel(out, uid);
  out += "\",user=\"";
  appendEscapedLabel(out, user);
  out += "\"}";
  return out;
}

// Values as other exporters write them: integral values below 2^63 in plain
// decimal, everything else in the shortest form that reads back exactly.
void appendValue(std::string& out, double value) {
  char buf[32];
  std::to_chars_result r{};
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (value == std::trunc(value) && std::fabs(value) < 9.2e18) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value);
  }
  out.append(buf, r.ptr);
}

void appendHeader(std::string& out, const FamilyDef& family) {
  const bool counter = family.type == FamilyType::kCounter;
  out += "# HELP ";
  out += family.name;
  out += ' ';
  out += family.help;
  out += "\n# TYPE ";
  out += family.name;
  out += counter ? " counter\n" : " gauge\n";
}

void appendSample(std::string& out, const char* name, const std::string& labels, double value) {
  out += name;
  out += labels;
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

// Adds what a cumulative figure grew since the previous sample. A figure that
// went down (the limits library started counting afresh) adds nothing this
// time; the next sample counts from the lower figure.
void addCounter(prometheus::Counter& counter, int64_t current, int64_t previous) {
  // Wrapping subtraction: the difference of two signed 64-bit figures without
  // undefined overflow.
  const auto diff =
      static_cast<int64_t>(static_cast<uint64_t>(current) - static_cast<uint64_t>(previous));
  if (diff > 0) counter.Increment(static_cast<double>(diff));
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

void CheckFamilies(const std::vector<FamilyDef>& families) {
  std::vector<std::string_view> taken;
  for (const FamilyDef& f : families) {
    if (!prometheus::CheckMetricName(f.name)) {
      throw std::invalid_argument(std::string("Invalid metric name: ") + f.name);
    }
    if (std::find(taken.begin(), taken.end(), f.name) != taken.end()) {
      throw std::invalid_argument(std::string("Family name already exists: ") + f.name);
    }
    taken.emplace_back(f.name);
  }
}

Metrics::Metrics() {
  std::vector<FamilyDef> defs;
  for (const Family& f : kTable) defs.push_back(f.def);
  CheckFamilies(defs);
}

Metrics::ZrSeries& Metrics::zrSeries(const std::string& user, const std::string& uid,
                                     const std::string& gid) {
  auto [it, inserted] = zr_series_.try_emplace(LabelKey{gid, uid, user});
  if (inserted) it->second.labels = labelText(user, uid, gid);
  return it->second;
}

Metrics::FsSeries& Metrics::fsSeries(const std::string& user, const std::string& uid,
                                     const std::string& gid) {
  auto [it, inserted] = fs_series_.try_emplace(LabelKey{gid, uid, user});
  if (inserted) it->second.labels = labelText(user, uid, gid);
  return it->second;
}

void Metrics::updateMetricsZr(const std::string& user, const std::string& uid,
                              const std::string& gid, const nbx::LibZRUsage& usage) {
  // The current record becomes the previous sample whatever happens below, so
  // that a scrape failing on a counter that went down lets the next one succeed.
  const nbx::LibZRUsage prev = prev_.Exchange(user + "_" + uid + "_" + gid, usage);
  checkLabels(user, uid, gid);
  std::lock_guard lock(series_mu_);
  ZrSeries& s = zrSeries(user, uid, gid);
  s.gauges[0].Set(static_cast<double>(usage.ZrMem));
  s.gauges[1].Set(static_cast<double>(usage.ZrSwap));
  s.gauges[2].Set(static_cast<double>(usage.ZrNproc));
  addCounter(s.counters[0], usage.ZrCpu, prev.ZrCpu);
  addCounter(s.counters[1], usage.ZrEnters, prev.ZrEnters);
  addCounter(s.counters[2], usage.ZrIo, prev.ZrIo);
  addCounter(s.counters[3], usage.ZrIops, prev.ZrIops);
  addCounter(s.counters[4], usage.ZrCpuF, prev.ZrCpuF);
  addCounter(s.counters[5], usage.ZrMemF, prev.ZrMemF);
  addCounter(s.counters[6], usage.ZrSwapF, prev.ZrSwapF);
  addCounter(s.counters[7], usage.ZrNprocF, prev.ZrNprocF);
  addCounter(s.counters[8], usage.ZrEntersF, prev.ZrEntersF);
}

void Metrics::updateMetricsFs(const std::string& user, const std::string& uid,
                              const std::string& gid, const FsQuota& quota) {
  checkLabels(user, uid, gid);
  std::lock_guard lock(series_mu_);
  FsSeries& s = fsSeries(user, uid, gid);
  s.gauges[4].Set(static_cast<double>(quota.FsUsedBlocks));
  s.gauges[5].Set(static_cast<double>(quota.FsUsedFiles));
  s.gauges[0].Set(static_cast<double>(quota.FsSoftLimitBlocks));
  s.gauges[1].Set(static_cast<double>(quota.FsHardLimitBlocks));
  s.gauges[2].Set(static_cast<double>(quota.FsSoftLimitFiles));
  s.gauges[3].Set(static_cast<double>(quota.FsHardLimitFiles));
}

double Metrics::value(size_t family, const ZrSeries& s) const {
  const Family& f = exposedFamilies()[family];
  return f.kind == Kind::kZrCounter ? s.counters[f.index].Value() : s.gauges[f.index].Value();
}

double Metrics::value(size_t family, const FsSeries& s) const {
  return s.gauges[exposedFamilies()[family].index].Value();
}

void Metrics::WriteExposition(const std::function<void(std::string_view)>& sink) {
  // Rendered straight from the series: the registry's own collect-and-serialise
  // path copies every series and formats through streams, ten times slower at
  // ten thousand users.
  constexpr size_t kPiece = 64 * 1024;
  const std::vector<Family>& families = exposedFamilies();
  // Counted out again also when the sink throws.
  struct InFlight {
    prometheus::Gauge& gauge;
    explicit InFlight(prometheus::Gauge& g) : gauge(g) { gauge.Increment(); }
    ~InFlight() { gauge.Decrement(); }
  } in_flight(in_flight_);
  std::string out;
  out.reserve(kPiece + 4096);
  const auto flushFull = [&] {
    if (out.size() < kPiece) return;
    sink(out);
    out.clear();
  };
  {
    std::lock_guard lock(series_mu_);
    for (size_t i = 0; i < families.size(); ++i) {
      const Family& f = families[i];
      switch (f.kind) {
        case Kind::kZrCounter:
        case Kind::kZrGauge:
          if (zr_series_.empty()) break;
          appendHeader(out, f.def);
          for (const auto& [key, s] : zr_series_) {
            appendSample(out, f.def.name, s.labels, value(i, s));
            flushFull();
          }
          break;
        case Kind::kFsGauge:
          if (fs_series_.empty()) break;
          appendHeader(out, f.def);
          for (const auto& [key, s] : fs_series_) {
            appendSample(out, f.def.name, s.labels, value(i, s));
            flushFull();
          }
          break;
        case Kind::kInFlight:
          appendHeader(out, f.def);
          appendSample(out, f.def.name, "", in_flight_.Value());
          break;
        case Kind::kRequests:
          appendHeader(out, f.def);
          for (size_t c = 0; c < kRequestCodes.size(); ++c) {
            appendSample(out, f.def.name, std::string("{code=\"") + kRequestCodes[c] + "\"}",
                         requests_[c].Value());
          }
          break;
      }
    }
    if (!out.empty()) sink(out);
  }
  requests_[0].Increment();
}

std::string Metrics::ServeExposition() {
  std::string text;
  {
    // One allocation: grown by doubling, the text would be copied over and
    // over and briefly held twice.
    std::lock_guard lock(series_mu_);
    text.reserve(4096 + (zr_series_.size() * 12 + fs_series_.size() * 6) * 80);
  }
  WriteExposition([&text](std::string_view piece) { text.append(piece); });
  return text;
}

std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  const std::vector<Family>& families = exposedFamilies();
  const auto sample = [](FamilyType type, std::vector<prometheus::ClientMetric::Label> labels,
                         double v) {
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    if (type == FamilyType::kCounter) {
      m.counter.value = v;
    } else {
      m.gauge.value = v;
    }
    return m;
  };
  const auto labels = [](const LabelKey& key) {
    const auto& [gid, uid, user] = key;
    return std::vector<prometheus::ClientMetric::Label>{{"gid", gid}, {"uid", uid}, {"user", user}};
  };
  std::vector<prometheus::MetricFamily> out;
  std::lock_guard lock(series_mu_);
  for (size_t i = 0; i < families.size(); ++i) {
    const Family& f = families[i];
    prometheus::MetricFamily family{f.def.name,
                                    f.def.help,
                                    f.def.type == FamilyType::kCounter
                                        ? prometheus::MetricType::Counter
                                        : prometheus::MetricType::Gauge,
                                    {}};
    switch (f.kind) {
      case Kind::kZrCounter:
      case Kind::kZrGauge:
        if (zr_series_.empty()) continue;
        for (const auto& [key, s] : zr_series_)
          family.metric.push_back(sample(f.def.type, labels(key), value(i, s)));
        break;
      case Kind::kFsGauge:
        if (fs_series_.empty()) continue;
        for (const auto& [key, s] : fs_series_)
          family.metric.push_back(sample(f.def.type, labels(key), value(i, s)));
        break;
      case Kind::kInFlight:
        family.metric.push_back(sample(f.def.type, {}, in_flight_.Value()));
        break;
      case Kind::kRequests:
        for (size_t c = 0; c < kRequestCodes.size(); ++c)
          family.metric.push_back(
              sample(f.def.type, {{"code", kRequestCodes[c]}}, requests_[c].Value()));
        break;
    }
    out.push_back(std::move(family));
  }
  return out;
}

}  // namespace zr::pm
