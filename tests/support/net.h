#pragma once

#include <string>

namespace zr::test {

/// Returns a loopback TCP port that was free a moment ago (bound, read and
/// released), or -1 when none could be bound.
int FreeLoopbackPort();

/// A loopback socket bound to a free port and listening: the port stays busy
/// while it lives (or until Close). Throws std::runtime_error when none can be
/// bound.
class BoundSocket {
 public:
  BoundSocket();
  ~BoundSocket() { Close(); }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  void Close();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// Moves the calling process into a network namespace of its own with the
/// loopback device up and 127.0.0.2 on it beside 127.0.0.1 (needs root). Call
/// before starting threads; programs started afterwards share the namespace.
/// Returns why it failed, or "".
std::string EnterOwnNetwork();

}  // namespace zr::test
