#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr::test {

/// One HTTP request as a test sends it.
struct HttpCall {
  std::string method = "GET";
  std::string target = "/";  ///< path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  ///< sent with a Content-Length when not empty
};

/// A GET of `target` without further headers.
inline HttpCall GetCall(std::string target) { return HttpCall{"GET", std::move(target), {}, ""}; }

/// One HTTP answer: status, headers (names as sent) and the body, de-chunked.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// Returns the value of the first header called `name` (any case), or "".
  std::string Header(std::string_view name) const;
};

/// A plain HTTP/1.1 client connection over TCP that stays open between
/// requests (keep-alive) and reconnects when the server has closed it.
/// Connects from `source_address` when one is given (e.g. 127.0.0.2).
class HttpConnection {
 public:
  HttpConnection(std::string host, int port, std::string source_address = "",
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  /// Sends `call` and reads the answer; nullopt when the connection fails,
  /// with the reason in last_error().
  std::optional<HttpAnswer> Send(const HttpCall& call);
  const std::string& last_error() const { return error_; }

 private:
  bool connect();
  void close();
  bool fill();  // reads more into buffer_; false at the end or on a failure

  std::string host_;
  int port_;
  std::string source_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

/// Sends one request on a connection of its own that is closed afterwards.
std::optional<HttpAnswer> HttpFetch(const std::string& host, int port, HttpCall call,
                                    const std::string& source_address = "",
                                    std::string* error = nullptr);

/// A GET of `target` from 127.0.0.1.
std::optional<HttpAnswer> HttpGet(int port, const std::string& target);

}  // namespace zr::test
