#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zr::toolbelt {

/// Duration text as people read it: "0s", "5s", "1m0s", "1h0m0s", "1.5s",
/// "500ms", "2µs", "-1m30s".
std::string FormatDuration(std::chrono::nanoseconds d);

/// Parses a possibly signed sequence of decimal numbers with optional fractions
/// and units h, m, s, ms, us, µs, ns ("1h30m", "2.5h", "-90s", "0").
/// Returns nullopt and sets `error` (e.g. `time: invalid duration "90x"`) on failure.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text, std::string& error);

}  // namespace zr::toolbelt
