/*
 * Runs the exporter's HTTP endpoint on libmicrohttpd. Listen binds the socket itself, Serve hands
 * it to a daemon with its own polling threads and blocks until Shutdown, and the library's C
 * callbacks reach onRequest and onCompleted through HttpServiceCallbacks. The library calls
 * onRequest several times per request: the first call checks the client certificate, basic auth
 * and declared Content-Length; later calls drain the body; the last one runs the handler for
 * /metrics or answers 404. mu_ and cv_ coordinate the stop flags, in_progress_ and served_ between
 * Serve, Shutdown and the server threads. Listen must succeed before Serve, and Shutdown waits for
 * running requests before it stops the daemon.
 */
#include "pm/http_service.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "toolbelt/number.h"
#include "toolbelt/verbose_log.h"

namespace zr::pm {
namespace {

// Compared exactly and case-sensitively with the target path, so "/metrics/" or "/Metrics" get the
// 404 answer.
constexpr const char* kMetricsPath = "/metrics";
// Named in the WWW-Authenticate header that MHD_queue_basic_auth_fail_response adds to a 401.
constexpr const char* kRealm = "zr-pm";

// Lengths are checked first so strncasecmp compares exactly a.size() bytes; "Content-Len" never
// matches "Content-Length".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Probes by opening and closing an IPv6 socket; where that fails, Listen binds the IPv4 wildcard
// instead.
bool ipv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// "host:port" as an error names it; IPv6 literals in brackets, every address as ":port".
std::string hostPort(const std::string& host, const std::string& port) {
  // Example: host "::1" and port "9100" give "[::1]:9100"; an empty host gives ":9100".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Messages of the server library: the ones from starting are kept for the
// error Serve returns; later ones (a client's broken handshake, a refused
// connection) are debug output only, so a hostile client cannot fill the log.
struct LibraryLog {
  // Held by library threads that log and by Serve when it flips started.
  std::mutex mu;
  bool started = false;
  // Messages joined with "; " so Serve can return them as one error text.
  std::string start_messages;
};

// cls is the LibraryLog that Serve registers with MHD_OPTION_EXTERNAL_LOGGER; a message longer
// than 511 characters is cut by vsnprintf.
void libraryLog(void* cls, const char* format, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, ap);
  std::string message(buf);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  auto* log = static_cast<LibraryLog*>(cls);
  {
    std::lock_guard lock(log->mu);
    // Before the daemon has started, messages are only collected, not logged.
    if (!log->started) {
      if (!log->start_messages.empty()) log->start_messages += "; ";
      log->start_messages += message;
      return;
    }
  }
  toolbelt::VerboseLog("http:", message);
}

// Called once per header; a null value is stored as "", and MHD_YES keeps the walk going. Repeated
// headers are kept in arrival order, so Header finds the first.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HttpRequest*>(cls)->headers.emplace_back(key, value != nullptr ? value : "");
  return MHD_YES;
}

// The path of a request target: an absolute-form target
// ("http://host:port/metrics") names its path after the authority.
std::string targetPath(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() >= scheme.size() &&
        ::strncasecmp(url.data(), scheme.data(), scheme.size()) == 0) {
      const size_t slash = url.find('/', scheme.size());
      return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    }
  }
  return std::string(url);
}

// The library calls this once it releases the response, deleting the string that queue allocated.
void freeBody(void* body) { delete static_cast<std::string*>(body); }

// Queues `res`; the body is handed over without a copy.
MHD_Result queue(MHD_Connection* connection, HttpResponse&& res, bool basic_auth_failed = false) {
  // The body moves to the heap so the response can point into it; freeBody owns it from here, and
  // it is deleted directly only when the response cannot be created.
  auto* body = new std::string(std::move(res.body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), freeBody, body);
  if (response == nullptr) {
    delete body;
    return MHD_NO;
  }
  for (const auto& [name, value] : res.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  // On the auth path the library sends 401 with the realm header, and res.status is not used.
  const MHD_Result queued =
      basic_auth_failed
          ? MHD_queue_basic_auth_fail_response(connection, kRealm, response)
          : MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
  // Drops this function's reference; a queued response is kept by the library until it is sent.
  MHD_destroy_response(response);
  return queued;
}

HttpResponse plainError(int status, const std::string& text) {
  HttpResponse res;
  SetPlainError(res, status, text);
  return res;
}

}  // namespace

