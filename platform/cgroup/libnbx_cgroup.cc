// The limits library over Linux control groups: one record per systemd user
// slice (user-UID.slice), read from the cgroup v2 unified hierarchy or the v1
// cpu, cpuacct, memory, pids and blkio hierarchies, whichever the mount table
// shows. Nothing is kept between readings, so any number of threads may read
// at once, each with a handle of its own.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "cgroup_reader.h"
#include "nbx/libnbx_abi.h"

struct libzr {
  explicit libzr(zr::platform::cgroup::CgroupTree t) : tree(std::move(t)) {}
  zr::platform::cgroup::CgroupTree tree;
};

namespace {

constexpr nbx_limitihng_flags kLimitingDisabled = 2;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) libzr* nbx_init(nbx_limitihng_flags* flags) {
  using zr::platform::cgroup::CgroupTree;
  try {
    // secure_getenv: a set-group-id program loading this library must not be
    // pointed at another tree by its caller.
    const char* env = secure_getenv(zr::platform::cgroup::kRootEnv);
    const std::string root = env != nullptr && *env != '\0' ? env : "/";
    zr::platform::cgroup::OpenFailure failure;
    std::optional<CgroupTree> tree = CgroupTree::Open(root, failure);
    if (!tree) {
      if (failure.disabled && flags != nullptr) *flags |= kLimitingDisabled;
      errno = failure.err != 0 ? failure.err : EIO;
      return nullptr;
    }
    return new libzr(std::move(*tree));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return nullptr;
}

// selector -1 lists every user slice; a uid from 0 on lists that user alone.
__attribute__((visibility("default"))) int32_t nbx_get_limits(libzr* handle, int32_t selector,
                                                              zr_user_stat** array,
                                                              uint32_t* count) {
  if (handle == nullptr || array == nullptr || count == nullptr) return EINVAL;
  try {
    const auto records = handle->tree.Read(selector);
    const size_t n = records.size();
    // At least one byte so that an empty reading still hands out an array.
    void* mem = std::malloc(n == 0 ? 1 : n * sizeof(zr_user_stat));
    if (mem == nullptr) return ENOMEM;
    if (n != 0) std::memcpy(mem, records.data(), n * sizeof(zr_user_stat));
    *array = static_cast<zr_user_stat*>(mem);
    *count = static_cast<uint32_t>(n);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (...) {
    return EIO;
  }
}

__attribute__((visibility("default"))) zr_user_stat* nbx_index_user_info(zr_user_stat* array,
                                                                         uint32_t index) {
  return array + index;
}

__attribute__((visibility("default"))) void nbx_free_user_info(zr_user_stat* array) {
  std::free(array);
}

__attribute__((visibility("default"))) int32_t nbx_free(libzr* handle) {
  if (handle == nullptr) return EINVAL;
  delete handle;
  return 0;
}

__attribute__((visibility("default"))) char* nbx_get_errno_description(int32_t err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return strdup(text);
}

}  // extern "C"
