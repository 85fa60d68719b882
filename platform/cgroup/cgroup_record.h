#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cgroup_layout.h"
#include "nbx/libnbx_abi.h"

namespace zr::platform::cgroup {

/// The text of one control file, or nullopt when the file does not exist (its
/// controller is off for the slice): its fields are then 0.
using FileText = std::optional<std::string_view>;

/// Most files one slot reads.
inline constexpr size_t kMaxSlotFiles = 6;

/// Names of the files a slot reads under `version`, in the order ApplySlot
/// takes their texts; empty for Version::kNone.
std::span<const char* const> SlotFiles(Slot slot, Version version);

/// Fills the fields that `slot` provides in `record` from the texts of its
/// files (SlotFiles order). Units: bytes, microseconds, percent of one CPU for
/// the CPU limit; a limit of "max" or the v1 unlimited value is 0. Returns
/// false when a file is malformed.
bool ApplySlot(Slot slot, Version version, std::span<const FileText> texts, zr_user_stat& record);

/// The uid of a directory named "user-UID.slice" (decimal without leading
/// zeros, from 1 to 4294967294: root is not limited, 4294967295 is no user);
/// nullopt for any other name.
std::optional<uint32_t> ParseSliceName(std::string_view name);

/// A single unsigned decimal (one trailing newline allowed).
std::optional<uint64_t> ParseCount(std::string_view text);

/// A byte or count limit: "max", the v1 unlimited value (PAGE_COUNTER_MAX in
/// bytes, within 1 MiB of 2^63) and values from 2^63 on give 0.
std::optional<int64_t> ParseLimit(std::string_view text);

/// The value of `key` in a "key value" per line text; 0 when the key is absent.
std::optional<uint64_t> ParseKeyed(std::string_view text, std::string_view key);

/// CPU limit in percent of one CPU from a quota and a period (both
/// microseconds); a quota below 0 (v1 -1) is no limit (0); a limit below one
/// percent is 1 so that it never reads as unlimited.
int32_t CpuPercent(int64_t quota, int64_t period);

/// Lowest bytes/s and operations/s limit over every device and direction of an
/// io.max text ("MAJ:MIN rbps=N wbps=max riops=N wiops=N" lines); 0 for none.
struct IoLimits {
  int64_t bps = 0;
  int64_t iops = 0;
  bool operator==(const IoLimits&) const = default;
};
std::optional<IoLimits> ParseIoMax(std::string_view text);

/// Bytes (rbytes+wbytes) and operations (rios+wios) summed over the devices
/// of an io.stat text.
struct IoTotals {
  int64_t bytes = 0;
  int64_t ios = 0;
  bool operator==(const IoTotals&) const = default;
};
std::optional<IoTotals> ParseIoStat(std::string_view text);

/// Lowest value of a v1 blkio.throttle.*_device text ("MAJ:MIN N" lines); 0 for none.
std::optional<int64_t> ParseBlkioLimit(std::string_view text);

/// Read plus Write over the devices of a v1 blkio.throttle.io_service*
/// text ("MAJ:MIN Read N" lines and a "Total N" line).
std::optional<int64_t> ParseBlkioReadWrite(std::string_view text);

}  // namespace zr::platform::cgroup
