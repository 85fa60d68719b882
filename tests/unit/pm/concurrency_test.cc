#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include "pm/exporter.h"
#include "pm/http_service.h"
#include "support/temp_dir.h"
#include "unit/pm/fakes.h"

namespace zr::pm {
namespace {

using testing::FakeLimitsLibrary;
using testing::Reading;
using testing::SeriesValue;

// Parallel scrapes over loopback: every scrape must succeed and, once they are
// done, every counter equals the last cumulative figure the library reported.
TEST(ConcurrencyTest, ParallelScrapesEndAtTheLastCumulativeFigures) {
  constexpr int kReadings = 30;
  constexpr int kClients = 4;
  constexpr int kRequestsPerClient = 10;
  constexpr uint32_t kUsers = 5;

  std::vector<Reading> readings;
  for (int k = 1; k <= kReadings; ++k) {
    Reading r;
    for (uint32_t u = 0; u < kUsers; ++u) {
      nbx::ZrUserStat s;
      s.ZrUid = 2000 + u;
      s.ZrusUsage.ZrCpu = 100 * k + u;
      s.ZrusUsage.ZrIo = 7 * k;
      s.ZrusUsage.ZrMemF = k / 2;
      s.ZrusUsage.ZrMem = 1000 * k;
      r.stats.push_back(s);
    }
    readings.push_back(r);
  }
  FakeLimitsLibrary lib(readings);

  test::TempDir dir;
  toolbelt::Paths paths;
  const std::string node = dir.Path("root-disk");
  std::map<uint32_t, fsquota::dqblk> quotas;
  if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 203)) == 0) {
    struct stat st {};
    ASSERT_EQ(::stat("/", &st), 0);
    paths.mountinfo = dir.Write("mountinfo", "20 1 " + std::to_string(major(st.st_dev)) + ":" +
                                                 std::to_string(minor(st.st_dev)) +
                                                 " / / rw - ext4 /dev/.." + node + " rw\n");
  }
  std::string groups;
  std::map<std::string, UserRecord> users;
  for (uint32_t u = 0; u < kUsers; ++u) {
    const std::string id = std::to_string(2000 + u);
    users[id] = {"user" + id, id, id};
    groups += "g" + id + ":x:" + id + ":\n";
    fsquota::dqblk q{};
    q.dqbCurInodes = u;
    quotas[2000 + u] = q;
  }
  paths.group_file = dir.Write("group", groups);

  Metrics metrics;
  Exporter exporter(metrics, ScrapeSources{
                                 .library = lib,
                                 .users = [&] { return std::make_unique<testing::FakeUsers>(users); },
                                 .paths = paths,
                                 .quota_call = testing::FakeQuotaCall(quotas),
                             });
  HttpService service(
      [&](const httplib::Request& req, httplib::Response& res) { exporter.metricsHandler(req, res); });
  ASSERT_EQ(service.Listen("0"), std::nullopt);
  auto serving = std::async(std::launch::async, [&] { return service.Serve(); });

  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      httplib::Client client("127.0.0.1", service.BoundPort());
      int ok = 0;
      for (int i = 0; i < kRequestsPerClient; ++i) {
        auto res = client.Get("/metrics");
        if (res && res->status == 200) ++ok;
      }
      return ok;
    }));
  }
  for (auto& c : clients) EXPECT_EQ(c.get(), kRequestsPerClient);

  auto last = httplib::Client("127.0.0.1", service.BoundPort()).Get("/metrics");
  ASSERT_TRUE(last);
  ASSERT_EQ(last->status, 200);
  for (uint32_t u = 0; u < kUsers; ++u) {
    const std::string id = std::to_string(2000 + u);
    const std::string labels = "gid=\"" + id + "\",uid=\"" + id + "\",user=\"user" + id + "\"";
    SCOPED_TRACE(labels);
    EXPECT_EQ(SeriesValue(last->body, "zr_cpu_usage_total", labels),
              std::to_string(100 * kReadings + u));
    EXPECT_EQ(SeriesValue(last->body, "zr_io_total", labels), std::to_string(7 * kReadings));
    EXPECT_EQ(SeriesValue(last->body, "zr_mem_fails_total", labels),
              std::to_string(kReadings / 2));
    EXPECT_EQ(SeriesValue(last->body, "zr_mem_usage_current", labels),
              std::to_string(1000 * kReadings));
    if (!paths.mountinfo.starts_with("/proc")) {
      EXPECT_EQ(SeriesValue(last->body, "fs_used_files", labels), std::to_string(u));
    }
  }
  EXPECT_EQ(lib.inits(), static_cast<size_t>(kClients * kRequestsPerClient + 1));
  EXPECT_EQ(lib.open_handles(), 0u);
  EXPECT_EQ(service.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            std::nullopt);
  EXPECT_EQ(serving.get(), std::nullopt);
}

}  // namespace
}  // namespace zr::pm
