#pragma once

#include <string>
#include <string_view>

namespace zr::toolbelt {

/// Returns the local time as "YYYY/MM/DD HH:MM:SS " (with the trailing blank).
std::string LogPrefix();

/// Writes the prefix, the message and a newline to standard error in one write.
/// Thread-safe.
void LogLine(std::string_view message);

}  // namespace zr::toolbelt
