#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fsquota/dqblk.h"
#include "fsquota/limits.h"
#include "fsquota/mountinfo.h"
#include "fsquota/quotactl.h"
#include "fsquota/result.h"

namespace zr::fsquota {

/// The process's own mount table.
inline constexpr const char* kMountinfoPath = "/proc/self/mountinfo";

/// What prepareArguments gathers; `error` holds every failure as "path: <text>; id: <text>".
struct Arguments {
  std::string device;  ///< empty when the path failed
  uint32_t id = 0;     ///< 0 when the id failed
  toolbelt::Error error;
};

/// Returns the block device path that holds `path`, resolving symbolic links and, for a file
/// that is no device, the first "/dev/" source of its device in the mount table at
/// `mountinfo_path`; or the error ("target must not be a character device", "unable to find
/// mount point for path", a system or mount-table error).
Result<std::string> pathToDevice(const std::string& path,
                                 const std::string& mountinfo_path = kMountinfoPath);

/// Returns the unsigned 32-bit decimal value of `text` (no sign, no prefix), or the reading
/// error ("parsing \"abc\": invalid syntax", "... value out of range").
Result<uint32_t> ParseId(std::string_view text);

/// Returns the device of `path` and the numeric id, with one error naming every failed argument.
Arguments prepareArguments(const std::string& path, std::string_view id_text,
                           const std::string& mountinfo_path = kMountinfoPath);

/// Returns the kernel's quota of `id` of quota `type` on `device`, or the quotactl error.
Result<Info> internalGetQuota(int type, const std::string& device, uint32_t id,
                              const QuotaCall& call);

/// Returns the quota of `id_text` of quota `type` on the filesystem holding `path`; an argument
/// error is returned without any quota call.
Result<Info> getQuota(int type, const std::string& path, std::string_view id_text,
                      const QuotaCall& call, const std::string& mountinfo_path = kMountinfoPath);

/// Returns the group quota of `gid_text` on the filesystem holding `path`.
Result<Info> GetGroupInfo(const std::string& path, std::string_view gid_text,
                          const QuotaCall& call = SystemQuotaCall,
                          const std::string& mountinfo_path = kMountinfoPath);

/// Returns the device holding `path` once, for many GetQuotaOnDevice calls; on failure the
/// error reads "path: <text>" as getQuota's would.
Result<std::string> ResolveDevice(const std::string& path,
                                  const std::string& mountinfo_path = kMountinfoPath);

/// Returns the quota of `id_text` of quota `type` on an already resolved `device`; a bad id
/// gives "id: <text>" without any quota call.
Result<Info> GetQuotaOnDevice(const std::string& device, int type, std::string_view id_text,
                              const QuotaCall& call = SystemQuotaCall);

}  // namespace zr::fsquota
