// Local times "YYYY-MM-DD HH:MM:SS" as the report utilities read --from and --to.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "fuzz_check.h"
#include "report/cli_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The zone the test suite runs in, with its daylight-saving switches.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zr::report::TryParseTime(text);
  if (parsed.error) {
    FUZZ_CHECK(parsed.error->starts_with("parsing time \""));
    return 0;
  }
  FUZZ_CHECK(text.size() == 19);
  FUZZ_CHECK(parsed.value % 1'000'000 == 0);
  // The same text as both ends of a window is a valid one-instant window.
  const auto window = zr::report::TryParseFromTo(text, text, "", 0);
  FUZZ_CHECK(!window.error && window.value.from == parsed.value && window.value.to == parsed.value);
  return 0;
}
