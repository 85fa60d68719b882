#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace zr::fsquota {

/// A soft and a hard limit, each optional, guarded by a lock. Copies read the source under its
/// lock. Thread-safe.
class Limit {
 public:
  /// What `getValues` reports: absent values read as 0.
  struct Values {
    uint64_t hard = 0;
    uint64_t soft = 0;
    bool present = false;  ///< at least one of the two is set
  };

  Limit() = default;
  Limit(std::optional<uint64_t> soft, std::optional<uint64_t> hard);
  Limit(const Limit& other);
  Limit& operator=(const Limit& other);

  /// Returns hard and soft (0 when absent) and whether at least one is present. Thread-safe.
  Values getValues() const;
  /// Returns the hard value, 0 when absent. Thread-safe.
  uint64_t GetHard() const;
  /// Returns the soft value, 0 when absent. Thread-safe.
  uint64_t GetSoft() const;
  /// Returns the soft value as stored (absent when not set). Thread-safe.
  std::optional<uint64_t> Soft() const;
  /// Returns the hard value as stored (absent when not set). Thread-safe.
  std::optional<uint64_t> Hard() const;
  /// Replaces both values. Thread-safe.
  void Set(std::optional<uint64_t> soft, std::optional<uint64_t> hard);

 private:
  mutable std::mutex mu_;
  std::optional<uint64_t> soft_;
  std::optional<uint64_t> hard_;
};

/// Space limits in bytes, then file (inode) limits in files.
struct Limits {
  Limit Bytes;
  Limit Files;
};

/// One quota: its limits, then the space (bytes) and files in use.
struct Info : Limits {
  uint64_t BytesUsed = 0;
  uint64_t FilesUsed = 0;
};

}  // namespace zr::fsquota
