#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "pm/http_service.h"
#include "support/http_client.h"

namespace zr::pm::testing {

/// A service on a free loopback port, serving on its own thread; stopped (with
/// a 30 s deadline) when it goes out of scope.
class Running {
 public:
  explicit Running(HttpHandler handler, HttpSecurity security = {}, HttpLimits limits = {})
      : service_(std::move(handler), std::move(security), limits) {
    EXPECT_EQ(service_.Listen("127.0.0.1", "0"), std::nullopt);
    serving_ = std::async(std::launch::async, [this] { return service_.Serve(); });
  }
  ~Running() {
    if (serving_.valid()) {
      service_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      serving_.wait();
    }
  }
  HttpService& service() { return service_; }
  std::future<toolbelt::Error>& serving() { return serving_; }
  int port() const { return service_.BoundPort(); }
  std::optional<test::HttpAnswer> Send(test::HttpCall call) {
    return test::HttpFetch("127.0.0.1", port(), call);
  }

 private:
  HttpService service_;
  std::future<toolbelt::Error> serving_;
};

}  // namespace zr::pm::testing
