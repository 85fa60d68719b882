/*
 * A small HTTP/1.1 test client over one TCP socket. Send formats the request, connects on demand,
 * writes it with sendAll and then parses the answer out of buffer_, which fill tops up from the
 * socket and which holds bytes received but not yet consumed. fd_ and buffer_ outlive a Send, so
 * the next call can reuse the same connection; close resets both. HttpFetch and HttpGet wrap a
 * single Send on a throwaway connection.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zr::test {
namespace {

// The size check comes first because strncasecmp compares only a.size() bytes, so without it
// "Host" would match "Hostx".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a socket the
// peer has closed into an error return instead of SIGPIPE, which would end the test process. errno
// is left for the caller's message.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Linear scan in which the first match wins. A missing header and a header sent with an empty
// value both give "".
std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return "";
}

HttpConnection::HttpConnection(std::string host, int port, std::string source_address,
                               std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), source_(std::move(source_address)), timeout_(timeout) {}

HttpConnection::~HttpConnection() { close(); }

// Dropping buffer_ discards unread bytes of the old connection, so they can never be parsed as
// part of a later answer.
void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

// AI_NUMERICSERV takes the port as a number without a service lookup. Only the first resolved
// address is tried.
bool HttpConnection::connect() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0) {
    error_ = "cannot resolve " + host_;
    return false;
  }
  fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  // The timeout is split for timeval, e.g. 2500 ms gives tv_sec 2 and tv_usec 500000. Past it, a
  // blocked recv or send fails and fill or sendAll reports it.
  tv.tv_sec = timeout_.count() / 1000;
  tv.tv_usec = (timeout_.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = fd_ >= 0;
  if (ok && !source_.empty()) {
    // sin_port stays 0, so the kernel picks the local port. Only an IPv4 source address parses.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, source_.c_str(), &src.sin_addr) == 1 &&
         ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
  }
  ok = ok && ::connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
  // Saved before freeaddrinfo, which may change errno.
  const int err = errno;
  ::freeaddrinfo(found);
  if (!ok) {
    error_ = std::string("connect: ") + std::strerror(err);
    close();
  }
  return ok;
}

// One recv of up to 64 KiB per call. A result of 0 means the peer closed the connection.
bool HttpConnection::fill() {
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  error_ = n == 0 ? "connection closed" : std::string("recv: ") + std::strerror(errno);
  return false;
}

std::optional<HttpAnswer> HttpConnection::Send(const HttpCall& call) {
  std::string request = call.method + " " + call.target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : call.headers) {
    request += name + ": " + value + "\r\n";
    has_host = has_host || sameName(name, "Host");
  }
  // The caller's own Host header wins. Otherwise host_:port_ is sent.
  if (!has_host) request += "Host: " + host_ + ":" + std::to_string(port_) + "\r\n";
  // An empty body sends no Content-Length.
  if (!call.body.empty()) request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  request += "\r\n" + call.body;

  // A kept connection the server has closed meanwhile fails at once: then
  // once more on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // True when an earlier Send left the connection open.
    const bool reused = fd_ >= 0;
    if (!reused && !connect()) return std::nullopt;
    buffer_.clear();
    if (!sendAll(fd_, request)) {
      error_ = std::string("send: ") + std::strerror(errno);
      close();
      // Only a reused connection gets the second attempt. A failure on a fresh one is final.
      if (reused) continue;
      return std::nullopt;
    }
    HttpAnswer answer;
    size_t head_end = std::string::npos;
    // Skips interim 1xx heads such as 100 Continue until a final status (200 or above) arrives.
    for (;;) {
      while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) break;
      }
      if (head_end == std::string::npos) break;
      if (buffer_.compare(0, 9, "HTTP/1.1 ") != 0 && buffer_.compare(0, 9, "HTTP/1.0 ") != 0) {
        error_ = "not an HTTP answer: " + buffer_.substr(0, 40);
        close();
        return std::nullopt;
      }
      // atoi reads the digits after the 9-byte prefix, e.g. "HTTP/1.1 404 Not Found" gives 404.
      answer.status = std::atoi(buffer_.c_str() + 9);
      if (answer.status >= 200) break;
      buffer_.erase(0, head_end + 4);  // 100 Continue
    }
    if (head_end == std::string::npos) {
      close();
      // A reused connection that ended before a complete head is retried once on a fresh
      // connection.
      if (reused && buffer_.empty()) continue;
      return std::nullopt;
    }
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    // Starts at the first CRLF, which skips the status line. The last line runs to the end of the
    // head. For "Content-Type:  text/plain" the leading spaces are skipped, giving the value
    // "text/plain". Lines without a colon are ignored.
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
      const size_t next = head.find("\r\n", at + 2);
      const std::string line =
          head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        answer.headers.emplace_back(line.substr(0, colon), line.substr(v));
      }
      at = next;
    }
    // HEAD, 204 and 304 answers carry no body even when they send a Content-Length.
    const bool no_body = call.method == "HEAD" || answer.status == 204 || answer.status == 304;
    const std::string length = answer.Header("Content-Length");
    bool whole = true;
    if (no_body) {
    } else if (sameName(answer.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t line_end;
        while ((line_end = buffer_.find("\r\n")) == std::string::npos && (whole = fill())) {
        }
        if (!whole) break;
        const size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
        while (buffer_.size() < line_end + 2 + size + 2 && (whole = fill())) {
        }
        if (!whole) break;
        answer.body.append(buffer_, line_end + 2, size);
        buffer_.erase(0, line_end + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (!length.empty()) {
      // Bytes past the body stay in buffer_ until the next Send clears them.
      const size_t size = std::stoul(length);
      while (buffer_.size() < size && (whole = fill())) {
      }
      answer.body = buffer_.substr(0, size);
      buffer_.erase(0, std::min(size, buffer_.size()));
    } else {
      // With neither chunking nor a length, the body runs until the server closes. The connection
      // cannot be reused, so it is closed.
      while (fill()) {
      }
      answer.body = std::move(buffer_);
      close();
    }
    // whole is false when fill failed before the complete body arrived.
    if (!whole) {
      close();
      return std::nullopt;
    }
    if (sameName(answer.Header("Connection"), "close")) close();
    return answer;
  }
  // Reached only when both attempts ended in a retry.
  return std::nullopt;
}

std::optional<HttpAnswer> HttpFetch(const std::string& host, int port, HttpCall call,
                                    const std::string& source_address, std::string* error) {
  // Asks the server to close after its answer. A Connection header the caller already set is sent
  // as well.
  call.headers.emplace_back("Connection", "close");
  HttpConnection connection(host, port, source_address);
  std::optional<HttpAnswer> answer = connection.Send(call);
  // The reason is copied out only on failure and only when a pointer is given.
  if (!answer && error != nullptr) *error = connection.last_error();
  return answer;
}

std::optional<HttpAnswer> HttpGet(int port, const std::string& target) {
  HttpCall call;
  call.target = target;
  return HttpFetch("127.0.0.1", port, call);
}

}  // namespace zr::test
