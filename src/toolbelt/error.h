#pragma once

#include <optional>
#include <string>

namespace zr::toolbelt {

/// An operation's error text; an empty optional means success.
using Error = std::optional<std::string>;

/// Returns the system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

}  // namespace zr::toolbelt
