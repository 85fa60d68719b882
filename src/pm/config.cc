/*
 * Reads the exporter's INI settings. LoadPmConfig reads the file text from regular files only and
 * hands it to ParsePmConfig. ParsePmConfig lets the INI parser collect every key into a section
 * map, then picks the four settings it knows. A value rejected by ParseIntLiteral or ParseBoolWord
 * leaves the default port or false for debug_mode. Read and parse errors come back in
 * PmConfigLoad.error alongside the default config.
 */
#include "pm/config.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <map>

#include "pm/file_text.h"
#include "toolbelt/number.h"

namespace zr::pm {
namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// ini_parse_string calls this once per key, and returning 1 tells the parser to go on.
int collectKey(void* user, const char* section, const char* name, const char* value) {
  auto& sections = *static_cast<Sections*>(user);
  // A later duplicate key wins.
  sections[section][name] = value;
  return 1;
}

std::optional<std::string_view> lookup(const Sections& sections, std::string_view section,
                                       std::string_view key) {
  auto s = sections.find(section);
  if (s == sections.end()) return std::nullopt;
  // The inner map uses plain std::less, so the key is copied into a std::string to look it up.
  auto k = s->second.find(std::string(key));
  if (k == s->second.end()) return std::nullopt;
  return std::string_view(k->second);
}

}  // namespace

std::optional<int64_t> ParseIntLiteral(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int base = 10;
  // A leading 0 selects a base even without a letter: "0755" reads as octal 493 and "0x1F" as 31,
  // while a single "0" stays decimal.
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        text.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        text.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        text.remove_prefix(2);
        break;
      default:
        base = 8;
        text.remove_prefix(1);
    }
    // Rejects a bare prefix such as "0x" or "-0b".
    if (text.empty()) return std::nullopt;
  }
  // The magnitude is read unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  if (toolbelt::ParseInteger(text, magnitude, toolbelt::Signs::kNone, base) !=
      toolbelt::IntegerError::kNone) {
    return std::nullopt;
  }
  // Negative values may reach 2^63 because -2^63 fits int64_t. For magnitude 2^63, 0 - magnitude
  // wraps in unsigned arithmetic and the cast yields INT64_MIN.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::optional<bool> ParseBoolWord(std::string_view text) {
  static constexpr std::array<std::string_view, 13> kTrue = {
      "1", "t", "T", "y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 13> kFalse = {
      "0", "f", "F", "n", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

PmConfigLoad ParsePmConfig(std::string_view text) {
  PmConfigLoad load;
  Sections sections;
  const std::string content(text);
  const int rc = ini_parse_string(content.c_str(), collectKey, &sections);
  if (rc != 0) {
    // A positive code is the first line that failed to parse, and a negative one is reported as
    // out of memory.
    load.error = rc > 0 ? "line " + std::to_string(rc) + ": syntax error" : "out of memory";
    return load;
  }
  if (auto port = lookup(sections, "server", "port")) {
    // The port is normalised to decimal text, so "0x2383" becomes "9091". An unparsable port
    // leaves the default.
    if (auto value = ParseIntLiteral(*port)) load.config.port = std::to_string(*value);
  }
  if (auto address = lookup(sections, "server", "listen_address")) {
    load.config.listen_address = *address;
  }
  if (auto file = lookup(sections, "server", "web_config_file")) {
    load.config.web_config_file = *file;
  }
  // Keys before any section header are collected under the empty section name.
  if (auto debug = lookup(sections, "", "debug_mode")) {
    load.config.debug = ParseBoolWord(*debug).value_or(false);
  }
  return load;
}

PmConfigLoad LoadPmConfig(const std::string& path) {
  PmConfigLoad load;
  // The INI reader would take a directory for an empty file; only a readable
  // regular file counts as a configuration.
  std::string content;
  toolbelt::Error error = ReadFileText(path, content, /*regular_only=*/true);
  if (error) {
    load.error = std::move(error);
    return load;
  }
  load = ParsePmConfig(content);
  if (load.error) load.error = path + ": " + *load.error;
  return load;
}

}  // namespace zr::pm
