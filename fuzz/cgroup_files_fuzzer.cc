// The control-group library's readers of outside text: the mount table and
// every control file of every slot. Input: the mount table, then one text per
// control file, separated by NUL bytes (a missing text is a missing file).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cgroup_layout.h"
#include "cgroup_record.h"
#include "fuzz_check.h"

using namespace zr::platform::cgroup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (true) {
    const size_t nul = rest.find('\0');
    parts.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const Layout layout = ParseMountinfo(parts[0]);
  FUZZ_CHECK(!(layout[kCpuAcct].version == Version::kV2 && layout[kCpu].version == Version::kV2));
  size_t next = 1;
  for (const Version version : {Version::kV1, Version::kV2}) {
    zr_user_stat record{};
    for (size_t slot = 0; slot < kSlotCount; ++slot) {
      const auto files = SlotFiles(static_cast<Slot>(slot), version);
      std::vector<FileText> texts(files.size());
      for (FileText& text : texts) {
        if (next < parts.size()) text = parts[next++];
      }
      if (!ApplySlot(static_cast<Slot>(slot), version, texts, record)) continue;
    }
    // Whatever the files hold, the library reports no negative value.
    const libzr_settings& l = record.zrus_limits;
    const libzr_usage& u = record.zrus_usage;
    FUZZ_CHECK(l.zr_cpu >= 0 && l.zr_memory_phy >= 0 && l.zr_swap >= 0 && l.zr_nproc >= 0 &&
               l.zr_io >= 0 && l.zr_iops >= 0);
    FUZZ_CHECK(u.zru_cpu >= 0 && u.zru_mem >= 0 && u.zru_swap >= 0 && u.zru_nproc >= 0 &&
               u.zru_io >= 0 && u.zru_iops >= 0);
  }
  return 0;
}
