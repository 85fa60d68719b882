#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "fsquota/dqblk.h"
#include "toolbelt/error.h"

namespace zr::fsquota {

/// The quota system call: command word, zero-terminated device path, id and record address.
/// Returns 0 on success, else the errno value.
using QuotaCall = std::function<int(uint32_t cmd, const char* special, uint32_t id, void* addr)>;

/// The real quotactl system call in QuotaCall form. Thread-safe.
int SystemQuotaCall(uint32_t cmd, const char* special, uint32_t id, void* addr);

/// Issues `call` with getQuotaCommand(command, type), the device, the id and `record`; returns
/// "quotactl: <system text>" when it fails, and the invalid-argument text without any call when
/// `device` holds a zero byte.
toolbelt::Error quotactl(const QuotaCall& call, uint32_t command, int type, std::string_view device,
                         uint32_t id, dqblk& record);

}  // namespace zr::fsquota
