#pragma once

#include <string>

#include "toolbelt/error.h"

namespace zr::pm {

/// Reads the whole file into `content` (lines of any length). With
/// `regular_only`, anything but a regular file is refused after opening.
toolbelt::Error ReadFileText(const std::string& path, std::string& content, bool regular_only);

}  // namespace zr::pm
