#include "proc_usage.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace zr::platform {
namespace {

// The leading decimal of `s`; with `whole`, nothing may follow it.
std::optional<uint64_t> parseUnsigned(std::string_view s, bool whole = false) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects text with no leading digit, including a leading blank or '-'. Example: "1234 kB" gives
  // 1234 unless whole is set.
  if (ec != std::errc() || ptr == s.data()) return std::nullopt;
  if (whole && ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view skipBlanks(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

// Value of a "Key:\t<number> kB" line in bytes.
std::optional<int64_t> kibLine(std::string_view rest) {
  const auto v = parseUnsigned(skipBlanks(rest));
  if (!v) return std::nullopt;
  // Example: "\t 1024 kB" gives 1048576 bytes.
  return static_cast<int64_t>(*v * 1024);
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  // The buffer passed in is overwritten, so ReadProcUsage reuses one string for every file.
  out = ss.str();
  return true;
}

}  // namespace

std::optional<uint64_t> ParseStatTicks(std::string_view stat) {
  // The command name (field 2) is in parentheses and may hold blanks and ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // rfind finds the last ')', so a name such as "a) b" does not shift the field count.
  std::string_view rest = stat.substr(close + 1);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  uint64_t utime = 0;
  uint64_t stime = 0;
  for (int field = 3; field <= 15; ++field) {
    rest = skipBlanks(rest);
    const auto end = rest.find_first_of(" \t\n");
    const std::string_view word = rest.substr(0, end);
    // A stat text with fewer than 15 fields gives nullopt.
    if (word.empty()) return std::nullopt;
    if (field == 14 || field == 15) {
      const auto v = parseUnsigned(word, true);
      if (!v) return std::nullopt;
      (field == 14 ? utime : stime) = *v;
    }
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  return utime + stime;
}

bool ParseStatus(std::string_view status, ProcessUsage& usage) {
  bool have_uid = false;
  while (!status.empty()) {
    const auto nl = status.find('\n');
    const std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view{} : status.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 1);
    if (key == "Uid") {
      // Only the first number of the Uid line is read, the real uid; a later Uid line would
      // overwrite it.
      const auto v = parseUnsigned(skipBlanks(rest));
      if (!v) return false;
      usage.uid = static_cast<uint32_t>(*v);
      have_uid = true;
    } else if (key == "VmRSS") {
      // Processes without a VmRSS or VmSwap line, or with a malformed value, count 0 bytes there.
      usage.rss_bytes = kibLine(rest).value_or(0);
    } else if (key == "VmSwap") {
      usage.swap_bytes = kibLine(rest).value_or(0);
    }
  }
  return have_uid;
}

std::vector<zr_user_stat> SumPerUser(const std::vector<ProcessUsage>& processes, uint64_t now_us,
                                     uint64_t ticks_per_second) {
  std::map<uint32_t, zr_user_stat> per_uid;
  for (const ProcessUsage& p : processes) {
    // std::map keeps the output in uid order, and operator[] starts each new uid with a zeroed
    // record.
    zr_user_stat& rec = per_uid[p.uid];
    rec.zrus_id = p.uid;
    libzr_usage& u = rec.zrus_usage;
    u.zru_nproc += 1;
    // Multiplying before dividing keeps precision. Example: 250 ticks at 100 per second give
    // 2500000 µs. ticks_per_second must be non-zero.
    u.zru_cpu += static_cast<int64_t>(p.cpu_ticks * 1000000 / ticks_per_second);
    u.zru_mem += p.rss_bytes;
    u.zru_swap += p.swap_bytes;
  }
  std::vector<zr_user_stat> out;
  out.reserve(per_uid.size());
  for (auto& [uid, rec] : per_uid) {
    rec.zrus_usage.zru_now = now_us;
    out.push_back(rec);
  }
  return out;
}

std::vector<zr_user_stat> ReadProcUsage() {
  std::vector<ProcessUsage> processes;
  // If /proc cannot be opened the process list stays empty, and the result is no records.
  if (DIR* dir = opendir("/proc")) {
    std::string text;
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      // Only all-digit entries are processes.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
      const std::string base = "/proc/" + std::string(name);
      // A process may end between the two reads; it is then left out.
      ProcessUsage p;
      if (!readFile(base + "/status", text) || !ParseStatus(text, p)) continue;
      if (!readFile(base + "/stat", text)) continue;
      const auto ticks = ParseStatTicks(text);
      if (!ticks) continue;
      p.cpu_ticks = *ticks;
      processes.push_back(p);
    }
    closedir(dir);
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Microseconds: tv_sec times one million plus tv_nsec divided by 1000.
  const uint64_t now_us =
      static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  const long ticks = sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure, and 100 ticks per second is used then, which also avoids a
  // division by zero.
  return SumPerUser(processes, now_us, ticks > 0 ? static_cast<uint64_t>(ticks) : 100);
}

}  // namespace zr::platform
