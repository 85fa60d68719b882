// The quota report tool's CSV output as the quota plugins read it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quota/repquota_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  // Kind and minimum id come from the end of the input, the text from its start.
  const auto kind =
      provider.ConsumeBool() ? zr::quota::QuotaKind::kGroup : zr::quota::QuotaKind::kUser;
  const auto min_id = provider.ConsumeIntegral<uint32_t>();
  const std::string text = provider.ConsumeRemainingBytesAsString();
  const zr::quota::RepquotaParse parsed = zr::quota::ParseRepquotaCsv(text, kind, min_id);
  if (parsed.error) {
    FUZZ_CHECK(parsed.rows.empty());
    FUZZ_CHECK(parsed.error->starts_with("Error: cannot parse output of /usr/sbin/repquota"));
    return 0;
  }
  const std::string header(zr::quota::RepquotaHeader(kind));
  FUZZ_CHECK(text.starts_with(header));
  FUZZ_CHECK(text.size() == header.size() || text[header.size()] == '\n');
  for (const zr::quota::QuotaLine& row : parsed.rows) {
    FUZZ_CHECK(row.id >= min_id);
    FUZZ_CHECK(row.fields.Time == 0);
  }
  return 0;
}
