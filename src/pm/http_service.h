#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolbelt/error.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace zr::pm {

/// What a request carries that a handler may look at.
struct HttpRequest {
  std::string method;
  std::string path;  ///< decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;

  /// Returns the value of the first header called `name` (any case), or "".
  std::string_view Header(std::string_view name) const;
};

/// A whole answer: status, headers besides those the server adds (Date,
/// Content-Length, Connection) and the body.
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// Replaces the header called `name` (any case), or adds it.
  void SetHeader(std::string name, std::string value);
  /// Returns the value of the header called `name` (any case), or "".
  std::string_view Header(std::string_view name) const;
};

/// Sets a plain-text error answer as the HTTP server of other exporters does:
/// `status`, the text and a line feed.
void SetPlainError(HttpResponse& res, int status, const std::string& text);

/// Serves one request. Called on the server's threads, possibly for several
/// connections at the same time; must not throw.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

/// How client certificates are asked for and checked, as the TLS settings of
/// other exporters name them: NoClientCert, RequestClientCert,
/// RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert.
enum class ClientAuth { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };

struct TlsSettings {
  std::string cert_pem;       ///< server certificate (chain), PEM text
  std::string key_pem;        ///< private key, PEM text
  std::string client_ca_pem;  ///< CA bundle for client certificates; empty when not verifying
  ClientAuth client_auth = ClientAuth::kNone;
  std::string priorities;  ///< GnuTLS priority string; empty = library default
};

struct HttpSecurity {
  std::optional<TlsSettings> tls;
  /// Empty: no basic auth. Otherwise called (concurrently, from server threads)
  /// with the user and password of the request's "Authorization: Basic"
  /// header (both empty when absent or malformed); false answers 401 with
  /// `WWW-Authenticate: Basic realm="zr-pm"` and the handler is not called.
  std::function<bool(std::string_view user, std::string_view password)> authorize;
};

/// Returns why `tls` cannot be served, or nullopt. Client certificates are
/// asked for only when a CA bundle is given, so every mode that needs a
/// certificate or its check needs `client_ca_pem`. Pure.
toolbelt::Error CheckTlsSettings(const TlsSettings& tls);

/// Bounds on what one client can hold. A slow or idle client holds no thread:
/// connections wait in the server's event loop until a whole request is in.
struct HttpLimits {
  /// Threads of the event loop; each runs the handler of its connections.
  unsigned threads = 4;
  /// Memory of one connection for its request line, headers and answer
  /// headers; a request line or header block that does not fit is answered
  /// 414 or 431 and the connection closed.
  size_t connection_memory = 32 * 1024;
  /// Open connections in all and from one client address; connections beyond
  /// are closed as soon as they are accepted (over the total, they wait in the
  /// listen queue).
  unsigned connections = 256;
  unsigned connections_per_address = 32;
  /// A connection with no traffic for this long is closed.
  unsigned idle_timeout_seconds = 30;
  /// A request body is read and thrown away; beyond this it is answered 413.
  size_t body_bytes = 64 * 1024;
};

/// The exporter's HTTP server: `/metrics` for every method goes to one handler,
/// every other path gets "404 page not found". Optional TLS and basic auth
/// guard every path.
class HttpService {
 public:
  explicit HttpService(HttpHandler handler, HttpSecurity security = {}, HttpLimits limits = {});
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  /// Opens the listening socket at `address` (empty: every local address; an
  /// IP address or a host name) and `port_text` (decimal; 0 picks a free
  /// port). Returns "listen tcp: address <p>: invalid port" for a port outside
  /// 0..65535, "listen tcp <address>:<p>: bind: <text>" when the system refuses.
  toolbelt::Error Listen(const std::string& address, const std::string& port_text);

  /// Returns the port the socket is bound to (after a successful Listen).
  int BoundPort() const { return bound_port_; }

  /// Serves connections until Shutdown; returns an error when the server
  /// cannot start (a TLS key or certificate it refuses, say). Blocks; run it
  /// on its own thread.
  toolbelt::Error Serve();

  /// Stops accepting, refuses new requests on open connections, waits until
  /// the requests in progress are done, then closes every connection and lets
  /// Serve return. Returns "context deadline exceeded" when requests are still
  /// running at `deadline` (it may be called again). Thread-safe.
  toolbelt::Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Request;
  friend struct HttpServiceCallbacks;

  int onRequest(MHD_Connection* connection, const char* url, const char* method,
                const char* upload_data, size_t* upload_data_size, void** request_state);
  void onCompleted(void** request_state);
  bool clientCertificateAccepted(MHD_Connection* connection) const;

  HttpHandler handler_;
  HttpSecurity security_;
  HttpLimits limits_;
  int listen_fd_ = -1;
  int bound_port_ = -1;
  std::string listen_text_;

  std::mutex mu_;
  std::condition_variable cv_;
  MHD_Daemon* daemon_ = nullptr;  // guarded by mu_
  bool stop_requested_ = false;   // guarded by mu_: no new requests, Serve returns
  bool stopping_ = false;         // guarded by mu_: a Shutdown is stopping the daemon
  bool stopped_ = false;          // guarded by mu_: the daemon is gone
  bool served_ = false;           // guarded by mu_: Serve has returned
  int in_progress_ = 0;           // guarded by mu_: requests handed to the handler
};

}  // namespace zr::pm
