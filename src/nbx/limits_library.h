#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nbx/records.h"

namespace zr::nbx {

/// Opaque address of a library handle; null means none.
using NbxHandle = void*;

/// What NbxInit gives: a handle (or null) and whether limiting is disabled.
/// `disabled` is meaningful only when `handle` is null.
struct NbxInitResult {
  NbxHandle handle = nullptr;
  bool disabled = false;
};

/// What NbxGetLimits gives: 0 and the records in library order, or a non-zero
/// error number and no records.
struct NbxLimits {
  int32_t result = 0;
  std::vector<ZrUserStat> stats;
};

/// The one seam to the limits library. Production uses RealLimitsLibrary;
/// tests pass fakes. Every handle from NbxInit serves one reading and must be
/// released with NbxFree on every way out (see NbxHandleGuard).
class LimitsLibrary {
 public:
  virtual ~LimitsLibrary() = default;

  /// Opens a handle with zeroed flags; reports bit 1 of the flags as `disabled`.
  virtual NbxInitResult NbxInit() = 0;
  /// Returns the error number the last failed library call left on this thread.
  virtual int NbxGetErrno() = 0;
  /// Copies every record of the reading (selector -1: all users); the array is
  /// released before returning.
  virtual NbxLimits NbxGetLimits(NbxHandle handle, int32_t selector) = 0;
  /// Returns the library's description of `err`, or "Not enough memory".
  virtual std::string NbxGetErrnoDescr(int32_t err) = 0;
  /// Releases the handle; never throws.
  virtual void NbxFree(NbxHandle handle) noexcept = 0;
};

/// Calls libnbx.so.1. Holds no state. Thread-safe (as far as the library is).
class RealLimitsLibrary final : public LimitsLibrary {
 public:
  NbxInitResult NbxInit() override;
  int NbxGetErrno() override;
  NbxLimits NbxGetLimits(NbxHandle handle, int32_t selector) override;
  std::string NbxGetErrnoDescr(int32_t err) override;
  void NbxFree(NbxHandle handle) noexcept override;
};

/// Releases a handle with NbxFree when it goes out of scope (null: nothing).
class NbxHandleGuard {
 public:
  NbxHandleGuard(LimitsLibrary& library, NbxHandle handle) : library_(library), handle_(handle) {}
  NbxHandleGuard(const NbxHandleGuard&) = delete;
  NbxHandleGuard& operator=(const NbxHandleGuard&) = delete;
  ~NbxHandleGuard() {
    if (handle_ != nullptr) library_.NbxFree(handle_);
  }
  NbxHandle get() const { return handle_; }

 private:
  LimitsLibrary& library_;
  NbxHandle handle_;
};

}  // namespace zr::nbx
