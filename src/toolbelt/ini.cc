/*
 * Reads configuration from the ".conf" files of a directory into one ConfigMap. LoadIni lists the
 * directory, sorts the names and hands each file's text to ParseConfText. ParseConfText splits
 * each "key=value" line at its first '=' and trims both sides with trimSpace. trimSpace decodes
 * UTF-8 at both ends with decodeFront and decodeBack, and strips the characters that isSpaceRune
 * accepts. A line without '=' stops loading through Abort.
 */
#include "toolbelt/ini.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "toolbelt/fatal.h"
#include "toolbelt/files.h"
#include "toolbelt/verbose_log.h"

namespace zr::toolbelt {
namespace {

// White space as Unicode defines it, so a value copied with a no-break or
// other Unicode blank around it still reads as intended.
bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // This range holds the Unicode spaces of differing widths.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the UTF-8 character at the start of `s`; returns its length, or 0 when
// the bytes are not valid UTF-8 (never white space then).
size_t decodeFront(std::string_view s, uint32_t& rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms (below min), surrogate halves and values past 0x10FFFF count as invalid.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Length of the UTF-8 character that ends `s`, 0 when invalid.
size_t decodeBack(std::string_view s, uint32_t& rune) {
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    unsigned char b = static_cast<unsigned char>(s[s.size() - len]);
    // A UTF-8 character has at most four bytes, so at most three continuation bytes are stepped
    // over.
    if ((b & 0xC0) == 0x80) continue;  // continuation byte, look further back
    return decodeFront(s.substr(s.size() - len), rune) == len ? len : 0;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  uint32_t rune = 0;
  // Trimming stops at the first byte that does not decode, since it is never taken as white space.
  while (size_t n = decodeFront(s, rune)) {
    if (!isSpaceRune(rune)) break;
    s.remove_prefix(n);
  }
  while (size_t n = decodeBack(s, rune)) {
    if (!isSpaceRune(rune)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool hasConfSuffix(std::string_view name) {
  constexpr std::string_view kSuffix = ".conf";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

std::optional<std::string> ParseConfText(std::string_view content, ConfigMap& into) {
  size_t start = 0;
  // Using <= also handles the text after the last newline; content ending in '\n' leaves an empty
  // last line, which is skipped.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // Only a '#' in the first column marks a comment; an indented one still needs an '='.
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::string(line);
    // The value may contain '=' itself: "a = b=c" gives key "a", value "b=c".
    into[std::string(trimSpace(line.substr(0, eq)))] = std::string(trimSpace(line.substr(eq + 1)));
  }
  return std::nullopt;
}

ConfigMap LoadIni(const std::string& dir) {
  std::vector<std::string> names;
  for (const DirEntry& entry : CheckReadDir(dir)) names.push_back(entry.name);
  // Sorting gives a fixed order, such as "10-a.conf" before "20-b.conf", whatever order the
  // directory lists them in.
  std::sort(names.begin(), names.end());
  ConfigMap config;
  for (const std::string& name : names) {
    if (!hasConfSuffix(name)) continue;
    std::string path = dir + "/" + name;
    if (ToolbeltVerbose()) LogLine(JoinOperands("Reading: ", path));
    std::string content = CheckReadFile(path);
    if (std::optional<std::string> bad_line = ParseConfText(content, config)) {
      // A bad line ends the process through Abort, with a stack trace, even when verbose is off.
      Abort("Error parsing configuration file " + path + ", error line: " + *bad_line);
    }
  }
  return config;
}

}  // namespace zr::toolbelt
