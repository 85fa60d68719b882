// The mount table (/proc/self/mountinfo) as the quota reader reads it.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fsquota/mountinfo.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mounts = zr::fsquota::ParseMountinfo(text);
  if (!mounts.ok()) {
    FUZZ_CHECK(mounts.value.empty() && mounts.error->starts_with("mountinfo line "));
    return 0;
  }
  FUZZ_CHECK(mounts.value.size() <=
             static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for (const zr::fsquota::Mount& mount : mounts.value) {
    // Decoding escapes never lengthens a field.
    FUZZ_CHECK(mount.mount_point.size() <= text.size() && mount.root.size() <= text.size());
  }
  return 0;
}
