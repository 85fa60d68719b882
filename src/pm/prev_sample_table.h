#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "nbx/records.h"

namespace zr::pm {

/// The previous usage record of every label set, keyed "user_uid_gid".
/// Entries are never removed. Thread-safe.
class PrevSampleTable {
 public:
  /// Stores `current` under `key` and returns what was stored before (all zero
  /// when nothing was). Thread-safe.
  nbx::LibZRUsage Exchange(const std::string& key, const nbx::LibZRUsage& current);
  /// Returns the record under `key`, if any. Thread-safe.
  std::optional<nbx::LibZRUsage> Find(const std::string& key) const;
  /// Returns the number of entries. Thread-safe.
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, nbx::LibZRUsage> table_;
};

}  // namespace zr::pm
