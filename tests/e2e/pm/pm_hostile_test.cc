// zr-pm against hostile clients, in a network namespace of its own: the
// hostile clients connect from 127.0.0.1 while a scraper asks from 127.0.0.2,
// as a monitoring server would from its own address. Each case: zr-pm's peak
// resident memory grows by less than 16 MiB, the hostile connections are
// closed (with the status that is due), and the scrapes made meanwhile all
// succeed. Every count and wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/net.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPm = ZR_BINARY_DIR "/zr-pm";
constexpr int kPort = 9099;  // the namespace is ours alone
constexpr long kMaxGrowthKib = 16 * 1024;
// What zr-pm allows one client address (its per-address connection limit).
constexpr int kPerAddress = 32;

long statusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// A connection from 127.0.0.1, blocking, with a receive time-out.
int connectHostile(milliseconds timeout = milliseconds(3000)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in dst = src;
  dst.sin_port = htons(kPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed `fd`, waiting up to `timeout`; what it sent
// before goes to `answer`.
bool closedByServer(int fd, milliseconds timeout, std::string* answer = nullptr) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    if (n > 0 && answer != nullptr) answer->append(buf, static_cast<size_t>(n));
  }
}

// Sends `next` pieces as long as the server takes them while a second thread
// reads what it answers; ends when the server closes or `limit` bytes are out.
struct Flood {
  size_t sent = 0;
  std::string answer;
  bool closed = false;
};
Flood flood(const std::string& head, const std::string& piece, size_t limit) {
  Flood result;
  const int fd = connectHostile(milliseconds(10000));
  if (fd < 0) return result;
  std::thread reader([&] { result.closed = closedByServer(fd, seconds(20), &result.answer); });
  result.sent =
      static_cast<size_t>(std::max<ssize_t>(0, ::send(fd, head.data(), head.size(), MSG_NOSIGNAL)));
  while (result.sent < limit) {
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    result.sent += static_cast<size_t>(n);
  }
  reader.join();
  ::close(fd);
  return result;
}

std::string statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? answer.substr(9, 3) : "none";
}

// What a case did, for the checks common to all.
struct Outcome {
  std::vector<std::string> failures;  // empty: the hostile side went as it should
};

struct HostileCase {
  const char* name;
  Outcome (*run)();
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class PmHostileTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    network_error_ = new std::string(EnterOwnNetwork());
    // Thousands of connections at once, on both ends.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  static void TearDownTestSuite() { delete network_error_; }

