// Periods ("2d", "1h30m", "-15m") as the report utilities read --period, and
// the duration grammar beneath them.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "report/cli_common.h"
#include "toolbelt/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const int64_t now = provider.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
  const std::string text = provider.ConsumeRemainingBytesAsString();

  const auto window = zr::report::TryParsePeriod(text, now);
  if (!window.error) {
    FUZZ_CHECK(window.value.to == now && window.value.from <= now);
  }

  std::string error;
  const auto duration = zr::toolbelt::ParseDuration(text, error);
  if (!duration) {
    FUZZ_CHECK(error.starts_with("time: "));
    return 0;
  }
  // Formatting and reading back gives the same duration.
  std::string again_error;
  const auto again =
      zr::toolbelt::ParseDuration(zr::toolbelt::FormatDuration(*duration), again_error);
  FUZZ_CHECK(again && *again == *duration);
  return 0;
}
