#include "fsquota/quotactl.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zr::fsquota {

int SystemQuotaCall(uint32_t cmd, const char* special, uint32_t id, void* addr) {
  // glibc's quotactl() takes the command as a signed int; the raw call keeps the 0x8000xxxx
  // command words as the kernel declares them (unsigned int).
  if (syscall(SYS_quotactl, cmd, special, id, addr) == -1) return errno;
  return 0;
}

toolbelt::Error quotactl(const QuotaCall& call, uint32_t command, int type, std::string_view device,
                         uint32_t id, dqblk& record) {
  if (device.find('\0') != std::string_view::npos) {
    return std::generic_category().message(EINVAL);
  }
  const std::string special(device);
  if (const int err = call(getQuotaCommand(command, type), special.c_str(), id, &record);
      err != 0) {
    return "quotactl: " + std::generic_category().message(err);
  }
  return std::nullopt;
}

}  // namespace zr::fsquota
