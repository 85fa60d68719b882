#pragma once

#include <span>
#include <string>

namespace zr::toolbelt {

struct DebugFlags {
  bool debug = false;
  bool verbose = false;
};

/// Pure rule: debug when an environment entry is exactly "ZRSTATS_DEBUG=1" or an
/// argument is exactly "--debug"; verbose when debug, or "ZRSTATS_VERBOSE=1" /
/// "--verbose".
DebugFlags ComputeDebugFlags(std::span<const std::string> environment,
                             std::span<const std::string> args);

/// Sets Debug, Verbose and ToolbeltVerbose from the process environment and argv.
void CheckDebug(int argc, const char* const* argv);

/// Process-wide flags (written at start, read afterwards). Thread-safe.
bool IsDebug();
bool IsVerbose();
/// Sets the flags directly (and ToolbeltVerbose to flags.verbose); for start-up and tests.
void SetDebugFlags(DebugFlags flags);

}  // namespace zr::toolbelt
