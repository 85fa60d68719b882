#pragma once

#include "toolbelt/role.h"

namespace zr::daemon {

using toolbelt::ChooseRole;
using toolbelt::Role;

/// The daemon role. Returns 0 at once when not run by root (after printing
/// "Error: Permission denied"); otherwise runs until a stop signal and ends
/// the process with status 0 one loop interval later, never returning.
int RunDaemon(int argc, char** argv);

}  // namespace zr::daemon
