// The minimum-uid file reader: four raw bytes in host order, an empty file 0,
// a short file an error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "toolbelt/files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader reports failures on standard output; keep the fuzzer's log readable.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zr::fuzz::ScratchDir() + "/zr.min.uid";
  zr::fuzz::WriteBytes(path, data, size);
  const zr::toolbelt::Uint32Result result = zr::toolbelt::ReadUint32File(path);
  if (size == 0) {
    FUZZ_CHECK(!result.error && result.value == 0);
  } else if (size < 4) {
    FUZZ_CHECK(result.error.has_value());
  } else {
    uint32_t expected = 0;
    std::memcpy(&expected, data, sizeof expected);
    FUZZ_CHECK(!result.error && result.value == expected);
    FUZZ_CHECK(zr::toolbelt::GetMinUid(path) == expected);
  }
  return 0;
}
