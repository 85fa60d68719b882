#include "toolbelt/privilege.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "toolbelt/error.h"
#include "toolbelt/fatal.h"

namespace zr::toolbelt {

bool HoldsGroupPrivilege() {
  gid_t real = 0, effective = 0, saved = 0;
  if (::getresgid(&real, &effective, &saved) != 0) return true;  // cannot tell: assume held
  return effective != real || saved != real;
}

void DropGroupPrivilege() {
  if (!HoldsGroupPrivilege()) return;
  const gid_t real = ::getgid();
  if (::setresgid(real, real, real) != 0) {
    FatalError("Error: dropping the group privilege failed: " + ErrnoText(errno));
  }
  // A drop that silently did not happen would leave the group in place for
  // every file opened later; check what the kernel now holds.
  if (HoldsGroupPrivilege() || ::getegid() != real) {
    FatalError("Error: dropping the group privilege failed: the group is still held");
  }
}

bool SecureExecution() { return ::getauxval(AT_SECURE) != 0; }

}  // namespace zr::toolbelt
