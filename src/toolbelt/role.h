#pragma once

#include <string_view>

namespace zr::toolbelt {

enum class Role { kDaemon, kQuotaReport, kLoadReport };

/// The role of a program name: suffix "zr-stats-daemon" first, then
/// "zr-stats-quota", otherwise the load report.
inline Role ChooseRole(std::string_view program_name) {
  if (program_name.ends_with("zr-stats-daemon")) return Role::kDaemon;
  if (program_name.ends_with("zr-stats-quota")) return Role::kQuotaReport;
  return Role::kLoadReport;
}

}  // namespace zr::toolbelt
