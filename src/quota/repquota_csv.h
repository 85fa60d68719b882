#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "toolbelt/error.h"

namespace zr::quota {

enum class QuotaKind { kUser, kGroup };

/// The exact first line that the quota report tool prints in CSV form.
std::string_view RepquotaHeader(QuotaKind kind);

/// One data line of the tool's CSV output; `fields.Time` is left at 0.
struct QuotaLine {
  uint32_t id = 0;
  store::QuotaFields fields;
  bool operator==(const QuotaLine&) const = default;
};

struct RepquotaParse {
  std::vector<QuotaLine> rows;  // kept lines in output order; empty on error
  toolbelt::Error error;        // the whole failure message
};

/// Reads the tool's CSV output: checks the header byte for byte, skips empty
/// lines and ids below `min_id`, and maps columns 1 to 11 of the kept lines.
/// The first failure ends the reading and is returned as the message.
RepquotaParse ParseRepquotaCsv(std::string_view text, QuotaKind kind, uint32_t min_id);

}  // namespace zr::quota
