/*
 * Finds the block device under a path and asks the kernel for one quota on it. pathToDevice
 * resolves the path with realpath and stat; a file that is not itself a block device is matched by
 * device number against the mount table, and that mount's /dev/ source is resolved in turn.
 * prepareArguments pairs the device with the parsed id, and getQuota or GetGroupInfo then issue
 * one Q_GETQUOTA call through the given QuotaCall. ResolveDevice and GetQuotaOnDevice split these
 * steps, so one device lookup can serve many ids.
 */
#include "fsquota/fsquota.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "toolbelt/number.h"

namespace zr::fsquota {
namespace {

std::string systemText(int err) { return std::generic_category().message(err); }

// A mount source under /dev/ is resolved again, and a crafted table could point a source back
// at a file on its own device; the depth bound turns that loop into an error.
constexpr int kMaxSourceDepth = 8;

Result<std::string> resolveDevice(const std::string& path, const std::string& mountinfo_path,
                                  int depth) {
  // A zero byte would cut the name short at c_str(), so such a path is refused before any system
  // call.
  if (path.find('\0') != std::string::npos) return Fail<std::string>(systemText(EINVAL));

  // realpath with a null buffer allocates its result, so the pointer is released through std::free
  // on every return path.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return Fail<std::string>("realpath " + path + ": " + systemText(errno));
  const std::string real_path(resolved.get());

  struct stat st {};
  if (::stat(real_path.c_str(), &st) != 0) {
    return Fail<std::string>("stat " + real_path + ": " + systemText(errno));
  }
  if (S_ISCHR(st.st_mode)) return Fail<std::string>("target must not be a character device");
  // A block device is its own answer; the path returned is the resolved one, with its links
  // already followed.
  if (S_ISBLK(st.st_mode)) return Result<std::string>{real_path, std::nullopt};

  // The split of Linux's 64-bit device number, written out rather than taken from
  // major()/minor() so the comparison with the mount table is exactly this one.
  const uint64_t dev = st.st_dev;
  // Example: st_dev 0x803 gives major 8 and minor 3, which matches a mount table field of 8:3.
  const auto major = static_cast<uint32_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & 0xfffff000));
  const auto minor = static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & 0xffffff00));

  auto mounts = ReadMountinfo(mountinfo_path);
  if (!mounts.ok()) return Fail<std::string>(*mounts.error);
  for (const Mount& mount : mounts.value) {
    if (mount.major != major || mount.minor != minor) continue;
    // Sources outside /dev/ are skipped, since only a /dev/ source can be resolved any further.
    if (mount.source.rfind("/dev/", 0) != 0) continue;
    if (depth >= kMaxSourceDepth) {
      return Fail<std::string>("mount source " + mount.source + " does not lead to a device");
    }
    // Only the first matching /dev/ mount is followed, even if resolving it then fails.
    return resolveDevice(mount.source, mountinfo_path, depth + 1);
  }
  return Fail<std::string>("unable to find mount point for path");
}

}  // namespace

Result<std::string> pathToDevice(const std::string& path, const std::string& mountinfo_path) {
  return resolveDevice(path, mountinfo_path, 0);
}

Result<uint32_t> ParseId(std::string_view text) {
  uint32_t id = 0;
  const toolbelt::IntegerError error = toolbelt::ParseInteger(text, id);
  if (error == toolbelt::IntegerError::kNone) return Result<uint32_t>{id, std::nullopt};
  const std::string quoted = "parsing \"" + std::string(text) + "\": ";
  if (error == toolbelt::IntegerError::kRange) return Fail<uint32_t>(quoted + "value out of range");
  return Fail<uint32_t>(quoted + "invalid syntax");
}

Arguments prepareArguments(const std::string& path, std::string_view id_text,
                           const std::string& mountinfo_path) {
  Arguments args;
  std::string failures;
  // Both arguments are checked even when the path fails, so a single message can name every
  // failure.
  if (auto device = pathToDevice(path, mountinfo_path); device.ok()) {
    args.device = std::move(device.value);
  } else {
    failures = "path: " + *device.error;
  }
  if (auto id = ParseId(id_text); id.ok()) {
    args.id = id.value;
  } else {
    // Example: when both fail, the text reads "path: <text>; id: parsing \"x\": invalid syntax".
    failures += (failures.empty() ? "" : "; ") + ("id: " + *id.error);
  }
  if (!failures.empty()) args.error = std::move(failures);
  return args;
}

Result<Info> internalGetQuota(int type, const std::string& device, uint32_t id,
                              const QuotaCall& call) {
  // Empty Limits give a record with no dqbValid bits; the quota call fills it in as its answer.
  dqblk record = dqblkFromLimits(Limits{});
  if (auto err = quotactl(call, kQGetQuota, type, device, id, record)) {
    return Fail<Info>(std::move(*err));
  }
  const dqblk answer = record;
  return Result<Info>{toInfo(answer), std::nullopt};
}

Result<Info> getQuota(int type, const std::string& path, std::string_view id_text,
                      const QuotaCall& call, const std::string& mountinfo_path) {
  Arguments args = prepareArguments(path, id_text, mountinfo_path);
  if (args.error) return Fail<Info>(std::move(*args.error));
  return internalGetQuota(type, args.device, args.id, call);
}

Result<Info> GetGroupInfo(const std::string& path, std::string_view gid_text, const QuotaCall& call,
                          const std::string& mountinfo_path) {
  return getQuota(kGroupQuota, path, gid_text, call, mountinfo_path);
}

Result<std::string> ResolveDevice(const std::string& path, const std::string& mountinfo_path) {
  auto device = pathToDevice(path, mountinfo_path);
  // The "path: " prefix matches the one prepareArguments adds, so callers see the same text on
  // either route.
  if (!device.ok()) return Fail<std::string>("path: " + *device.error);
  return device;
}

Result<Info> GetQuotaOnDevice(const std::string& device, int type, std::string_view id_text,
                              const QuotaCall& call) {
  auto id = ParseId(id_text);
  if (!id.ok()) return Fail<Info>("id: " + *id.error);
  return internalGetQuota(type, device, id.value, call);
}

}  // namespace zr::fsquota
