/*
 * Bridges the library's record stream to a caller's callbacks. ReadLimits opens a guarded handle
 * and reads every user into a VisitorSink. The sink filters each record with keep, validates it,
 * then hands it to take.
 */
#include "nbx/limits_reader.h"

#include <cstdint>

namespace zr::nbx {
namespace {

// The selector that asks for the records of every limited user.
constexpr int32_t kAllUsers = -1;

class VisitorSink final : public RecordSink {
 public:
  explicit VisitorSink(const LimitsVisitor& visitor) : visitor_(visitor) {}

  void Expect(size_t count) override {
    if (visitor_.expect) visitor_.expect(count);
  }
  void Take(ZrUserStat& record) override {
    if (visitor_.keep && !visitor_.keep(record)) return;
    ValidateStat(record, visitor_.debug);
    visitor_.take(record);
  }

 private:
  const LimitsVisitor& visitor_;
};

}  // namespace

std::optional<LimitsError> ReadLimits(LimitsLibrary& library, const LimitsVisitor& visitor) {
  LimitsError error;
  // The guard owns the handle from here, so each return path and any throw from a callback release
  // it.
  const NbxHandleGuard handle(library, library.Open(error));
  if (handle.get() == nullptr) return error;
  VisitorSink sink(visitor);
  return library.Read(handle.get(), kAllUsers, sink);
}

}  // namespace zr::nbx
