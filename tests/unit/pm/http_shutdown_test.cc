// The server's stop: requests in progress until the deadline, idle
// keep-alive connections, a stop right after the start. Run under
// ThreadSanitizer too (label tsan).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "pm/http_service.h"
#include "support/http_client.h"
#include "unit/pm/running_service.h"

namespace zr::pm {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Running;

TEST(HttpServiceTest, ShutdownWaitsForRequestsInProgressUntilTheDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Running running([&](const HttpRequest&, HttpResponse& res) {
    entered.set_value();
    released.wait();
    res.body = "late";
  });
  auto request =
      std::async(std::launch::async, [&] { return running.Send(test::GetCall("/metrics")); });
  entered.get_future().wait();

  EXPECT_EQ(running.service().Shutdown(Clock::now() + std::chrono::milliseconds(50)),
            "context deadline exceeded");
  // Stopped accepting: a new connection is refused.
  std::string error;
  EXPECT_FALSE(test::HttpFetch("127.0.0.1", running.port(), test::GetCall("/metrics"), "", &error));
  EXPECT_EQ(error, "connect: Connection refused");
  release.set_value();
  auto res = request.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "late");
  EXPECT_EQ(running.service().Shutdown(Clock::now() + std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(running.serving().get(), std::nullopt);
}

TEST(HttpServiceTest, ShutdownClosesIdleKeepAliveConnections) {
  Running running([](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });
  test::HttpConnection idle("127.0.0.1", running.port());
  ASSERT_TRUE(idle.Send(test::GetCall("/metrics")));
  const auto start = Clock::now();
  EXPECT_EQ(running.service().Shutdown(start + std::chrono::seconds(30)), std::nullopt);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(running.serving().get(), std::nullopt);
}

TEST(HttpServiceTest, ShutdownRightAfterListenEndsServing) {
  for (int i = 0; i < 20; ++i) {
    HttpService service([](const HttpRequest&, HttpResponse&) {});
    ASSERT_EQ(service.Listen("127.0.0.1", "0"), std::nullopt);
    auto serving = std::async(std::launch::async, [&] { return service.Serve(); });
    EXPECT_EQ(service.Shutdown(Clock::now() + std::chrono::seconds(30)), std::nullopt);
    EXPECT_EQ(serving.get(), std::nullopt);
  }
}

}  // namespace
}  // namespace zr::pm
