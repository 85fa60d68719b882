#pragma once

namespace zr::test {

/// Returns a loopback TCP port that was free a moment ago (bound, read and
/// released), or -1 when none could be bound.
int FreeLoopbackPort();

}  // namespace zr::test