// What the server keeps of one request between the library's calls.
struct HttpService::Request {
  // body_bytes is the running total of discarded body bytes; counted tells onCompleted to
  // decrement in_progress_.
  HttpRequest request;
  size_t body_bytes = 0;
  bool counted = false;  // in in_progress_
};

// The library's C callbacks, forwarding to the service.
struct HttpServiceCallbacks {
  // A zero from onRequest becomes MHD_NO, which makes the library close the connection.
  static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload_data,
                           size_t* upload_data_size, void** request_state) {
    return static_cast<HttpService*>(cls)->onRequest(connection, url, method, upload_data,
                                                     upload_data_size, request_state) != 0
               ? MHD_YES
               : MHD_NO;
  }
  // The library calls this when a request ends, completed or aborted, so the per-request state is
  // freed here.
  static void completed(void* cls, MHD_Connection*, void** request_state,
                        MHD_RequestTerminationCode) {
    static_cast<HttpService*>(cls)->onCompleted(request_state);
  }
};

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

// Only the first header with a matching name is replaced, and it keeps its place in the list.
void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [key, old] : headers) {
    if (sameName(key, name)) {
      old = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

// Uses SetHeader, so calling it again on the same response replaces the headers rather than
// duplicating them.
void SetPlainError(HttpResponse& res, int status, const std::string& text) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = text + "\n";
}

toolbelt::Error CheckTlsSettings(const TlsSettings& tls) {
  if (tls.cert_pem.empty()) return "TLS needs a server certificate";
  if (tls.key_pem.empty()) return "TLS needs a private key";
  const bool needs_ca = tls.client_auth == ClientAuth::kRequireAny ||
                        tls.client_auth == ClientAuth::kVerifyIfGiven ||
                        tls.client_auth == ClientAuth::kRequireAndVerify;
  // The server library asks clients for a certificate only when it holds a
  // CA bundle to name in the request.
  if (needs_ca && tls.client_ca_pem.empty()) {
    return "client certificates can be required or verified only with a client CA bundle";
  }
  return std::nullopt;
}

HttpService::HttpService(HttpHandler handler, HttpSecurity security, HttpLimits limits)
    : handler_(std::move(handler)), security_(std::move(security)), limits_(limits) {}

// The daemon is taken out under the lock so a concurrent Shutdown cannot stop it as well; it is
// stopped without the lock because its threads may need mu_. The socket is closed only after the
// daemon that used it is gone.
HttpService::~HttpService() {
  MHD_Daemon* daemon = nullptr;
  {
    std::lock_guard lock(mu_);
    std::swap(daemon, daemon_);
  }
  if (daemon != nullptr) MHD_stop_daemon(daemon);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

toolbelt::Error HttpService::Listen(const std::string& address, const std::string& port_text) {
  // "-0" reads as port 0, as it always has.
  int64_t port = -1;
  // kMinus admits a leading minus, and the range check then rejects every negative except "-0";
  // "-1" and "70000" both fail.
  if (toolbelt::ParseInteger(port_text, port, toolbelt::Signs::kMinus) !=
          toolbelt::IntegerError::kNone ||
      port < 0 || port > 65535) {
    return "listen tcp: address " + port_text + ": invalid port";
  }
  std::string host = address;
  // "[::1]" becomes "::1" so getaddrinfo accepts it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Keeps the port text as given, so "09100" stays "09100" in error messages.
  listen_text_ = hostPort(host, port_text);

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  if (host.empty()) {
    // Every local address: an IPv6 socket also accepts IPv4 connections.
    if (ipv6Available()) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_any;
      a6.sin6_port = htons(static_cast<uint16_t>(port));
      addr_len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_ANY);
      a4.sin_port = htons(static_cast<uint16_t>(port));
      addr_len = sizeof a4;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port text is already known to be numeric, so no service-name lookup is done.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
      return "listen tcp: lookup " + host + ": " + ::gai_strerror(rc);
    }
    // Only the first address the lookup returns is used.
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    addr_len = found->ai_addrlen;
    ::freeaddrinfo(found);
  }

  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "listen tcp " + listen_text_ + ": socket: " + toolbelt::ErrnoText(errno);
  // SO_REUSEADDR only: SO_REUSEPORT would let a second instance share a busy
  // port silently, where a port in use must fail.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Dual-stack is turned on only for the wildcard; a specific IPv6 address keeps the system's
  // default.
  if (addr.ss_family == AF_INET6 && host.empty()) {
    int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    const int err = errno;
    ::close(fd);
    return "listen tcp " + listen_text_ + ": bind: " + toolbelt::ErrnoText(err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return "listen tcp " + listen_text_ + ": listen: " + toolbelt::ErrnoText(err);
  }
  // With port 0 the kernel picks the port, and this reads it back for BoundPort.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  bound_port_ =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  // Set only on success; Serve refuses to start while it is still -1.
  listen_fd_ = fd;
  return std::nullopt;
}

toolbelt::Error HttpService::Serve() {
  std::unique_lock lock(mu_);
  // Every return of Serve goes through finish: it sets served_ and wakes a Shutdown waiting for
  // stopped_ and served_.
  const auto finish = [this, &lock](toolbelt::Error error) {
    served_ = true;
    lock.unlock();
    cv_.notify_all();
    return error;
  };
  // A Shutdown that came first makes Serve return at once without starting the daemon.
  if (stop_requested_) return finish(std::nullopt);
  if (listen_fd_ < 0) return finish("accept tcp: not listening");

  // ITC lets quiesce and stop wake the epoll loop; the error log is routed to libraryLog.
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, listen_fd_, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, limits_.threads, nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.connection_memory),
       nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, limits_.connections, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.connections_per_address, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_seconds, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&HttpServiceCallbacks::completed),
       this},
  };
  auto log = std::make_shared<LibraryLog>();
  options.push_back(
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&libraryLog), log.get()});
  if (security_.tls) {
    const TlsSettings& tls = *security_.tls;
    if (toolbelt::Error error = CheckTlsSettings(tls)) return finish(error);
    flags |= MHD_USE_TLS;
    // The library takes char*; the strings live in security_ as long as the service does.
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.cert_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.key_pem.c_str())});
    if (tls.client_auth != ClientAuth::kNone && !tls.client_ca_pem.empty()) {
      options.push_back(
          {MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls.client_ca_pem.c_str())});
    }
    if (!tls.priorities.empty()) {
      options.push_back(
          {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tls.priorities.c_str())});
    }
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});

  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServiceCallbacks::access, this,
                             MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  {
    std::lock_guard log_lock(log->mu);
    // From here on, library messages go to the verbose log instead of the start error.
    log->started = true;
  }
  if (daemon_ == nullptr) {
    std::lock_guard log_lock(log->mu);
    return finish("serve " + listen_text_ + ": " +
                  (log->start_messages.empty() ? std::string("the HTTP server did not start")
                                               : log->start_messages));
  }
  // The logger outlives the daemon: it is released after the daemon stops.
  cv_.wait(lock, [this] { return stopped_; });
  return finish(std::nullopt);
}

