#pragma once

#include <utility>

#include "toolbelt/error.h"

namespace zr::fsquota {

/// A value and an error beside it: `error` set means `value` is the default and must not be used.
template <typename T>
struct Result {
  T value{};
  toolbelt::Error error;

  /// Returns true when no error is set.
  bool ok() const { return !error.has_value(); }
};

/// Returns a failed result carrying `text`.
template <typename T>
Result<T> Fail(std::string text) {
  Result<T> r;
  r.error = std::move(text);
  return r;
}

}  // namespace zr::fsquota
