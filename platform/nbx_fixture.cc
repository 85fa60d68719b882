#include "nbx_fixture.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

namespace zr::platform {
namespace {

// One fixture field: its name as written in a record line, its byte offset from the start of
// zr_user_stat, and its width.
struct FieldSpec {
  std::string_view name;
  size_t offset;
  size_t width;  // bytes: 4 or 8
};

// Offsets of the nested limit and usage structs, added to a member's own offset to give its place
// in the whole record.
constexpr size_t kLimits = offsetof(zr_user_stat, zrus_limits);
constexpr size_t kUsage = offsetof(zr_user_stat, zrus_usage);

// #f makes the fixture name the member's own name, and sizeof gives its width.
#define ZR_LIMIT(f) \
  FieldSpec { #f, kLimits + offsetof(libzr_settings, f), sizeof(libzr_settings::f) }
#define ZR_USAGE(f) \
  FieldSpec { #f, kUsage + offsetof(libzr_usage, f), sizeof(libzr_usage::f) }

constexpr FieldSpec kFields[] = {
    FieldSpec{"zrus_id", offsetof(zr_user_stat, zrus_id), 4},
    FieldSpec{"zrus_rid", offsetof(zr_user_stat, zrus_rid), 4},
    ZR_LIMIT(zr_cpu),
    ZR_LIMIT(zr_cpu_w),
    ZR_LIMIT(zr_memory_phy),
    ZR_LIMIT(zr_swap),
    ZR_LIMIT(zr_nproc),
    ZR_LIMIT(zr_enters),
    ZR_LIMIT(zr_io),
    ZR_LIMIT(zr_iops),
    ZR_USAGE(zru_now),
    ZR_USAGE(zru_cpu),
    ZR_USAGE(zru_mem),
    ZR_USAGE(zru_swap),
    ZR_USAGE(zru_nproc),
    ZR_USAGE(zru_enters),
    ZR_USAGE(zru_io),
    ZR_USAGE(zru_iops),
    ZR_USAGE(zru_memf),
    ZR_USAGE(zru_swapf),
    ZR_USAGE(zru_nprocf),
    ZR_USAGE(zru_nsessf),
    ZR_USAGE(zru_cpuf),
    ZR_USAGE(zru_iof),
    ZR_USAGE(zru_iopsf),
};

#undef ZR_LIMIT
#undef ZR_USAGE

// Linear search; nullptr for an unknown name, which parseRecord treats as a malformed line.
const FieldSpec* findField(std::string_view name) {
  for (const FieldSpec& f : kFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A decimal that fits the field's width either as signed or as unsigned
// value; returned as its two's complement bit pattern.
std::optional<uint64_t> parseBits(std::string_view text, size_t width) {
  // from_chars takes no '+' or blanks, so "+5" and " 5" fail, as does the empty value of "name=".
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.front() == '-') {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    if (width == 4 && v < std::numeric_limits<int32_t>::min()) return std::nullopt;
    // For example "-1" gives all ones, and at width 4 store keeps only the low 32 bits,
    // 0xFFFFFFFF.
    return static_cast<uint64_t>(v);
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  // At width 4, "4294967295" passes as unsigned but "4294967296" fails; at width 8, from_chars
  // itself reports overflow.
  if (width == 4 && v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return v;
}

// Copies the bytes in host byte order; a 4-byte field gets the low half of bits, which is the
// 32-bit two's complement of a negative value.
void store(zr_user_stat& rec, const FieldSpec& f, uint64_t bits) {
  auto* base = reinterpret_cast<unsigned char*>(&rec);
  if (f.width == 4) {
    const auto narrow = static_cast<uint32_t>(bits);
    std::memcpy(base + f.offset, &narrow, sizeof narrow);
  } else {
    std::memcpy(base + f.offset, &bits, sizeof bits);
  }
}

// Strips '\r' too, so CRLF fixtures parse; a line of blanks only becomes empty.
std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits at runs of blanks and tabs.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // No empty words are kept, so a trimmed non-empty line always yields a first word that starts
    // with a non-blank.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool splitPair(std::string_view word, std::string_view& name, std::string_view& value) {
  const auto eq = word.find('=');
  // Splits at the first '='; "=5" fails, while "a=" passes here and fails later in parseBits.
  if (eq == std::string_view::npos || eq == 0) return false;
  name = word.substr(0, eq);
  value = word.substr(eq + 1);
  return true;
}

// Returns false when the line is malformed.
bool parseDirective(const std::vector<std::string_view>& w, Snapshot& snap) {
  if (w[0] == "@init_fail") {
    InitFailure fail;
    for (size_t i = 1; i < w.size(); ++i) {
      std::string_view name, value;
      if (!splitPair(w[i], name, value)) return false;
      const auto bits = parseBits(value, 4);
      if (!bits) return false;
      if (name == "errno") {
        // The value is parsed at width 4 and read as int32, so "errno=-1" and "errno=4294967295"
        // both give -1; a repeated key keeps its last value.
        fail.err = static_cast<int>(static_cast<int32_t>(*bits));
      } else if (name == "flags") {
        fail.flags = static_cast<uint32_t>(*bits);
      } else {
        return false;
      }
    }
    snap.init_fail = fail;
    return true;
  }
  if (w[0] == "@get_limits_fail") {
    // A bare "@get_limits_fail" with no pair gives result 0.
    int32_t result = 0;
    for (size_t i = 1; i < w.size(); ++i) {
      std::string_view name, value;
      if (!splitPair(w[i], name, value) || name != "result") return false;
      const auto bits = parseBits(value, 4);
      if (!bits) return false;
      result = static_cast<int32_t>(*bits);
    }
    snap.get_limits_fail = result;
    return true;
  }
  // Any other '@' word is malformed.
  return false;
}

bool parseRecord(const std::vector<std::string_view>& w, Snapshot& snap) {
  // Zero-initialised, so fields the line does not name stay 0; a name given twice keeps its last
  // value.
  zr_user_stat rec{};
  for (std::string_view word : w) {
    std::string_view name, value;
    if (!splitPair(word, name, value)) return false;
    const FieldSpec* f = findField(name);
    if (f == nullptr) return false;
    const auto bits = parseBits(value, f->width);
    if (!bits) return false;
    store(rec, *f, *bits);
  }
  snap.records.push_back(rec);
  return true;
}

// Splits the text at lines "---" (surrounding blanks ignored).
std::vector<std::string_view> splitSnapshots(std::string_view text) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  size_t pos = 0;
  // The loop runs once more at pos == size, so a final line after a last '\n' is still checked.
  // Example: "a\n---\nb" gives "a\n" and "b".
  while (pos <= text.size()) {
    const size_t nl = std::min(text.find('\n', pos), text.size());
    if (trim(text.substr(pos, nl - pos)) == "---") {
      out.push_back(text.substr(begin, pos - begin));
      begin = nl + 1;
    }
    pos = nl + 1;
  }
  // begin is size+1 when "---" is the last line and no newline follows it; the last part is then
  // empty.
  out.push_back(begin <= text.size() ? text.substr(begin) : std::string_view{});
  return out;
}

Snapshot parseSnapshot(std::string_view text) {
  Snapshot snap;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto w = words(line);
    const bool ok = w[0].front() == '@' ? parseDirective(w, snap) : parseRecord(w, snap);
    // Records parsed before the bad line stay in the snapshot, but init_fail is set.
    if (!ok) {
      snap.init_fail = InitFailure{EINVAL, 0};
      break;
    }
  }
  return snap;
}

}  // namespace

std::vector<Snapshot> ParseFixture(std::string_view text) {
  std::vector<Snapshot> out;
  // splitSnapshots returns at least one part, so even an empty text yields one empty snapshot.
  for (std::string_view part : splitSnapshots(text)) out.push_back(parseSnapshot(part));
  return out;
}

Snapshot ParseFixtureReading(std::string_view text, uint64_t reading) {
  std::istringstream in{std::string(text)};
  return ReadFixtureReading(in, reading);
}

Snapshot ReadFixtureReading(std::istream& in, uint64_t reading) {
  // Reading 0 is treated as reading 1.
  const uint64_t want = reading == 0 ? 1 : reading;
  uint64_t index = 1;
  std::streampos last_start = in.tellg();
  std::string line;
  // Skip the earlier snapshots unparsed, remembering where the last one
  // seen starts: with fewer snapshots than readings, the last one repeats.
  while (index < want && std::getline(in, line)) {
    if (trim(line) == "---") {
      ++index;
      last_start = in.tellg();
    }
  }
  // The stream ended first, so its eof and fail flags are cleared before seeking back. Example:
  // two snapshots and reading 5 stop with index 2 and reparse snapshot 2.
  if (index < want) {
    in.clear();
    in.seekg(last_start);
  }
  Snapshot snap;
  while (std::getline(in, line)) {
    const std::string_view t = trim(line);
    // Parsing stops at the next separator, so later snapshots are never read.
    if (t == "---") break;
    if (t.empty() || t.front() == '#') continue;
    const auto w = words(t);
    const bool ok = w[0].front() == '@' ? parseDirective(w, snap) : parseRecord(w, snap);
    if (!ok) {
      snap.init_fail = InitFailure{EINVAL, 0};
      break;
    }
  }
  return snap;
}

const Snapshot& SnapshotForReading(const std::vector<Snapshot>& snapshots, uint64_t reading) {
  const uint64_t index = reading == 0 ? 0 : reading - 1;
  // The vector must not be empty, which ParseFixture guarantees; reading 0 maps to the first
  // snapshot.
  return snapshots[index < snapshots.size() ? index : snapshots.size() - 1];
}

}  // namespace zr::platform
