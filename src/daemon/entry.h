#pragma once

#include <string_view>

namespace zr::daemon {

enum class Role { kDaemon, kQuotaReport, kLoadReport };

/// The role of a program name: suffix "zr-stats-daemon" first, then
/// "zr-stats-quota", otherwise the load report.
Role ChooseRole(std::string_view program_name);

/// The daemon role. Returns 0 at once when not run by root (after printing
/// "Error: Permission denied"); otherwise runs until a stop signal and ends
/// the process with status 0 one loop interval later, never returning.
int RunDaemon(int argc, char** argv);

}  // namespace zr::daemon
