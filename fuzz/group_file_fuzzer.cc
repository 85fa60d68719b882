// The group file as the exporter reads it for the quota series.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "pm/sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<zr::pm::Group> groups = zr::pm::ParseGroups(text);
  FUZZ_CHECK(groups.size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for (const zr::pm::Group& group : groups) {
    FUZZ_CHECK(group.name.find(':') == std::string::npos);
    FUZZ_CHECK(group.gid.find(':') == std::string::npos);
    FUZZ_CHECK(group.name.find('\n') == std::string::npos);
  }
  // Sorting keeps every group and is a strict order: sorting again changes nothing.
  std::vector<zr::pm::Group> sorted = groups;
  zr::pm::SortGroups(sorted);
  FUZZ_CHECK(std::is_permutation(sorted.begin(), sorted.end(), groups.begin(), groups.end()));
  std::vector<zr::pm::Group> twice = sorted;
  zr::pm::SortGroups(twice);
  FUZZ_CHECK(twice == sorted);
  return 0;
}
