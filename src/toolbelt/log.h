#pragma once

#include <string>
#include <string_view>

namespace zr::toolbelt {

/// Returns the local time as "YYYY/MM/DD HH:MM:SS " (with the trailing blank).
std::string LogPrefix();

/// Writes the prefix, the message and a newline to standard error in one write.
/// Thread-safe.
void LogLine(std::string_view message);

/// LogLine for a failure that may repeat every run: writes `message` only when
/// `logged` is false, then sets it. The caller clears `logged` once the step
/// succeeds, so the next failure is written again.
void LogOnce(bool& logged, std::string_view message);

}  // namespace zr::toolbelt
