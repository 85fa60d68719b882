#include "pm/http_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace zr::pm {
namespace {

using Clock = std::chrono::steady_clock;

// A service on a free loopback port, serving on its own thread.
class Running {
 public:
  explicit Running(httplib::Server::Handler handler) : service_(std::move(handler)) {
    EXPECT_EQ(service_.Listen("0"), std::nullopt);
    serving_ = std::async(std::launch::async, [this] { return service_.Serve(); });
  }
  ~Running() {
    if (serving_.valid()) {
      service_.Shutdown(Clock::now() + std::chrono::seconds(30));
      serving_.wait();
    }
  }
  HttpService& service() { return service_; }
  std::future<toolbelt::Error>& serving() { return serving_; }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", service_.BoundPort()); }

 private:
  HttpService service_;
  std::future<toolbelt::Error> serving_;
};

TEST(HttpServiceTest, EveryMethodOfMetricsReachesTheHandlerOtherPathsGet404) {
  std::atomic<int> calls{0};
  Running running([&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    res.set_content("scrape " + req.method, "text/plain");
  });
  httplib::Client client = running.Client();
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "HEAD"}) {
    SCOPED_TRACE(method);
    httplib::Request req;
    req.method = method;
    req.path = "/metrics?x=1";
    auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string want = std::string(method) == "HEAD" ? "" : std::string("scrape ") + method;
    EXPECT_EQ(res->body, want);
  }
  EXPECT_EQ(calls.load(), 8);
  for (const char* path : {"/", "/metrics/", "/metricsx", "/other"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
  }
  EXPECT_EQ(calls.load(), 8);
}

TEST(HttpServiceTest, RefusesWhatIsNoPortAndAPortInUse) {
  Running running([](const httplib::Request&, httplib::Response&) {});
  const std::string busy = std::to_string(running.service().BoundPort());
  struct Case {
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"70000", "listen tcp: address 70000: invalid port"},
      {"-1", "listen tcp: address -1: invalid port"},
      {"65536", "listen tcp: address 65536: invalid port"},
      {busy, "listen tcp :" + busy + ": bind: Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    HttpService other([](const httplib::Request&, httplib::Response&) {});
    EXPECT_EQ(other.Listen(c.port), c.error);
  }
}

TEST(HttpServiceTest, ShutdownWaitsForRequestsInProgressUntilTheDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running running([&](const httplib::Request&, httplib::Response& res) {
    entered.set_value();
    released.wait();
    res.set_content("late", "text/plain");
  });
  auto request = std::async(std::launch::async, [&] { return running.Client().Get("/metrics"); });
  entered.get_future().wait();

  EXPECT_EQ(running.service().Shutdown(Clock::now() + std::chrono::milliseconds(50)),
            "context deadline exceeded");
  release.set_value();
  auto res = request.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "late");
  EXPECT_EQ(running.service().Shutdown(Clock::now() + std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(running.serving().get(), std::nullopt);
}

TEST(HttpServiceTest, ShutdownRightAfterListenEndsServing) {
  for (int i = 0; i < 20; ++i) {
    HttpService service([](const httplib::Request&, httplib::Response&) {});
    ASSERT_EQ(service.Listen("0"), std::nullopt);
    auto serving = std::async(std::launch::async, [&] { return service.Serve(); });
    EXPECT_EQ(service.Shutdown(Clock::now() + std::chrono::seconds(30)), std::nullopt);
    EXPECT_EQ(serving.get(), std::nullopt);
  }
}

}  // namespace
}  // namespace zr::pm
