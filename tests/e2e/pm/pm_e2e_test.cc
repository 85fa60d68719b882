#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

const std::string kPm = ZR_BINARY_DIR "/zr-pm";
const std::string kPmIni = "/etc/zr-stats/conf.d/pm.ini";
const std::string kAlice = R"(gid="31001",uid="31001",user="alice")";

// A loopback socket bound and listening; its port is busy while it lives.
class BoundSocket {
 public:
  BoundSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if (fd_ < 0 || ::bind(fd_, sa, len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, sa, &len) != 0) {
      throw std::runtime_error("cannot bind a loopback socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~BoundSocket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // As zr-pm binds: a port held only by connections in TIME_WAIT counts as free.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<HttpAnswer> Get(int port, const std::string& path) { return HttpGet(port, path); }

// Percent-encodes a query value.
std::string QueryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Waits (bounded) until zr-pm answers on `port`.
bool WaitServing(const BackgroundProcess& pm, int port) {
  if (!pm.WaitForOutput("Starting server at ", seconds(20), true)) return false;
  for (int i = 0; i < 2000; ++i) {
    if (auto res = HttpGet(port, "/not-here")) return res->status == 404;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Log lines without their time prefix.
std::vector<std::string> LogLines(const std::string& err) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    const size_t end = err.find('\n', start);
    lines.push_back(err.substr(start + 20, end - start - 20));
    start = end + 1;
  }
  return lines;
}

std::string Series(const std::string& text, const std::string& family, const std::string& labels) {
  const std::string head = family + "{" + labels + "} ";
  const size_t at = text.find("\n" + head);
  if (at == std::string::npos) return "absent";
  const size_t start = at + 1 + head.size();
  return text.substr(start, text.find('\n', start) - start);
}

class PmE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.AddUser("alice", 31001, 31001);
    sb_.AddGroup("alice", 31001);
  }
  // Starts zr-pm on `port` (pm.ini written unless `ini` is empty) with a fixture.
  BackgroundProcess Start(const std::string& fixture, const std::string& ini) {
    if (!ini.empty()) sb_.WriteFile(kPmIni, ini);
    RunOptions options;
    options.env = {{"NBX_FIXTURE", tmp_.Write("fixture", fixture)}};
    return sb_.Start({kPm}, options);
  }
  static std::string PortIni(int port) { return "[server]\nport = " + std::to_string(port) + "\n"; }

  Sandbox sb_;
  TempDir tmp_;
};

TEST_F(PmE2eTest, ScrapesFollowTheLibraryAndPassPromtool) {
  const int port = FreeLoopbackPort();
  BackgroundProcess pm = Start(
      "zrus_id=0 zru_cpu=1\nzrus_id=31001 zru_cpu=5000 zru_mem=1048576\nzrus_id=31999 zru_cpu=3\n"
      "---\nzrus_id=31001 zru_cpu=5300 zru_mem=1048576\n",
      PortIni(port));
  ASSERT_TRUE(WaitServing(pm, port)) << pm.Stdout() << pm.Stderr();

  auto first = Get(port, "/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(Series(first->body, "zr_cpu_usage_total", kAlice), "5000");
  EXPECT_EQ(Series(first->body, "zr_mem_usage_current", kAlice), "1048576");
  ProcessOptions lint_options;
  lint_options.stdin_text = first->body;
  const ProcessResult lint = RunProcess({"promtool", "check", "metrics"}, lint_options);
  EXPECT_EQ(lint.exit_code, 0);
  EXPECT_EQ(lint.out + lint.err, "");

  auto second = Get(port, "/metrics");
  ASSERT_TRUE(second);
  EXPECT_EQ(Series(second->body, "zr_cpu_usage_total", kAlice), "5300");
  for (const char* path : {"/", "/metrics/"}) {
    auto res = Get(port, path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
  }

  pm.Signal(SIGTERM);
  const ProcessResult r = pm.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "start pm\nStarting server at :" + std::to_string(port) +
                       "\nReceived signal: terminated\nShutting down server...\n"
                       "Server gracefully stopped\n");
  const std::vector<std::string> want_log = {
      "Некорректный ZrUid: 0",
      "Ошибка при получении пользователя по UID 31999: user: unknown userid 31999"};
  EXPECT_EQ(LogLines(r.err), want_log);
}

TEST_F(PmE2eTest, EachSignalStopsGracefully) {
  struct Case {
    int sig;
    const char* name;
  };
  const Case cases[] = {
      {SIGHUP, "hangup"}, {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreeLoopbackPort();
    BackgroundProcess pm = Start("zrus_id=31001 zru_cpu=1\n", PortIni(port));
    ASSERT_TRUE(WaitServing(pm, port)) << pm.Stdout() << pm.Stderr();
    ASSERT_TRUE(Get(port, "/metrics"));  // leaves an idle keep-alive connection behind
    pm.Signal(c.sig);
    const ProcessResult r = pm.Wait(seconds(30));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "start pm\nStarting server at :" + std::to_string(port) +
                         "\nReceived signal: " + c.name +
                         "\nShutting down server...\nServer gracefully stopped\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(PmE2eTest, ConfigurationChoosesThePort) {
  struct Case {
    const char* name;
    std::string ini;  // empty: no pm.ini
    std::string out_head;
    int port;
  };
  const Case cases[] = {
      {"hexadecimal port", "debug_mode = enabled\n[server]\nport = 0x2383\n",
       "start pm\nStarting server at :9091\n", 9091},
      {"port abc", "[server]\nport = abc\n", "start pm\nStarting server at :9099\n", 9099},
      {"no pm.ini", "",
       "start pm\nError loading configuration file: open " + kPmIni +
           ": No such file or directory\nUsing default values\nStarting server at :9099\n",
       9099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ini.empty()) sb_.Remove(kPmIni);
    // The fixed ports may be taken on this host; then the listen failure is the answer.
    const bool free = PortFree(c.port);
    BackgroundProcess pm = Start("zrus_id=31001 zru_cpu=1\n", c.ini);
    if (free) {
      ASSERT_TRUE(WaitServing(pm, c.port)) << pm.Stdout() << pm.Stderr();
      auto res = Get(c.port, "/metrics");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      pm.Signal(SIGINT);
    }
    const ProcessResult r = pm.Wait(seconds(30));
    EXPECT_EQ(r.out.substr(0, c.out_head.size()), c.out_head);
    if (free) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");  // debug_mode "enabled" leaves debug output off
    } else {
      EXPECT_EQ(r.exit_code, 1);
    }
  }
}

TEST_F(PmE2eTest, ListenAddressKeepsTheEndpointToOneAddress) {
  const int port = FreeLoopbackPort();
  BackgroundProcess pm =
      Start("zrus_id=31001 zru_cpu=1\n",
            "[server]\nport = " + std::to_string(port) + "\nlisten_address = 127.0.0.1\n");
  ASSERT_TRUE(WaitServing(pm, port)) << pm.Stdout() << pm.Stderr();
  auto res = Get(port, "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Another loopback address of this host is not listened on.
  std::string error;
  EXPECT_FALSE(HttpFetch("127.0.0.2", port, GetCall("/metrics"), "", &error));
  EXPECT_EQ(error, "connect: Connection refused");
  pm.Signal(SIGTERM);
  const ProcessResult r = pm.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find("Received")),
            "start pm\nStarting server at 127.0.0.1:" + std::to_string(port) + "\n");
}

TEST_F(PmE2eTest, APortInUseEndsWithStatusOne) {
  BoundSocket busy;
  const std::string port = std::to_string(busy.port());
  BackgroundProcess pm = Start("", PortIni(busy.port()));
  const ProcessResult r = pm.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "start pm\nStarting server at :" + port + "\n");
  EXPECT_EQ(LogLines(r.err),
            std::vector<std::string>{"Could not listen on " + port + ": listen tcp :" + port +
                                     ": bind: Address already in use"});
}

TEST_F(PmE2eTest, DisabledLimitingAndBadUserNamesAnswer500) {
  sb_.AddUser("bad\xff", 31002, 31002);
  const int port = FreeLoopbackPort();
  BackgroundProcess pm = Start(
      "@init_fail errno=1 flags=2\n---\nzrus_id=31001 zru_cpu=5\n---\nzrus_id=31002 zru_cpu=5\n"
      "---\nzrus_id=31001 zru_cpu=9\n",
      "debug_mode = no\n" + PortIni(port));
  ASSERT_TRUE(WaitServing(pm, port)) << pm.Stdout() << pm.Stderr();
  for (int want : {500, 200, 500, 200}) {
    auto res = Get(port, "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, want);
    if (want == 500) {
      EXPECT_EQ(res->body, "Internal Server Error\n");
    }
  }
  auto last = Get(port, "/metrics");
  ASSERT_TRUE(last);
  EXPECT_EQ(Series(last->body, "zr_cpu_usage_total", kAlice), "9");
  EXPECT_EQ(last->body.find("uid=\"31002\""), std::string::npos);
  pm.Signal(SIGTERM);
  const ProcessResult r = pm.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> want_log = {
      "Ошибка при получении статистики: ZR limiting is disabled (code: 1)",
      R"(Паника при обработке метрик: label user: value "bad\xff" is not valid UTF-8)"};
  EXPECT_EQ(LogLines(r.err), want_log);
}

TEST_F(PmE2eTest, AScrapeOutlastingTheDeadlineFailsTheShutdown) {
  // The group file leads to a FIFO without a writer: a scrape hangs reading it.
  // (A link to a host path, so that the test and zr-pm open the same FIFO.)
  const std::string fifo = tmp_.Path("group.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string group = sb_.HostPath("/etc/group");
  ::unlink(group.c_str());
  ASSERT_EQ(::symlink(fifo.c_str(), group.c_str()), 0);
  const int port = FreeLoopbackPort();
  BackgroundProcess pm = Start("zrus_id=31001 zru_cpu=1\n", PortIni(port));
  ASSERT_TRUE(WaitServing(pm, port)) << pm.Stdout() << pm.Stderr();
  auto scrape = std::async(std::launch::async, [port] { return Get(port, "/metrics"); });
  // Once the scrape has the FIFO open for reading, a writer can open it; the
  // writer then stays silent so the scrape keeps waiting.
  int writer = -1;
  for (int i = 0; i < 2000 && writer < 0; ++i) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0);
  pm.Signal(SIGTERM);
  const ProcessResult r = pm.Wait(seconds(30));
  ::close(writer);
  scrape.wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "start pm\nStarting server at :" + std::to_string(port) +
                       "\nReceived signal: terminated\nShutting down server...\n");
  EXPECT_EQ(LogLines(r.err),
            std::vector<std::string>{"Server Shutdown Failed:context deadline exceeded"});
}

TEST_F(PmE2eTest, PrometheusScrapesTheExporter) {
  const int pm_port = FreeLoopbackPort();
  BackgroundProcess pm = Start("zrus_id=31001 zru_cpu=5000\n", PortIni(pm_port));
  ASSERT_TRUE(WaitServing(pm, pm_port)) << pm.Stdout() << pm.Stderr();

  const int prom_port = FreeLoopbackPort();
  const std::string config =
      tmp_.Write("prometheus.yml",
                 "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: zr\n"
                 "    static_configs:\n      - targets: ['127.0.0.1:" +
                     std::to_string(pm_port) + "']\n");
  BackgroundProcess prom = BackgroundProcess::Start(
      {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + tmp_.MakeDir("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});
  const auto query = [prom_port](const std::string& q) -> std::string {
    auto res = HttpGet(prom_port, "/api/v1/query?query=" + QueryValue(q));
    return res && res->status == 200 ? res->body : "";
  };
  // Bounded wait for the first scrape to be stored.
  std::string up;
  for (int i = 0; i < 600 && up.find(R"(,"1"]})") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = query("up{job=\"zr\"}");
  }
  EXPECT_NE(up.find(R"(,"1"]})"), std::string::npos) << up << prom.Stderr();
  const std::string cpu = query("zr_cpu_usage_total");
  for (const char* part : {R"("__name__":"zr_cpu_usage_total")", R"("gid":"31001")",
                           R"("uid":"31001")", R"("user":"alice")", R"(,"5000"]})"}) {
    EXPECT_NE(cpu.find(part), std::string::npos) << part << " in " << cpu;
  }
  prom.Signal(SIGTERM);
  prom.Wait(seconds(30));
  pm.Signal(SIGTERM);
  EXPECT_EQ(pm.Wait(seconds(30)).exit_code, 0);
}

}  // namespace
}  // namespace zr::test
