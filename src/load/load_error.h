#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "load/load_state.h"
#include "toolbelt/flags.h"

namespace zr::load {

/// A failure of a load step, carrying the message that the handler logs.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The message of an integer division by a zero divisor.
inline constexpr std::string_view kDivideByZero = "runtime error: integer divide by zero";

/// Returns a / b; throws LoadError(kDivideByZero) when b is 0, before dividing.
template <class T>
T CheckedDivide(T a, T b) {
  if (b == 0) throw LoadError(std::string(kDivideByZero));
  return a / b;
}

/// Handles a failure that ended a load step (outside debug mode): logs
/// `message` unless a failure is already logged and no step succeeded since,
/// then resets UsageSamples and PrevStats. The rows waiting to be saved
/// (PendingLoadStats) are kept.
void LoadStatsErrorHandler(LoadState& state, std::string_view message);

/// Runs a load step under LoadStatsErrorHandler and returns its result, or the
/// zero value after a handled failure. In debug mode failures pass through.
template <class Body>
auto RunUnderLoadStatsErrorHandler(LoadState& state, Body&& body) {
  using Result = std::invoke_result_t<Body>;
  try {
    return body();
  } catch (const std::exception& e) {
    if (toolbelt::IsDebug()) throw;
    LoadStatsErrorHandler(state, e.what());
  }
  if constexpr (!std::is_void_v<Result>) return Result{};
}

}  // namespace zr::load
