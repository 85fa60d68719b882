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
// a failure of the sink.
struct ArrayGuard {
  zr_user_stat* array;
  ~ArrayGuard() { nbx_free_user_info(array); }
};

}  // namespace

NbxHandle RealLimitsLibrary::Open(LimitsError& error) {
  const NbxInitResult init = NbxInit();
  if (init.handle != nullptr) return init.handle;
  if (init.disabled) {
    error = {LimitsError::Kind::kDisabled, 0, {}};
  } else {
    const int err = NbxGetErrno();
    error = {LimitsError::Kind::kInit, err, NbxGetErrnoDescr(err)};
  }
  return nullptr;
}

std::optional<LimitsError> RealLimitsLibrary::Read(NbxHandle handle, int32_t selector,
                                                   RecordSink& sink) {
  const int32_t result = NbxGetLimits(handle, selector, sink);
  if (result == 0) return std::nullopt;
  return LimitsError{LimitsError::Kind::kGetLimits, result, NbxGetErrnoDescr(result)};
}

void RealLimitsLibrary::Close(NbxHandle handle) noexcept { NbxFree(handle); }

NbxInitResult RealLimitsLibrary::NbxInit() {
  nbx_limitihng_flags flags = 0;
  libzr* handle = nbx_init(&flags);
  return {handle, (flags & kLimitingDisabled) != 0};
}

int RealLimitsLibrary::NbxGetErrno() { return errno; }

int32_t RealLimitsLibrary::NbxGetLimits(NbxHandle handle, int32_t selector, RecordSink& sink) {
  zr_user_stat* array = nullptr;
  uint32_t count = 0;
  const int32_t result = nbx_get_limits(toLibrary(handle), selector, &array, &count);
  if (result != 0) return result;
  ArrayGuard guard{array};
  // Each record goes to the sink as soon as it is converted: no copy of the
  // whole array lives beside the library's own.
  sink.Expect(count);
  for (uint32_t i = 0; i < count; ++i) {
    ZrUserStat record = copyRecord(*nbx_index_user_info(array, i));
    sink.Take(record);
  }
  return 0;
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
