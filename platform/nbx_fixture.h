#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>
#include <vector>

#include "nbx/libnbx_abi.h"

namespace zr::platform {

/// How a reading's nbx_init fails: the errno it leaves and the flags it fills.
struct InitFailure {
  int err = 0;
  uint32_t flags = 0;
  bool operator==(const InitFailure&) const = default;
};

/// One reading of the stand-in: its records or how it fails.
struct Snapshot {
  std::vector<zr_user_stat> records;
  std::optional<InitFailure> init_fail;
  std::optional<int32_t> get_limits_fail;
};

/// Parses a fixture text: snapshots separated by lines "---"; '#' comments and
/// blank lines ignored; record lines of name=value pairs named after the
/// library's fields (missing fields 0, decimal, may be negative; unsigned
/// fields take negative values bit for bit); directives
/// "@init_fail errno=N flags=F" and "@get_limits_fail result=N". A snapshot
/// with an unknown name or a malformed value fails its init with EINVAL.
/// Returns at least one snapshot.
std::vector<Snapshot> ParseFixture(std::string_view text);

/// Parses only the snapshot that reading number `reading` (counted from 1)
/// uses: snapshot `reading`, or the last one when there are fewer.
Snapshot ParseFixtureReading(std::string_view text, uint64_t reading);

/// ParseFixtureReading over a stream, holding one snapshot in memory at most.
Snapshot ReadFixtureReading(std::istream& in, uint64_t reading);

/// Returns the snapshot for reading number `reading` (counted from 1); the
/// last snapshot repeats.
const Snapshot& SnapshotForReading(const std::vector<Snapshot>& snapshots, uint64_t reading);

}  // namespace zr::platform
