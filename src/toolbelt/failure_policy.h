#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "toolbelt/flags.h"

namespace zr::toolbelt {

/// Receives the text of a failure that ended a step.
using FailureHandler = std::function<void(std::string_view message)>;

/// Runs `body()`. A std::exception leaving it is given to
/// `on_failure(what())` and the call returns false; in debug mode the
/// exception passes through instead, so that a fault stops the program where
/// it arose. Returns true when `body` returned normally. Exceptions thrown by
/// `on_failure` itself pass through.
template <class Body, class OnFailure>
bool RunUnderFailurePolicy(Body&& body, OnFailure&& on_failure) {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    if (IsDebug()) throw;
    std::forward<OnFailure>(on_failure)(std::string_view(e.what()));
  }
  return false;
}

}  // namespace zr::toolbelt
