#pragma once

#include <string>
#include <string_view>

namespace zr::pm {

/// Returns true when `text` is valid UTF-8 (no overlong forms, no surrogates). Pure.
bool IsValidUtf8(std::string_view text);

/// Returns `text` in double quotes with special characters and invalid UTF-8
/// bytes escaped (\n, \t, \", \\, \xff, \u0085...). Pure.
std::string QuoteText(std::string_view text);

}  // namespace zr::pm
