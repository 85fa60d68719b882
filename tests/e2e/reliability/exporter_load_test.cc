// zr-pm under load on loopback: many concurrent scrapes, hostile requests
// beside them, and its memory over many scrapes. Every number is bounded:
// scrape counts, connections and time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/net.h"
#include "support/sandbox.h"

namespace zr::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPm = ZR_BINARY_DIR "/zr-pm";
constexpr int kUsers = 20;
constexpr int kReadings = 60;
constexpr uint32_t kFirstUid = 41000;
constexpr int kClients = 8;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kMemoryScrapes = 2000;  // sanitizers are slow and keep freed memory aside
#else
constexpr int kMemoryScrapes = 10000;
#endif

// Counters grow in every reading; the last reading repeats once they run out.
int64_t cpuAt(int reading, int user) { return int64_t{reading} * 1000 * (user + 1); }
int64_t cpuFailsAt(int reading, int user) { return int64_t{reading} * (user % 3); }
int64_t entersAt(int reading, int user) { return int64_t{reading} * 7 + user; }

std::string fixture() {
  std::string text;
  for (int r = 1; r <= kReadings; ++r) {
    if (r > 1) text += "---\n";
    for (int u = 0; u < kUsers; ++u) {
      text += "zrus_id=" + std::to_string(kFirstUid + u) + " zru_now=" + std::to_string(r) +
              " zru_cpu=" + std::to_string(cpuAt(r, u)) +
              " zru_cpuf=" + std::to_string(cpuFailsAt(r, u)) +
              " zru_enters=" + std::to_string(entersAt(r, u)) +
              " zru_mem=" + std::to_string(1048576 * (u + 1)) + " zru_nproc=3\n";
    }
  }
  return text;
}

std::string labels(int user) {
  const std::string id = std::to_string(kFirstUid + user);
  return "gid=\"" + id + "\",uid=\"" + id + "\",user=\"rl" + std::to_string(user) + "\"";
}

// The value of one series, or -1 when absent.
double seriesValue(const std::string& text, const std::string& family, const std::string& lbl) {
  const std::string head = "\n" + family + "{" + lbl + "} ";
  const size_t at = text.find(head);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size(), text.find('\n', at + 1) - at - head.size()));
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Burst {
  int ok = 0;
  int failed = 0;
  std::string first_failure;
};

