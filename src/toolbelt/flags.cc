/*
 * Holds the process-wide debug and verbose switches. CheckDebug copies the environment and
 * arguments into strings, ComputeDebugFlags decides the flags from them, and SetDebugFlags stores
 * them in atomics and also sets ToolbeltVerbose.
 */
#include "toolbelt/flags.h"

#include <unistd.h>

#include <atomic>
#include <string_view>
#include <vector>

#include "toolbelt/fatal.h"

namespace zr::toolbelt {
namespace {

std::atomic<bool> debug_flag{false};
std::atomic<bool> verbose_flag{false};

bool contains(std::span<const std::string> list, std::string_view text) {
  for (const auto& item : list) {
    if (item == text) return true;
  }
  return false;
}

}  // namespace

DebugFlags ComputeDebugFlags(std::span<const std::string> environment,
                             std::span<const std::string> args) {
  DebugFlags flags;
  // Only exact entries count: "ZRSTATS_DEBUG=0" or "--debug=1" set nothing.
  flags.debug = contains(environment, "ZRSTATS_DEBUG=1") || contains(args, "--debug");
  flags.verbose =
      flags.debug || contains(environment, "ZRSTATS_VERBOSE=1") || contains(args, "--verbose");
  return flags;
}

void CheckDebug(int argc, const char* const* argv) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  // ComputeDebugFlags stays free of process state, so tests can call it with any lists.
  SetDebugFlags(ComputeDebugFlags(environment, args));
}

bool IsDebug() { return debug_flag.load(std::memory_order_relaxed); }

bool IsVerbose() { return verbose_flag.load(std::memory_order_relaxed); }

void SetDebugFlags(DebugFlags flags) {
  debug_flag.store(flags.debug, std::memory_order_relaxed);
  verbose_flag.store(flags.verbose, std::memory_order_relaxed);
  // Verbose also makes FatalError abort with a stack trace.
  SetToolbeltVerbose(flags.verbose);
}

}  // namespace zr::toolbelt
