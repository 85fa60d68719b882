#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "toolbelt/error.h"

namespace zr::pm {

/// The exporter's HTTP server: `/metrics` for every method goes to one handler,
/// every other path gets "404 page not found".
class HttpService {
 public:
  /// Routes `/metrics` to `handler`; no read or write deadline beyond the server's own.
  explicit HttpService(httplib::Server::Handler handler);

  /// Opens the listening socket on every local address at `port_text`
  /// (decimal; 0 picks a free port). Returns "listen tcp: address <p>: invalid
  /// port" for a port outside 0..65535, "listen tcp :<p>: bind: <text>" when
  /// the system refuses.
  toolbelt::Error Listen(const std::string& port_text);

  /// Returns the port the socket is bound to (after a successful Listen).
  int BoundPort() const { return bound_port_; }

  /// Serves connections until Shutdown; returns an error when serving ends for
  /// another reason. Blocks; run it on its own thread.
  toolbelt::Error Serve();

  /// Closes the listening socket and idle connections, then waits until the
  /// requests in progress are done and Serve has returned, or until `deadline`:
  /// then "context deadline exceeded". Thread-safe.
  toolbelt::Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  httplib::Server server_;
  int bound_port_ = -1;
  std::mutex mu_;
  std::condition_variable served_cv_;
  bool served_ = false;
};

}  // namespace zr::pm
