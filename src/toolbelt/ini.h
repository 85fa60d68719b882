#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zr::toolbelt {

using ConfigMap = std::map<std::string, std::string>;

/// Pure: adds the key=value lines of one file's content to `into` (later keys
/// replace earlier ones). Returns the first line without "=", if any.
std::optional<std::string> ParseConfText(std::string_view content, ConfigMap& into);

/// Reads every "*.conf" file of `dir` in ascending byte order of names.
/// Unreadable directory or file: fatal. A line without "=": Abort with
/// "Error parsing configuration file <path>, error line: <line>".
ConfigMap LoadIni(const std::string& dir);

}  // namespace zr::toolbelt
