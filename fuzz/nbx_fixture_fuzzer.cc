// The stand-in limits library's fixture file (NBX_FIXTURE).
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "nbx_fixture.h"

// An empty parse result would leave SnapshotForReading nothing to return, so even empty input must
// yield at least one snapshot.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<zr::platform::Snapshot> snapshots = zr::platform::ParseFixture(text);
  FUZZ_CHECK(!snapshots.empty());
  size_t records = 0;
  for (const zr::platform::Snapshot& snapshot : snapshots) {
    records += snapshot.records.size();
  }
  // Each record comes from one line.
  FUZZ_CHECK(records <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  // Readings at zero, one, the snapshot count, past it and at the maximum must each select an
  // element of the vector itself, compared by address, so no reading can point outside it.
  for (uint64_t reading : {uint64_t{0}, uint64_t{1}, uint64_t{snapshots.size()},
                           uint64_t{snapshots.size()} + 7, UINT64_MAX}) {
    const zr::platform::Snapshot& chosen = zr::platform::SnapshotForReading(snapshots, reading);
    FUZZ_CHECK(&chosen >= snapshots.data() && &chosen < snapshots.data() + snapshots.size());
  }
  FUZZ_CHECK(&zr::platform::SnapshotForReading(snapshots, UINT64_MAX) == &snapshots.back());
  return 0;
}
