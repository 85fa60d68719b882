#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "nbx/limits_library.h"
#include "nbx/records.h"
#include "nbx/validate.h"

namespace zr::nbx {

/// The caller's part of one reading. The callbacks run on the calling thread,
/// once per record, in the library's order.
struct LimitsVisitor {
  /// Told how many records follow, before the first (a capacity hint). Optional.
  std::function<void(size_t count)> expect;
  /// Decides, before validation, whether a record is taken; false leaves it
  /// out unvalidated. Optional: every record is taken.
  std::function<bool(const ZrUserStat& record)> keep;
  /// Receives each taken record after ValidateStat; the record lives only
  /// during the call.
  std::function<void(const ZrUserStat& record)> take;
  /// Receives ValidateStat's debug lines. Optional.
  DebugSink debug;
};

/// Reads the records of all users through one handle of `library`, validates
/// each kept one and hands it to `visitor`, straight from the library's array.
/// Returns why the reading failed, or nothing; on failure nothing was taken.
/// The handle is released on every way out, also when a callback throws.
std::optional<LimitsError> ReadLimits(LimitsLibrary& library, const LimitsVisitor& visitor);

}  // namespace zr::nbx