toolbelt::Error HttpService::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Only the first call quiesces; a call repeated after a missed deadline goes straight to
  // waiting.
  if (!stop_requested_) {
    stop_requested_ = true;
    if (daemon_ != nullptr) {
      MHD_quiesce_daemon(daemon_);
      // The server's threads may still hold the descriptor until they stop, so
      // it is closed only then; shut down, it refuses new connections (and
      // resets those waiting in its queue) at once, as a closed one would.
      ::shutdown(listen_fd_, SHUT_RDWR);
    }
  }
  // in_progress_ counts only requests handed to the handler; onCompleted notifies as each one
  // ends.
  if (!cv_.wait_until(lock, deadline, [this] { return in_progress_ == 0; })) {
    return "context deadline exceeded";
  }
  // stopping_ keeps a second concurrent Shutdown from stopping the daemon again; that caller waits
  // below for stopped_.
  if (!stopped_ && !stopping_) {
    stopping_ = true;
    // Cleared so the destructor does not stop the daemon a second time.
    MHD_Daemon* daemon = std::exchange(daemon_, nullptr);
    lock.unlock();
    // Closes the idle connections and joins the server's threads, which may
    // still be refusing a request and need the lock for that.
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    lock.lock();
    stopped_ = true;
    cv_.notify_all();
  }
  if (!cv_.wait_until(lock, deadline, [this] { return stopped_ && served_; })) {
    return "context deadline exceeded";
  }
  return std::nullopt;
}