  void SetUp() override {
    ASSERT_EQ(*network_error_, "");
    sb_.AddUser("alice", 31001, 31001);
    sb_.AddGroup("alice", 31001);
    sb_.WriteFile("/etc/zr-stats/conf.d/pm.ini",
                  "[server]\nport = " + std::to_string(kPort) + "\n");
    RunOptions options;
    options.env = {{"NBX_FIXTURE", tmp_.Write("fixture", "zrus_id=31001 zru_cpu=5000\n")}};
    pm_ = std::make_unique<BackgroundProcess>(sb_.Start({kPm}, options));
    ASSERT_TRUE(pm_->WaitForOutput("Starting server at :", seconds(20), true));
    for (int i = 0; i < 500 && !Scrape(); ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(Scrape()) << pm_->Stdout() << pm_->Stderr();
  }

  // One scrape from 127.0.0.2 on a connection of its own.
  bool Scrape(std::string* error = nullptr) {
    auto res = HttpFetch("127.0.0.2", kPort, GetCall("/metrics"), "127.0.0.2", error);
    if (res && error != nullptr && res->status != 200)
      *error = "status " + std::to_string(res->status);
    return res && res->status == 200 &&
           res->body.find("zr_cpu_usage_total{gid=\"31001\"") != std::string::npos;
  }

  void TearDown() override {
    if (!pm_) return;
    pm_->Signal(SIGTERM);
    const ProcessResult r = pm_->Wait(seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Server gracefully stopped"), std::string::npos) << r.out;
  }

  static std::string* network_error_;
  Sandbox sb_;
  TempDir tmp_;
  std::unique_ptr<BackgroundProcess> pm_;
};

std::string* PmHostileTest::network_error_ = nullptr;

TEST_P(PmHostileTest, BoundedWhileScrapesGoOn) {
  const long rss_before = statusKib(pm_->pid(), "VmRSS");
  ASSERT_GT(rss_before, 0);

  std::atomic<bool> done{false};
  int ok = 0;
  int failed = 0;
  std::string first_failure;
  std::thread scraper([&] {
    while (!done.load()) {
      std::string error;
      if (Scrape(&error)) {
        ++ok;
      } else if (failed++ == 0) {
        first_failure = error;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  const auto start = Clock::now();
  const Outcome outcome = GetParam().run();
  const auto took = Clock::now() - start;
  // At least one scrape after the hostile side is done, too.
  std::this_thread::sleep_for(milliseconds(200));
  done = true;
  scraper.join();

  const long peak = statusKib(pm_->pid(), "VmHWM");
  std::printf("%s: %lld ms, VmRSS %ld kB before, peak %ld kB, %d scrapes meanwhile\n",
              GetParam().name,
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()),
              rss_before, peak, ok);
  EXPECT_EQ(outcome.failures, std::vector<std::string>{});
  EXPECT_LT(peak - rss_before, kMaxGrowthKib);
  EXPECT_GT(ok, 0);
  EXPECT_EQ(failed, 0) << first_failure;
}

// 1 GiB without a line break: refused once the request line outgrows the
// connection's memory, long before the gigabyte.
Outcome GigabyteWithoutLineBreak() {
  Outcome o;
  const Flood f = flood("GET /", std::string(64 * 1024, 'a'), size_t{1} << 30);
  if (statusOf(f.answer) != "414") o.failures.push_back("answer " + f.answer.substr(0, 40));
  if (!f.closed) o.failures.push_back("not closed");
  if (f.sent >= (size_t{1} << 30)) o.failures.push_back("took the whole gigabyte");
  return o;
}

// 100,000 header lines: refused once the header block outgrows the connection.
Outcome HundredThousandHeaderLines() {
  Outcome o;
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "X-Line-" + std::to_string(i) + ": v\r\n";
  const Flood f =
      flood("GET /metrics HTTP/1.1\r\nHost: x\r\n", lines, lines.size() * 100);  // 100,000 lines
  if (statusOf(f.answer) != "431") o.failures.push_back("answer " + f.answer.substr(0, 40));
  if (!f.closed) o.failures.push_back("not closed");
  return o;
}

// 300 clients from one address trickle one byte a second for a few seconds:
// those beyond the address's share are closed at once without an answer; the
// rest hold a connection each (and no thread), still waiting for a whole
// request, so they get no answer either.
Outcome TricklingClients() {
  Outcome o;
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectHostile();
    if (fd >= 0) fds.push_back(fd);
  }
  if (fds.size() != 300) o.failures.push_back("connected " + std::to_string(fds.size()));
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  std::vector<bool> closed(fds.size(), false);
  std::vector<std::string> answers(fds.size());
  for (int second = 0; second < 4; ++second) {
    const auto tick = Clock::now() + seconds(1);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      const char byte = request[static_cast<size_t>(second)];
      if (::send(fds[i], &byte, 1, MSG_NOSIGNAL) != 1) closed[i] = true;
    }
    while (Clock::now() < tick) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!closed[i]) closed[i] = closedByServer(fds[i], milliseconds(0), &answers[i]);
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  size_t open = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!closed[i]) ++open;
    if (!answers[i].empty()) o.failures.push_back("answered: " + answers[i].substr(0, 40));
    ::close(fds[i]);
  }
  if (open > kPerAddress) o.failures.push_back(std::to_string(open) + " still open");
  return o;
}

// 5,000 idle connections from one address: those beyond the address's share
// are closed at once, the rest when their idle time-out (30 s) passes.
Outcome IdleConnections() {
  Outcome o;
  std::vector<int> fds;
  for (int i = 0; i < 5000; ++i) {
    const int fd = connectHostile();
    if (fd >= 0) fds.push_back(fd);
  }
  if (fds.size() != 5000) o.failures.push_back("connected " + std::to_string(fds.size()));
  const auto closeAll = [&](milliseconds wait) {
    size_t open = 0;
    const auto deadline = Clock::now() + wait;
    for (int fd : fds) {
      const auto left = std::max(milliseconds(0),
                                 std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
      std::string answer;
      if (!closedByServer(fd, left, &answer)) ++open;
      if (!answer.empty()) o.failures.push_back("answered: " + answer.substr(0, 40));
    }
    return open;
  };
  const size_t open_at_first = closeAll(milliseconds(3000));
  if (open_at_first > kPerAddress) o.failures.push_back(std::to_string(open_at_first) + " open");
  if (open_at_first == 0) o.failures.push_back("none held: the limit did not let any in");
  const size_t open_at_last = closeAll(seconds(40));
  if (open_at_last != 0) o.failures.push_back(std::to_string(open_at_last) + " never closed");
  for (int fd : fds) ::close(fd);
  return o;
}

// A POST whose body holds a second request gets exactly one answer: the body
// is read and thrown away, never taken for a request.
Outcome BodyHoldingASecondRequest() {
  Outcome o;
  const int fd = connectHostile();
  const std::string second = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string request =
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(second.size()) +
      "\r\n\r\n" + second;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The connection stays open (keep-alive): whatever comes within 2 s.
  std::string answer;
  closedByServer(fd, milliseconds(2000), &answer);
  ::close(fd);
  size_t answers = 0;
  for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
       at = answer.find("HTTP/1.1 ", at + 1)) {
    ++answers;
  }
  if (answers != 1) o.failures.push_back(std::to_string(answers) + " answers");
  if (statusOf(answer) != "200") o.failures.push_back("answer " + answer.substr(0, 40));
  if (answer.find("404 page not found") != std::string::npos) o.failures.push_back("body served");
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PmHostileTest,
    ::testing::Values(HostileCase{"GigabyteWithoutLineBreak", GigabyteWithoutLineBreak},
                      HostileCase{"HundredThousandHeaderLines", HundredThousandHeaderLines},
                      HostileCase{"TricklingClients", TricklingClients},
                      HostileCase{"IdleConnections", IdleConnections},
                      HostileCase{"BodyHoldingASecondRequest", BodyHoldingASecondRequest}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zr::test
