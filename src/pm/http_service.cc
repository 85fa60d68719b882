#include "pm/http_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "pm/exporter.h"

namespace zr::pm {
namespace {

constexpr const char* kMetricsPath = "/metrics";

bool ipv6Available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The server library's default also sets SO_REUSEPORT, which lets a second
// instance share a busy port silently; a port in use must fail instead.
void socketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int no = 0;
  // Every local address: IPv6 sockets also accept IPv4 connections. Fails
  // harmlessly on an IPv4 socket.
  ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
}

}  // namespace

HttpService::HttpService(httplib::Server::Handler handler) {
  server_.set_socket_options(socketOptions);
  // Idle keep-alive connections are closed after a second, so that a shutdown
  // waits for requests in progress rather than for idle scrapers.
  server_.set_keep_alive_timeout(1);
  // Every method, also TRACE, CONNECT and unknown ones, reaches the route: the
  // routing happens here before the library's per-method tables.
  server_.set_pre_routing_handler(
      [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (req.path == kMetricsPath) {
          handler(req, res);
        } else {
          SetPlainError(res, 404, "404 page not found");
        }
        return httplib::Server::HandlerResponse::Handled;
      });
}

toolbelt::Error HttpService::Listen(const std::string& port_text) {
  int64_t port = -1;
  const char* end = port_text.data() + port_text.size();
  auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  // The server library would truncate 70000 to 4464; refuse what is no port.
  if (ec != std::errc() || ptr != end || port < 0 || port > 65535) {
    return "listen tcp: address " + port_text + ": invalid port";
  }
  const std::string host = ipv6Available() ? "::" : "0.0.0.0";
  errno = 0;
  if (port == 0) {
    bound_port_ = server_.bind_to_any_port(host);
    if (bound_port_ > 0) return std::nullopt;
  } else if (server_.bind_to_port(host, static_cast<int>(port))) {
    bound_port_ = static_cast<int>(port);
    return std::nullopt;
  }
  const int err = errno;
  return "listen tcp :" + port_text +
         ": bind: " + (err != 0 ? toolbelt::ErrnoText(err) : std::string("cannot bind"));
}

toolbelt::Error HttpService::Serve() {
  const bool ok = server_.listen_after_bind();
  {
    std::lock_guard lock(mu_);
    served_ = true;
  }
  served_cv_.notify_all();
  if (!ok) return "accept tcp :" + std::to_string(bound_port_) + ": " + toolbelt::ErrnoText(errno);
  return std::nullopt;
}

toolbelt::Error HttpService::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  while (!served_) {
    // stop() does nothing until serving has begun, so repeat it until Serve
    // returns; the server returns from serving only after the requests in
    // progress are done.
    server_.stop();
    if (served_cv_.wait_until(
            lock,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)),
            [this] { return served_; })) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return "context deadline exceeded";
  }
  return std::nullopt;
}

}  // namespace zr::pm
