/*
 * Stress test that runs the metrics exporter behind a real HTTP service on loopback and scrapes it
 * from several threads at once. A fake limits library hands out readings whose figures grow, while
 * a fake user table and quota call supply labels and file quotas. A temporary mountinfo points "/"
 * at a block device node that the test creates. After the parallel scrapes, one more scrape must
 * show every series at the last reading's figures, the library must have been initialised once per
 * scrape, and no library handle may stay open.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include "pm/exporter.h"
#include "pm/http_service.h"
#include "support/fake_limits.h"
#include "support/temp_dir.h"
#include "unit/pm/fakes.h"

namespace zr::pm {
namespace {

using Reading = test::FakeReading;
using test::FakeLimitsLibrary;
using testing::SeriesValue;

// Status 0 marks a connect, send or framing failure, since a real reply always carries a status.
struct Answer {
  int status = 0;
  std::string body;
};

// A plain HTTP/1.0 GET over loopback.
Answer Fetch(int port, const std::string& path) {
  Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns the zero status, so the caller's check against 200 counts it as a
  // failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answer;
  }
  std::string response;
  char buf[65536];
  // HTTP/1.0 has the server close the connection after its reply, so reading until recv returns 0
  // collects the whole response.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    response.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t head_end = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return answer;
  // The status line reads "HTTP/1.x NNN", so the code sits at offset 9 and is three digits long;
  // the body starts after the blank line that ends the headers.
  answer.status = std::stoi(response.substr(9, 3));
  answer.body = response.substr(head_end + 4);
  return answer;
}

// Parallel scrapes over loopback: every scrape must succeed and, once they are
// done, every counter equals the last cumulative figure the library reported.
TEST(ConcurrencyTest, ParallelScrapesEndAtTheLastCumulativeFigures) {
  // Reading k gives user u a CPU figure of 100k + u, IO 7k, memory fails k/2 and memory 1000k, so
  // the figures only grow, and reading 30 ends at cpu 3000 + u, io 210, fails 15 and memory 30000.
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
  // The file system quota series need a block device node for the mount.
  if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, 203)) != 0) {
    GTEST_SKIP() << "cannot make the block device node " << node << ": " << std::strerror(errno)
                 << " (needs root and a file system that allows device nodes)";
  }
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  // The mountinfo line gives "/" its real device number from stat so the exporter matches it, and
  // the source path "/dev/.." followed by the absolute node path resolves to the temp node.
  paths.mountinfo = dir.Write("mountinfo", "20 1 " + std::to_string(major(st.st_dev)) + ":" +
                                               std::to_string(minor(st.st_dev)) +
                                               " / / rw - ext4 /dev/.." + node + " rw\n");
  std::string groups;
  std::map<std::string, UserRecord> users;
  // User u has uid, gid and group name all built from 2000 + u, plus a quota record with u inodes,
  // which shows up later as fs_used_files.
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
  Exporter exporter(metrics,
                    ScrapeSources{
                        .library = lib,
                        .users = [&] { return std::make_unique<testing::FakeUsers>(users); },
                        .paths = paths,
                        .quota_call = testing::FakeQuotaCall(quotas),
                    });
  HttpService service(
      [&](const HttpRequest& req, HttpResponse& res) { exporter.metricsHandler(req, res); });
  // Port "0" lets the system choose a free port, which BoundPort reports; Serve runs on its own
  // thread until Shutdown.
  ASSERT_EQ(service.Listen("127.0.0.1", "0"), std::nullopt);
  auto serving = std::async(std::launch::async, [&] { return service.Serve(); });

  // Four clients of ten requests each make 40 scrapes that run at the same time against one
  // exporter and one Metrics.
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < kRequestsPerClient; ++i) {
        if (Fetch(service.BoundPort(), "/metrics").status == 200) ++ok;
      }
      return ok;
    }));
  }
  // Each get() blocks until its client finishes, so the checking scrape below starts only after
  // every parallel scrape has ended.
  for (auto& c : clients) EXPECT_EQ(c.get(), kRequestsPerClient);

  const Answer answer = Fetch(service.BoundPort(), "/metrics");
  ASSERT_EQ(answer.status, 200);
  const Answer* last = &answer;
  for (uint32_t u = 0; u < kUsers; ++u) {
    const std::string id = std::to_string(2000 + u);
    // SeriesValue matches label text exactly, so the order here must be gid, uid, user.
    const std::string labels = "gid=\"" + id + "\",uid=\"" + id + "\",user=\"user" + id + "\"";
    SCOPED_TRACE(labels);
    EXPECT_EQ(SeriesValue(last->body, "zr_cpu_usage_total", labels),
              std::to_string(100 * kReadings + u));
    EXPECT_EQ(SeriesValue(last->body, "zr_io_total", labels), std::to_string(7 * kReadings));
    EXPECT_EQ(SeriesValue(last->body, "zr_mem_fails_total", labels), std::to_string(kReadings / 2));
    EXPECT_EQ(SeriesValue(last->body, "zr_mem_usage_current", labels),
              std::to_string(1000 * kReadings));
    EXPECT_EQ(SeriesValue(last->body, "fs_used_files", labels), std::to_string(u));
  }
  // The 40 parallel scrapes plus the final one give 41 library inits.
  EXPECT_EQ(lib.inits(), static_cast<size_t>(kClients * kRequestsPerClient + 1));
  EXPECT_EQ(lib.open_handles(), 0u);
  // Shutdown gets a 30-second deadline, and Serve's future must then end without error.
  EXPECT_EQ(service.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            std::nullopt);
  EXPECT_EQ(serving.get(), std::nullopt);
}

}  // namespace
}  // namespace zr::pm
