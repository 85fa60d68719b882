#pragma once

#include <string>

namespace zr::test {

/// Returns a loopback TCP port that was free a moment ago (bound, read and
/// released), or -1 when none could be bound.
int FreeLoopbackPort();

/// Moves the calling process into a network namespace of its own with the
/// loopback device up and 127.0.0.2 on it beside 127.0.0.1 (needs root). Call
/// before starting threads; programs started afterwards share the namespace.
/// Returns why it failed, or "".
std::string EnterOwnNetwork();

}  // namespace zr::test
