#include "nbx/limits_library.h"

#include <cerrno>
#include <cstdlib>

#include "nbx/libnbx_abi.h"

namespace zr::nbx {
namespace {

constexpr uint32_t kLimitingDisabled = 2;

libzr* toLibrary(NbxHandle handle) { return static_cast<libzr*>(handle); }

// The fault counters do not line up with ours by name or position: ZrCpuF
// comes from zru_cpuf (kept after the others), ZrEntersF from the session
// fault counter. Unsigned counters go bit for bit into signed fields.
ZrUserStat copyRecord(const zr_user_stat& in) {
  ZrUserStat out;
  out.ZrUid = in.zrus_id;
  out.ZrRid = in.zrus_rid;
  const libzr_settings& l = in.zrus_limits;
  out.ZrusLimits.ZrCpu = l.zr_cpu;
  out.ZrusLimits.ZrCpuW = l.zr_cpu_w;
  out.ZrusLimits.ZrMemoryPhy = l.zr_memory_phy;
  out.ZrusLimits.ZrSwap = l.zr_swap;
  out.ZrusLimits.ZrNproc = l.zr_nproc;
  out.ZrusLimits.ZrEnters = l.zr_enters;
  out.ZrusLimits.ZrIo = l.zr_io;
  out.ZrusLimits.ZrIops = l.zr_iops;
  const libzr_usage& u = in.zrus_usage;
  out.ZrusUsage.ZrNow = u.zru_now;
  out.ZrusUsage.ZrCpu = u.zru_cpu;
  out.ZrusUsage.ZrMem = u.zru_mem;
  out.ZrusUsage.ZrSwap = u.zru_swap;
  out.ZrusUsage.ZrNproc = u.zru_nproc;
  out.ZrusUsage.ZrEnters = u.zru_enters;
  out.ZrusUsage.ZrIo = u.zru_io;
  out.ZrusUsage.ZrIops = u.zru_iops;
  out.ZrusUsage.ZrCpuF = static_cast<int64_t>(u.zru_cpuf);
  out.ZrusUsage.ZrMemF = static_cast<int64_t>(u.zru_memf);
  out.ZrusUsage.ZrSwapF = static_cast<int64_t>(u.zru_swapf);
  out.ZrusUsage.ZrNprocF = static_cast<int64_t>(u.zru_nprocf);
  out.ZrusUsage.ZrEntersF = static_cast<int64_t>(u.zru_nsessf);
  return out;
}

// Releases the library's array on every way out of NbxGetLimits, including
// an allocation failure while copying.
struct ArrayGuard {
  zr_user_stat* array;
  ~ArrayGuard() { nbx_free_user_info(array); }
};

}  // namespace

NbxInitResult RealLimitsLibrary::NbxInit() {
  nbx_limitihng_flags flags = 0;
  libzr* handle = nbx_init(&flags);
  return {handle, (flags & kLimitingDisabled) != 0};
}

int RealLimitsLibrary::NbxGetErrno() { return errno; }

NbxLimits RealLimitsLibrary::NbxGetLimits(NbxHandle handle, int32_t selector) {
  zr_user_stat* array = nullptr;
  uint32_t count = 0;
  NbxLimits out;
  out.result = nbx_get_limits(toLibrary(handle), selector, &array, &count);
  if (out.result != 0) return out;
  ArrayGuard guard{array};
  out.stats.reserve(count);
  for (uint32_t i = 0; i < count; ++i)
    out.stats.push_back(copyRecord(*nbx_index_user_info(array, i)));
  return out;
}

std::string RealLimitsLibrary::NbxGetErrnoDescr(int32_t err) {
  char* text = nbx_get_errno_description(err);
  if (text == nullptr) return "Not enough memory";
  struct Release {
    char* p;
    ~Release() { std::free(p); }
  } release{text};
  return std::string(text);
}

void RealLimitsLibrary::NbxFree(NbxHandle handle) noexcept { nbx_free(toLibrary(handle)); }

}  // namespace zr::nbx
