// The exporter's pm.ini, and the integer and boolean words its values use.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "pm/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zr::pm::PmConfigLoad load = zr::pm::ParsePmConfig(text);
  if (load.error) {
    FUZZ_CHECK(load.config.port == zr::pm::kDefaultPort && !load.config.debug);
  } else {
    // The port is always the decimal text of a 64-bit integer.
    const auto port = zr::pm::ParseIntLiteral(load.config.port);
    FUZZ_CHECK(port && std::to_string(*port) == load.config.port);
  }
  if (const auto value = zr::pm::ParseIntLiteral(text)) {
    FUZZ_CHECK(zr::pm::ParseIntLiteral(std::to_string(*value)) == value);
  }
  if (zr::pm::ParseBoolWord(text)) FUZZ_CHECK(text.size() <= 5);
  return 0;
}
