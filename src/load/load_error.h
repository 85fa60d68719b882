#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "toolbelt/error.h"

namespace zr::load {

/// A failure that ends a load step, carrying the message that the step's
/// failure handler logs.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A computed value, or the message of the failure that prevented it (the
/// value is then zero).
template <class T>
struct LoadResult {
  T value{};
  toolbelt::Error error;
};

/// The message of an integer division by a zero divisor.
inline constexpr std::string_view kDivideByZero = "runtime error: integer divide by zero";

/// Returns a / b, or the error kDivideByZero when b is 0 (checked before dividing).
template <class T>
LoadResult<T> CheckedDivide(T a, T b) {
  if (b == 0) return {T{}, std::string(kDivideByZero)};
  return {a / b, std::nullopt};
}

}  // namespace zr::load
