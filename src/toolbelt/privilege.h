#pragma once

namespace zr::toolbelt {

/// True when the effective or saved group id differs from the real one: the
/// program was started set-group-id and holds a group the caller may lack.
bool HoldsGroupPrivilege();

/// Sets the real, effective and saved group ids to the real one, for good, so
/// that nothing later can take the group back. Does nothing when no group
/// privilege is held. Fatal ("Error: dropping the group privilege failed: ...")
/// when the ids do not change or a check afterwards still finds the group.
void DropGroupPrivilege();

/// True when the kernel marked this run as a privilege change (AT_SECURE: a
/// set-user-id or set-group-id program, or file capabilities): the environment
/// then comes from a caller who must not steer what the program opens or runs.
bool SecureExecution();

}  // namespace zr::toolbelt
