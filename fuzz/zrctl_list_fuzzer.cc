// The output of "zrctl list" as the load report's zero filling reads it.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "report/zero_fill.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zr::report::ParseZrctlList(text);
  if (parsed.error) {
    FUZZ_CHECK(parsed.error->starts_with("Error: "));
    return 0;
  }
  FUZZ_CHECK(!text.empty());
  for (const auto& [uid, limits] : parsed.value) {
    FUZZ_CHECK(limits.Cpu >= 0 && limits.Pmem >= 0 && limits.Smem >= 0 && limits.Nproc >= 0);
    // A zero row carries the listed limits, memory in KiB.
    const auto row = zr::report::CreateZeroStat(parsed.value, uid, 0);
    FUZZ_CHECK(row.Uid == uid && row.CpuLimit == static_cast<uint32_t>(limits.Cpu));
  }
  return 0;
}