// Example: kVerifyIfGiven with no certificate is accepted, kRequireAny accepts any certificate
// unchecked, and kRequireAndVerify needs one that verifies.
bool HttpService::clientCertificateAccepted(MHD_Connection* connection) const {
  if (!security_.tls) return true;
  const ClientAuth mode = security_.tls->client_auth;
  if (mode == ClientAuth::kNone || mode == ClientAuth::kRequest) return true;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  // Without a TLS session to inspect, the certificate modes refuse.
  if (info == nullptr || info->tls_session == nullptr) return false;
  auto session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned count = 0;
  const bool given = gnutls_certificate_get_peers(session, &count) != nullptr && count > 0;
  if (!given) return mode == ClientAuth::kVerifyIfGiven;
  if (mode == ClientAuth::kRequireAny) return true;
  // Checked against the CA bundle, validity times included, and for client use
  // when the certificate names its purposes.
  gnutls_typed_vdata_st purpose{};
  purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
  purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
  unsigned status = 0;
  // Any bit set in status is a verification failure and refuses the connection.
  if (gnutls_certificate_verify_peers(session, &purpose, 1, &status) < 0) return false;
  return status == 0;
}

int HttpService::onRequest(MHD_Connection* connection, const char* url, const char* method,
                           const char*, size_t* upload_data_size, void** request_state) {
  // The first call for a request finds no state; every later call, for body chunks and the final
  // one, finds the Request made here.
  auto* state = static_cast<Request*>(*request_state);
  if (state == nullptr) {
    // The request line and headers are in.
    {
      std::lock_guard lock(mu_);
      // During shutdown a new request gets 0, and the connection is closed without an answer.
      if (stop_requested_) return 0;
    }
    // Stored before any early return, so onCompleted frees it even when the request is refused.
    state = new Request;
    *request_state = state;
    state->request.method = method;
    state->request.path = targetPath(url);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &state->request);
    if (!clientCertificateAccepted(connection)) {
      toolbelt::VerboseLog("http: client certificate refused");
      // A refused certificate closes the connection without any HTTP answer.
      return 0;
    }
    if (security_.authorize) {
      char* password = nullptr;
      char* user = MHD_basic_auth_get_username_password(connection, &password);
      const bool allowed =
          security_.authorize(user != nullptr ? user : "", password != nullptr ? password : "");
      MHD_free(user);
      MHD_free(password);
      if (!allowed) {
        return queue(connection, plainError(401, "Unauthorized"), /*basic_auth_failed=*/true);
      }
    }
    // A body the limit would refuse is refused before it is read.
    const std::string_view length = state->request.Header("Content-Length");
    // The server itself refuses a Content-Length that is not all digits.
    const std::optional<uint64_t> declared = toolbelt::ParseIntegerText<uint64_t>(length);
    // Example: with the 64 KiB limit, "Content-Length: 70000" is answered 413 before any body is
    // read; a missing or unparsable length is caught below as bytes arrive.
    if (declared && *declared > limits_.body_bytes) {
      return queue(connection, plainError(413, "Request Entity Too Large"));
    }
    return 1;
  }
  if (*upload_data_size > 0) {
    // A body is never used: read and thrown away, up to the limit.
    state->body_bytes += *upload_data_size;
    *upload_data_size = 0;
    // A body without a usable length that grows past the limit gets 0: the connection is closed,
    // not answered 413.
    return state->body_bytes <= limits_.body_bytes ? 1 : 0;
  }
  {
    std::lock_guard lock(mu_);
    if (stop_requested_) return 0;
    // Counted only here, just before the handler runs, so Shutdown waits only for requests that
    // have reached the handler.
    ++in_progress_;
    state->counted = true;
  }
  HttpResponse res;
  // Any method on this path reaches the handler.
  if (state->request.path == kMetricsPath) {
    handler_(state->request, res);
  } else {
    res = plainError(404, "404 page not found");
  }
  return queue(connection, std::move(res));
}

// Clearing request_state makes a repeated call a no-op; waiters are notified even for requests
// never counted.
void HttpService::onCompleted(void** request_state) {
  auto* state = static_cast<Request*>(*request_state);
  if (state == nullptr) return;
  *request_state = nullptr;
  if (state->counted) {
    std::lock_guard lock(mu_);
    --in_progress_;
  }
  cv_.notify_all();
  delete state;
}

}  // namespace zr::pm
