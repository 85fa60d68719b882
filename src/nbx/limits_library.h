#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "nbx/records.h"

namespace zr::nbx {

/// Opaque address of a library handle; null means none.
using NbxHandle = void*;

/// Why a reading of the limits library failed.
struct LimitsError {
  enum class Kind {
    kDisabled,   // no handle: limiting is switched off on this host
    kInit,       // no handle otherwise
    kGetLimits,  // the records could not be read
  };
  Kind kind = Kind::kInit;
  /// The error number init left, or the result of get-limits; 0 when disabled.
  int code = 0;
  /// The library's description of `code` ("Not enough memory" when it had
  /// none); empty when disabled.
  std::string text;
};

/// Takes the records of one reading, in the library's order.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  /// Told how many records follow, before the first.
  virtual void Expect(size_t count) = 0;
  /// Takes one record; it is the sink's to change and lives only during the call.
  virtual void Take(ZrUserStat& record) = 0;
};

/// The one seam to the limits library, driven by ReadLimits (limits_reader.h).
/// Production uses RealLimitsLibrary; tests and benchmarks the fake in test
/// support. A handle from Open serves one reading and is closed on every way out.
class LimitsLibrary {
 public:
  virtual ~LimitsLibrary() = default;

  /// Returns a handle for one reading, or null with `error` saying why
  /// (limiting disabled, or the init error number and its description).
  virtual NbxHandle Open(LimitsError& error) = 0;
  /// Hands every record of `selector` (-1: all users) to `sink`, converted
  /// one at a time from the library's array, which is released before
  /// returning (also when the sink throws). Returns the get-limits error, or
  /// nothing; on error the sink receives nothing.
  virtual std::optional<LimitsError> Read(NbxHandle handle, int32_t selector, RecordSink& sink) = 0;
  /// Releases a handle from Open; never throws.
  virtual void Close(NbxHandle handle) noexcept = 0;
};

/// What NbxInit gives: a handle (or null) and whether limiting is disabled.
/// `disabled` is meaningful only when `handle` is null.
struct NbxInitResult {
  NbxHandle handle = nullptr;
  bool disabled = false;
};

/// Calls libnbx.so.1; the only code that does. Holds no state. Thread-safe
/// (as far as the library is).
class RealLimitsLibrary final : public LimitsLibrary {
 public:
  NbxHandle Open(LimitsError& error) override;
  std::optional<LimitsError> Read(NbxHandle handle, int32_t selector, RecordSink& sink) override;
  void Close(NbxHandle handle) noexcept override;

  // The library's operations one by one, as Open, Read and Close use them.

  /// Opens a handle with zeroed flags; reports bit 1 of the flags as `disabled`.
  NbxInitResult NbxInit();
  /// Returns the error number the last failed library call left on this thread.
  int NbxGetErrno();
  /// Returns the library's result: on 0, every record of the reading has gone
  /// to `sink`, and the array is released on every way out.
  int32_t NbxGetLimits(NbxHandle handle, int32_t selector, RecordSink& sink);
  /// Returns the library's description of `err`, or "Not enough memory".
  std::string NbxGetErrnoDescr(int32_t err);
  /// Releases the handle; never throws.
  void NbxFree(NbxHandle handle) noexcept;
};

/// Closes a handle when it goes out of scope (null: nothing).
class NbxHandleGuard {
 public:
  NbxHandleGuard(LimitsLibrary& library, NbxHandle handle) : library_(library), handle_(handle) {}
  NbxHandleGuard(const NbxHandleGuard&) = delete;
  NbxHandleGuard& operator=(const NbxHandleGuard&) = delete;
  ~NbxHandleGuard() {
    if (handle_ != nullptr) library_.Close(handle_);
  }
  NbxHandle get() const { return handle_; }

 private:
  LimitsLibrary& library_;
  NbxHandle handle_;
};

}  // namespace zr::nbx
