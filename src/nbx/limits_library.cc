#include "nbx/limits_library.h"

#include <cerrno>
#include <cstdlib>
#include <tuple>
#include <type_traits>

#include "nbx/libnbx_abi.h"

namespace zr::nbx {
namespace {

constexpr uint32_t kLimitingDisabled = 2;

libzr* toLibrary(NbxHandle handle) { return static_cast<libzr*>(handle); }

// One of our fields and the field of the library's record it is taken from.
template <class Ours, class OurT, class Theirs, class TheirT>
struct From {
  OurT Ours::*ours;
  TheirT Theirs::*theirs;
};
// Spelled out for compilers without deduction from aggregate initialisation.
template <class Ours, class OurT, class Theirs, class TheirT>
From(OurT Ours::*, TheirT Theirs::*) -> From<Ours, OurT, Theirs, TheirT>;

using S = LibZrSettings;
using LS = libzr_settings;
using U = LibZRUsage;
using LU = libzr_usage;

constexpr auto kSettingsFrom = std::tuple{From{&S::ZrCpu, &LS::zr_cpu},
                                          From{&S::ZrCpuW, &LS::zr_cpu_w},
                                          From{&S::ZrMemoryPhy, &LS::zr_memory_phy},
                                          From{&S::ZrSwap, &LS::zr_swap},
                                          From{&S::ZrNproc, &LS::zr_nproc},
                                          From{&S::ZrEnters, &LS::zr_enters},
                                          From{&S::ZrIo, &LS::zr_io},
                                          From{&S::ZrIops, &LS::zr_iops}};

// The fault counters do not line up with ours by name or position: ZrCpuF
// comes from zru_cpuf (kept after the others), ZrEntersF from the session
// fault counter.
constexpr auto kUsageFrom =
    std::tuple{From{&U::ZrNow, &LU::zru_now},       From{&U::ZrCpu, &LU::zru_cpu},
               From{&U::ZrMem, &LU::zru_mem},       From{&U::ZrSwap, &LU::zru_swap},
               From{&U::ZrNproc, &LU::zru_nproc},   From{&U::ZrEnters, &LU::zru_enters},
               From{&U::ZrIo, &LU::zru_io},         From{&U::ZrIops, &LU::zru_iops},
               From{&U::ZrCpuF, &LU::zru_cpuf},     From{&U::ZrMemF, &LU::zru_memf},
               From{&U::ZrSwapF, &LU::zru_swapf},   From{&U::ZrNprocF, &LU::zru_nprocf},
               From{&U::ZrEntersF, &LU::zru_nsessf}};

// Each of our fields is taken from somewhere.
static_assert(std::tuple_size_v<decltype(kSettingsFrom)> ==
              std::tuple_size_v<decltype(Record<S>::kFields)>);
static_assert(std::tuple_size_v<decltype(kUsageFrom)> ==
              std::tuple_size_v<decltype(Record<U>::kFields)>);

// Unsigned counters go bit for bit into signed fields, 32-bit values widen
// with their sign.
template <class Ours, class Theirs, class Table>
void copyFields(Ours& out, const Theirs& in, const Table& table) {
  std::apply(
      [&](const auto&... from) {
        ((out.*from.ours =
              static_cast<std::remove_reference_t<decltype(out.*from.ours)>>(in.*from.theirs)),
         ...);
      },
      table);
}

ZrUserStat copyRecord(const zr_user_stat& in) {
  ZrUserStat out;
  out.ZrUid = in.zrus_id;
  out.ZrRid = in.zrus_rid;
  copyFields(out.ZrusLimits, in.zrus_limits, kSettingsFrom);
  copyFields(out.ZrusUsage, in.zrus_usage, kUsageFrom);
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
