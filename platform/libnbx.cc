// Stand-in for the limits library: the six functions over either a fixture
// file (NBX_FIXTURE) or the host's real per-user usage from /proc.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nbx/libnbx_abi.h"
#include "nbx_fixture.h"
#include "nbx_standin.h"
#include "proc_usage.h"

// One handle serves one listing: nbx_get_limits hands out the records and
// keeps none, so a large reading is held once, not twice.
struct libzr {
  std::vector<zr_user_stat> records;
  bool listed = false;
  std::optional<int32_t> get_limits_fail;
};

namespace {

// The exporter opens readings from several threads at once.
std::mutex reading_mutex;
uint64_t readings = 0;
std::mutex count_mutex;
int64_t live_handles = 0;
int64_t live_arrays = 0;

void countHandles(int64_t delta) {
  std::lock_guard lock(count_mutex);
  live_handles += delta;
}

void countArrays(int64_t delta) {
  std::lock_guard lock(count_mutex);
  live_arrays += delta;
}

// Takes the next reading; false with errno/flags set when it fails.
bool takeReading(libzr& out, nbx_limitihng_flags* flags) {
  const char* path = std::getenv("NBX_FIXTURE");
  if (path == nullptr || *path == '\0') {
    std::lock_guard lock(reading_mutex);
    ++readings;
    out.records = zr::platform::ReadProcUsage();
    return true;
  }
  std::lock_guard lock(reading_mutex);
  const uint64_t reading = ++readings;
  std::ifstream in(path);
  if (!in) {
    const int err = errno != 0 ? errno : ENOENT;
    errno = err;
    return false;
  }
  // Only the snapshot of this reading is parsed, line by line: fixtures of
  // many users and readings stay cheap in time and memory.
  zr::platform::Snapshot snap = zr::platform::ReadFixtureReading(in, reading);
  if (snap.init_fail) {
    if (flags != nullptr) *flags = snap.init_fail->flags;
    errno = snap.init_fail->err;
    return false;
  }
  out.records = std::move(snap.records);
  out.get_limits_fail = snap.get_limits_fail;
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) libzr* nbx_init(nbx_limitihng_flags* flags) {
  try {
    auto handle = std::make_unique<libzr>();
    if (!takeReading(*handle, flags)) return nullptr;
    countHandles(1);
    return handle.release();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (...) {
    errno = EIO;
  }
  return nullptr;
}

__attribute__((visibility("default"))) int32_t nbx_get_limits(libzr* handle, int32_t /*selector*/,
                                                              zr_user_stat** array,
                                                              uint32_t* count) {
  if (handle == nullptr || array == nullptr || count == nullptr) return EINVAL;
  if (handle->get_limits_fail) return *handle->get_limits_fail;
  if (handle->listed) return EINVAL;
  const size_t n = handle->records.size();
  // At least one byte so that an empty reading still hands out an array.
  void* mem = std::malloc(n == 0 ? 1 : n * sizeof(zr_user_stat));
  if (mem == nullptr) return ENOMEM;
  if (n != 0) std::memcpy(mem, handle->records.data(), n * sizeof(zr_user_stat));
  std::vector<zr_user_stat>().swap(handle->records);
  handle->listed = true;
  *array = static_cast<zr_user_stat*>(mem);
  *count = static_cast<uint32_t>(n);
  countArrays(1);
  return 0;
}

__attribute__((visibility("default"))) zr_user_stat* nbx_index_user_info(zr_user_stat* array,
                                                                         uint32_t index) {
  return array + index;
}

__attribute__((visibility("default"))) void nbx_free_user_info(zr_user_stat* array) {
  if (array == nullptr) return;
  std::free(array);
  countArrays(-1);
}

__attribute__((visibility("default"))) int32_t nbx_free(libzr* handle) {
  if (handle == nullptr) return EINVAL;
  delete handle;
  countHandles(-1);
  return 0;
}

__attribute__((visibility("default"))) char* nbx_get_errno_description(int32_t err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return strdup(text);
}

__attribute__((visibility("default"))) int64_t nbx_standin_live_handles(void) {
  std::lock_guard lock(count_mutex);
  return live_handles;
}

__attribute__((visibility("default"))) int64_t nbx_standin_live_arrays(void) {
  std::lock_guard lock(count_mutex);
  return live_arrays;
}

__attribute__((visibility("default"))) void nbx_standin_reset_readings(void) {
  std::lock_guard lock(reading_mutex);
  readings = 0;
}

}  // extern "C"
