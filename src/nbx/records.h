#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace zr::nbx {

/// One user's limits as the binding copies them from the library.
struct LibZrSettings {
  int32_t ZrCpu = 0, ZrCpuW = 0;
  int64_t ZrMemoryPhy = 0, ZrSwap = 0;
  int32_t ZrNproc = 0, ZrEnters = 0;
  int64_t ZrIo = 0, ZrIops = 0;

  bool operator==(const LibZrSettings&) const = default;
};

/// One user's running counters as the binding copies them from the library.
/// The library's unsigned counters are taken bit for bit.
struct LibZRUsage {
  uint64_t ZrNow = 0;
  int64_t ZrCpu = 0, ZrMem = 0, ZrSwap = 0, ZrNproc = 0, ZrEnters = 0, ZrIo = 0, ZrIops = 0;
  // Fault counters: how often a limit was hit.
  int64_t ZrCpuF = 0, ZrMemF = 0, ZrSwapF = 0, ZrNprocF = 0, ZrEntersF = 0;

  bool operator==(const LibZRUsage&) const = default;
};

/// One limited user: id, the library's rid (copied through), limits, counters.
struct ZrUserStat {
  uint32_t ZrUid = 0, ZrRid = 0;
  LibZrSettings ZrusLimits;
  LibZRUsage ZrusUsage;

  bool operator==(const ZrUserStat&) const = default;
};

/// One field of record type R: its name and where it lives.
template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
};
// Spelled out for compilers without deduction from aggregate initialisation.
template <class R, class T>
Field(std::string_view, T R::*) -> Field<R, T>;

/// The name and the fields, in declaration order, of each record above. Every
/// dump, check and comparison of the records walks these lists.
template <class R>
struct Record;

// A field of the record type R in scope, named as declared.
#define ZR_NBX_FIELD(member) \
  Field { #member, &R::member }

template <>
struct Record<LibZrSettings> {
  using R = LibZrSettings;
  static constexpr std::string_view kName = "LibZrSettings";
  static constexpr auto kFields =
      std::tuple{ZR_NBX_FIELD(ZrCpu),  ZR_NBX_FIELD(ZrCpuW),  ZR_NBX_FIELD(ZrMemoryPhy),
                 ZR_NBX_FIELD(ZrSwap), ZR_NBX_FIELD(ZrNproc), ZR_NBX_FIELD(ZrEnters),
                 ZR_NBX_FIELD(ZrIo),   ZR_NBX_FIELD(ZrIops)};
};

template <>
struct Record<LibZRUsage> {
  using R = LibZRUsage;
  static constexpr std::string_view kName = "LibZRUsage";
  static constexpr auto kFields = std::tuple{
      ZR_NBX_FIELD(ZrNow),    ZR_NBX_FIELD(ZrCpu),    ZR_NBX_FIELD(ZrMem),   ZR_NBX_FIELD(ZrSwap),
      ZR_NBX_FIELD(ZrNproc),  ZR_NBX_FIELD(ZrEnters), ZR_NBX_FIELD(ZrIo),    ZR_NBX_FIELD(ZrIops),
      ZR_NBX_FIELD(ZrCpuF),   ZR_NBX_FIELD(ZrMemF),   ZR_NBX_FIELD(ZrSwapF), ZR_NBX_FIELD(ZrNprocF),
      ZR_NBX_FIELD(ZrEntersF)};
};

template <>
struct Record<ZrUserStat> {
  using R = ZrUserStat;
  static constexpr std::string_view kName = "ZrUserStat";
  static constexpr auto kFields = std::tuple{ZR_NBX_FIELD(ZrUid), ZR_NBX_FIELD(ZrRid),
                                             ZR_NBX_FIELD(ZrusLimits), ZR_NBX_FIELD(ZrusUsage)};
};

#undef ZR_NBX_FIELD

// Every byte of a record is in its list: a field added to a record but not to
// its list fails here. (The records have no padding.)
template <class R>
constexpr size_t listedBytes() {
  size_t bytes = 0;
  std::apply([&](const auto&... field) { ((bytes += sizeof(R{}.*field.member)), ...); },
             Record<R>::kFields);
  return bytes;
}
static_assert(listedBytes<LibZrSettings>() == sizeof(LibZrSettings));
static_assert(listedBytes<LibZRUsage>() == sizeof(LibZRUsage));
static_assert(listedBytes<ZrUserStat>() == sizeof(ZrUserStat));

/// True for the record types that have a field list.
template <class T>
concept IsRecord = requires {
  Record<std::remove_cvref_t<T>>::kFields;
};

/// Calls `visit(field)` for each field of R in declaration order.
template <class R, class Visit>
constexpr void ForEachField(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, Record<R>::kFields);
}

/// Returns the name of the field of R at `member`.
template <class R, class T>
constexpr std::string_view FieldName(T R::*member) {
  std::string_view name;
  ForEachField<R>([&](const auto& field) {
    if constexpr (std::is_same_v<decltype(field.member), T R::*>) {
      if (field.member == member) name = field.name;
    }
  });
  return name;
}

/// A field of one of ZrUserStat's two nested records.
template <class Part, class T>
struct NestedField {
  Part ZrUserStat::*part;
  T Part::*member;
};
template <class Part, class T>
NestedField(Part ZrUserStat::*, T Part::*) -> NestedField<Part, T>;

/// The twelve values that ValidateStat checks and StatChanged compares: these
/// counters first, then these limits, each in this order. The rest of the
/// record is neither checked nor compared.
inline constexpr auto kCheckedUsage = std::tuple{
    &LibZRUsage::ZrCpu,  &LibZRUsage::ZrNproc,  &LibZRUsage::ZrSwap,  &LibZRUsage::ZrMem,
    &LibZRUsage::ZrCpuF, &LibZRUsage::ZrNprocF, &LibZRUsage::ZrSwapF, &LibZRUsage::ZrMemF};
inline constexpr auto kCheckedLimits =
    std::tuple{&LibZrSettings::ZrCpu, &LibZrSettings::ZrNproc, &LibZrSettings::ZrSwap,
               &LibZrSettings::ZrMemoryPhy};

/// Calls `visit(NestedField{...})` for each of the twelve checked values in order.
template <class Visit>
constexpr void ForEachCheckedField(Visit&& visit) {
  std::apply(
      [&](auto... member) {
        (visit(NestedField{&ZrUserStat::ZrusUsage, member}), ...);
      },
      kCheckedUsage);
  std::apply(
      [&](auto... member) {
        (visit(NestedField{&ZrUserStat::ZrusLimits, member}), ...);
      },
      kCheckedLimits);
}

}  // namespace zr::nbx
