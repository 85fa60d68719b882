#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace zr::nbx {

/// One user's limits as the binding copies them from the library.
struct LibZrSettings {
  int32_t ZrCpu = 0;
  int32_t ZrCpuW = 0;
  int64_t ZrMemoryPhy = 0;
  int64_t ZrSwap = 0;
  int32_t ZrNproc = 0;
  int32_t ZrEnters = 0;
  int64_t ZrIo = 0;
  int64_t ZrIops = 0;

  bool operator==(const LibZrSettings&) const = default;
};

/// One user's running counters as the binding copies them from the library.
/// The library's unsigned counters are taken bit for bit.
struct LibZRUsage {
  uint64_t ZrNow = 0;
  int64_t ZrCpu = 0;
  int64_t ZrMem = 0;
  int64_t ZrSwap = 0;
  int64_t ZrNproc = 0;
  int64_t ZrEnters = 0;
  int64_t ZrIo = 0;
  int64_t ZrIops = 0;
  // Fault counters.
  int64_t ZrCpuF = 0;
  int64_t ZrMemF = 0;
  int64_t ZrSwapF = 0;
  int64_t ZrNprocF = 0;
  int64_t ZrEntersF = 0;

  bool operator==(const LibZRUsage&) const = default;
};

/// One limited user: id, the library's rid (copied through), limits, counters.
struct ZrUserStat {
  uint32_t ZrUid = 0;
  uint32_t ZrRid = 0;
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

/// The name and the fields, in declaration order, of each record above. Every
/// dump, check and comparison of the records walks these lists.
template <class R>
struct Record;

template <>
struct Record<LibZrSettings> {
  using R = LibZrSettings;
  static constexpr std::string_view kName = "LibZrSettings";
  static constexpr auto kFields = std::tuple{
      Field{"ZrCpu", &R::ZrCpu},
      Field{"ZrCpuW", &R::ZrCpuW},
      Field{"ZrMemoryPhy", &R::ZrMemoryPhy},
      Field{"ZrSwap", &R::ZrSwap},
      Field{"ZrNproc", &R::ZrNproc},
      Field{"ZrEnters", &R::ZrEnters},
      Field{"ZrIo", &R::ZrIo},
      Field{"ZrIops", &R::ZrIops},
  };
};

template <>
struct Record<LibZRUsage> {
  using R = LibZRUsage;
  static constexpr std::string_view kName = "LibZRUsage";
  static constexpr auto kFields = std::tuple{
      Field{"ZrNow", &R::ZrNow},         Field{"ZrCpu", &R::ZrCpu},
      Field{"ZrMem", &R::ZrMem},         Field{"ZrSwap", &R::ZrSwap},
      Field{"ZrNproc", &R::ZrNproc},     Field{"ZrEnters", &R::ZrEnters},
      Field{"ZrIo", &R::ZrIo},           Field{"ZrIops", &R::ZrIops},
      Field{"ZrCpuF", &R::ZrCpuF},       Field{"ZrMemF", &R::ZrMemF},
      Field{"ZrSwapF", &R::ZrSwapF},     Field{"ZrNprocF", &R::ZrNprocF},
      Field{"ZrEntersF", &R::ZrEntersF},
  };
};

template <>
struct Record<ZrUserStat> {
  using R = ZrUserStat;
  static constexpr std::string_view kName = "ZrUserStat";
  static constexpr auto kFields = std::tuple{
      Field{"ZrUid", &R::ZrUid},
      Field{"ZrRid", &R::ZrRid},
      Field{"ZrusLimits", &R::ZrusLimits},
      Field{"ZrusUsage", &R::ZrusUsage},
  };
};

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

/// The twelve values that ValidateStat checks (in this order) and StatChanged
/// compares. The rest of the record is neither checked nor compared.
inline constexpr auto kCheckedFields = std::tuple{
    NestedField{&ZrUserStat::ZrusUsage, &LibZRUsage::ZrCpu},
    NestedField{&ZrUserStat::ZrusUsage, &LibZRUsage::ZrNproc},
    NestedField{&ZrUserStat::ZrusUsage, &LibZRUsage::ZrSwap},
    NestedField{&ZrUserStat::ZrusUsage, &LibZRUsage::ZrMem},
    NestedField{&ZrUserStat::ZrusUsage, &LibZRUsage::ZrCpuF},
    NestedField{&ZrUserStat::ZrusUsage, &LibZRUsage::ZrNprocF},
    NestedField{&ZrUserStat::ZrusUsage, &LibZRUsage::ZrSwapF},
    NestedField{&ZrUserStat::ZrusUsage, &LibZRUsage::ZrMemF},
    NestedField{&ZrUserStat::ZrusLimits, &LibZrSettings::ZrCpu},
    NestedField{&ZrUserStat::ZrusLimits, &LibZrSettings::ZrNproc},
    NestedField{&ZrUserStat::ZrusLimits, &LibZrSettings::ZrSwap},
    NestedField{&ZrUserStat::ZrusLimits, &LibZrSettings::ZrMemoryPhy},
};

/// Calls `visit(checked_field)` for each of kCheckedFields in order.
template <class Visit>
constexpr void ForEachCheckedField(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, kCheckedFields);
}

}  // namespace zr::nbx