// `clients` keep-alive clients scrape `per_client` times each.
Burst scrape(int port, int clients, int per_client) {
  std::vector<Burst> parts(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      HttpConnection client("127.0.0.1", port);
      for (int i = 0; i < per_client; ++i) {
        auto res = client.Send(GetCall("/metrics"));
        if (res && res->status == 200 &&
            res->body.find("zr_cpu_usage_total") != std::string::npos) {
          ++parts[c].ok;
        } else {
          if (parts[c].failed++ == 0) {
            parts[c].first_failure =
                res ? std::to_string(res->status) + " " + res->body : client.last_error();
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Burst total;
  for (const Burst& b : parts) {
    total.ok += b.ok;
    total.failed += b.failed;
    if (total.first_failure.empty()) total.first_failure = b.first_failure;
  }
  return total;
}

// A raw loopback connection for requests no client library would send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Short: a request the server cannot complete is held until its idle
    // time-out, which the test does not wait for; no answer counts as dropped.
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends what it can; the server may close early, which is fine.
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  void FinishSending() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes, a read fails or 3 s pass.
  std::string ReceiveAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// "" for a closed connection without an answer, else the status code text.
std::string statusOf(const std::string& answer) {
  if (answer.empty()) return "";
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12)
    return "garbage: " + answer.substr(0, 40);
  return answer.substr(9, 3);
}

class ExporterLoad : public ::testing::Test {
 protected:
  // zr-pm and the clients share a network of their own: the port is the
  // test's, not one that was free a moment ago on the host.
  static void SetUpTestSuite() { network_error_ = new std::string(EnterOwnNetwork()); }
  static inline std::string* network_error_ = nullptr;
  static void TearDownTestSuite() { delete network_error_; }

  void SetUp() override {
    ASSERT_EQ(*network_error_, "");
    for (int u = 0; u < kUsers; ++u) {
      sb_.AddUser("rl" + std::to_string(u), kFirstUid + u, kFirstUid + u);
    }
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    sb_.WriteFile("/etc/zr-stats/conf.d/pm.ini",
                  "[server]\nport = " + std::to_string(port_) + "\n");
    fixture_ = sb_.root() + "/load.nbx";
    WriteFileText(fixture_, fixture());
  }

  BackgroundProcess Start() {
    RunOptions options;
    options.env["NBX_FIXTURE"] = fixture_;
    options.timeout = seconds(600);
    BackgroundProcess pm = sb_.Start({kPm}, options);
    EXPECT_TRUE(pm.WaitForOutput("Starting server at :", seconds(20), true));
    for (int i = 0; i < 500; ++i) {
      if (auto res = HttpGet(port_, "/ready")) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return pm;
  }

  // Every user's counters equal the library's last cumulative figures.
  void ExpectExactCounters() {
    auto res = HttpGet(port_, "/metrics");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    for (int u = 0; u < kUsers; ++u) {
      SCOPED_TRACE("user " + std::to_string(u));
      EXPECT_EQ(seriesValue(res->body, "zr_cpu_usage_total", labels(u)),
                static_cast<double>(cpuAt(kReadings, u)));
      EXPECT_EQ(seriesValue(res->body, "zr_cpu_fails_total", labels(u)),
                static_cast<double>(cpuFailsAt(kReadings, u)));
      EXPECT_EQ(seriesValue(res->body, "zr_enters_total", labels(u)),
                static_cast<double>(entersAt(kReadings, u)));
      EXPECT_EQ(seriesValue(res->body, "zr_mem_usage_current", labels(u)), 1048576.0 * (u + 1));
    }
  }

  // Ends zr-pm and checks its end: a graceful stop, no sanitizer report.
  void Stop(BackgroundProcess& pm) {
    pm.Signal(SIGTERM);
    const ProcessResult r = pm.Wait(seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
    EXPECT_NE(r.out.find("Server gracefully stopped"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err.substr(0, 4000);
  }

  Sandbox sb_;
  int port_ = -1;
  std::string fixture_;
};

TEST_F(ExporterLoad, ThousandConcurrentScrapesAllSucceedAndCountersEndExact) {
  BackgroundProcess pm = Start();
  const Burst burst = scrape(port_, kClients, 125);
  EXPECT_EQ(burst.ok, kClients * 125);
  EXPECT_EQ(burst.failed, 0) << burst.first_failure;
  ExpectExactCounters();
  std::printf("%d scrapes from %d clients, %d failed\n", burst.ok + burst.failed, kClients,
              burst.failed);
  Stop(pm);
}

TEST_F(ExporterLoad, HostileRequestsGetAnErrorOrAreDroppedWhileScrapesGoOn) {
  BackgroundProcess pm = Start();
  struct Case {
    std::string name;
    std::string request;
    bool finish;                        // half-close after sending
    std::vector<std::string> statuses;  // acceptable answers; "" = dropped without one
  };
  const std::string huge_header = "X-Big: " + std::string(200 * 1024, 'a') + "\r\n";
  const std::vector<Case> cases = {
      {"other path", "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, {"404"}},
      {"unknown method",
       "BREW /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       false,
       {"200"}},
      {"no version", "GET /metrics\r\n\r\n", true, {"400"}},
      {"binary garbage",
       std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\0\0\xff", 14),
       true,
       {"400", ""}},
      {"huge header",
       "GET /metrics HTTP/1.1\r\nHost: x\r\n" + huge_header + "Connection: close\r\n\r\n",
       true,
       {"431"}},
      {"huge request line",
       "GET /metrics?" + std::string(200 * 1024, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       true,
       {"414"}},
      {"truncated request line", "GET /metr", true, {"400", ""}},
      {"truncated headers", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Half", true, {"400", ""}},
      // A body longer than a scrape could need is refused before it is read.
      {"body over the limit, shorter than its length",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc",
       true,
       {"413"}},
      {"body shorter than its length",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc",
       true,
       {""}},
      {"absurd length",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
       true,
       {"413"}},
      {"bad chunking",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       true,
       {"400"}},
  };

  // Good scrapes run the whole time, from all clients.
  std::atomic<bool> hostile_done{false};
  Burst during;
  std::thread scrapers([&] {
    while (!hostile_done.load()) {
      const Burst b = scrape(port_, kClients, 10);
      during.ok += b.ok;
      during.failed += b.failed;
      if (during.first_failure.empty()) during.first_failure = b.first_failure;
    }
  });

  // Slow clients: one sends half a request line and stalls, one dribbles a
  // header a byte at a time. Neither holds a thread of the server: scrapes go
  // on, and neither gets an answer.
  // Two named threads rather than a vector: GCC 12 at -O3 misreads the
  // vector's reallocation path for std::thread as out of bounds.
  std::vector<std::string> slow_answers(2);
  std::thread slow_stall([&] {
    RawConnection c(port_);
    c.Send("GET /metrics HT");
    slow_answers[0] = c.ReceiveAll();
  });
  std::thread slow_dribble([&] {
    RawConnection c(port_);
    for (char ch : std::string("GET /metrics HTTP/1.1\r\nX-Slow: 1234")) {
      c.Send(std::string(1, ch));
      std::this_thread::sleep_for(milliseconds(100));
    }
    slow_answers[1] = c.ReceiveAll();
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    if (c.finish) conn.FinishSending();
    const std::string status = statusOf(conn.ReceiveAll());
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << "answer: " << status;
  }
  slow_stall.join();
  slow_dribble.join();
  hostile_done = true;
  scrapers.join();
  for (const std::string& answer : slow_answers) EXPECT_EQ(statusOf(answer), "");
  EXPECT_GT(during.ok, 0);
  EXPECT_EQ(during.failed, 0) << during.first_failure;
  ExpectExactCounters();
  std::printf("%zu hostile requests and 2 slow clients beside %d good scrapes, %d failed\n",
              cases.size(), during.ok + during.failed, during.failed);
  Stop(pm);
}

TEST_F(ExporterLoad, MemoryStaysFlatOverManyScrapes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory aside (ASan's quarantine), so resident
  // memory says nothing about leaks or growth there; LeakSanitizer covers leaks.
  GTEST_SKIP() << "resident memory is not meaningful under a sanitizer";
#endif
  BackgroundProcess pm = Start();
  // Warm up: every series exists and the server's threads have started.
  ASSERT_EQ(scrape(port_, kClients, 25).failed, 0);
  const long before = residentKb(pm.pid());
  const Burst burst = scrape(port_, kClients, kMemoryScrapes / kClients);
  const long after = residentKb(pm.pid());
  EXPECT_EQ(burst.failed, 0) << burst.first_failure;
  std::printf("VmRSS %ld kB before, %ld kB after %d scrapes\n", before, after, burst.ok);
  RecordProperty("rss_before_kb", std::to_string(before));
  RecordProperty("rss_after_kb", std::to_string(after));
  ASSERT_GT(before, 0);
  EXPECT_LT(after, 2 * before + 10 * 1024);
  Stop(pm);
}

}  // namespace
}  // namespace zr::test
