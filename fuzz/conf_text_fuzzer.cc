// The conf.d key=value reader: the pure text reader, and the directory reader
// on a file holding the same text must agree.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "toolbelt/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zr::toolbelt::ConfigMap parsed;
  const std::optional<std::string> bad_line = zr::toolbelt::ParseConfText(text, parsed);
  if (bad_line) {
    // The reported line is one whole line of the input that has no "=".
    FUZZ_CHECK(!bad_line->empty() && bad_line->front() != '#');
    FUZZ_CHECK(bad_line->find('=') == std::string::npos);
    FUZZ_CHECK(bad_line->find('\n') == std::string::npos);
    FUZZ_CHECK(text.find(*bad_line) != std::string_view::npos);
    return 0;
  }
  for (const auto& [key, value] : parsed) {
    FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    FUZZ_CHECK(key.find('=') == std::string::npos);
  }
  // A good text also loads from a conf.d directory, to the same settings. The
  // file round trip is slow, so one input in four (by length) takes it.
  if (size % 4 != 0) return 0;
  const std::string& dir = zr::fuzz::ScratchDir();
  zr::fuzz::WriteBytes(dir + "/a.conf", data, size);
  FUZZ_CHECK(zr::toolbelt::LoadIni(dir) == parsed);
  return 0;
}
