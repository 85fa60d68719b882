/*
 * Tests the zr-pm exporter end to end inside a Sandbox on a network of its own. Each test writes a
 * fixture whose "---"-separated snapshots serve successive scrapes (through NBX_FIXTURE),
 * optionally a pm.ini that picks the port and address, starts zr-pm and waits until it answers
 * HTTP. It then scrapes /metrics and checks status, headers, series values, and the stdout and log
 * lines after a signal. Helpers pick series out of the exposition text, strip log time prefixes,
 * inflate gzip bodies and percent-encode Prometheus queries. A FIFO linked at /etc/group holds a
 * scrape in flight, so graceful shutdown and the shutdown deadline can be tested.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

// Built binary, run inside the sandbox.
const std::string kPm = ZR_BINARY_DIR "/zr-pm";
const std::string kPmIni = "/etc/zr-stats/conf.d/pm.ini";
// Label set as zr-pm renders it for uid 31001, which SetUp resolves to user and group alice;
// Series needs this exact order.
const std::string kAlice = R"(gid="31001",uid="31001",user="alice")";

std::optional<HttpAnswer> Get(int port, const std::string& path) { return HttpGet(port, path); }

// Percent-encodes a query value.
std::string QueryValue(const std::string& text) {
  // Digits for the two hex nibbles of each escaped byte.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unreserved characters pass through; everything else becomes %XX, for example '{' (0x7B)
    // becomes "%7B".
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
  // The log line alone does not mean the port accepts yet, so requests are polled for up to 2000 ×
  // 10 ms = 20 s; the first answer decides, and only a 404 counts.
  if (!pm.WaitForOutput("Starting server at ", seconds(20), true)) return false;
  for (int i = 0; i < 2000; ++i) {
    if (auto res = HttpGet(port, "/not-here")) return res->status == 404;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The gzip member `data` inflated; "<not gzip>" when it is none.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a zlib or raw stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<not gzip>";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[16384];
  // Keeps inflating into the 16 KiB buffer while progress is made; Z_STREAM_END ends a complete
  // member, and any other code (such as input running out) ends the loop early.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // A complete member with no trailing bytes is required; anything else reads as "<not gzip>".
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<not gzip>";
}

// Log lines without their time prefix.
std::vector<std::string> LogLines(const std::string& err) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    const size_t end = err.find('\n', start);
    // Every line is taken to start with a 20-character time prefix, which is cut away.
    lines.push_back(err.substr(start + 20, end - start - 20));
    start = end + 1;
  }
  return lines;
}

// Value text of one series, or "absent". The head is searched after a newline so it must begin a
// line; for example, a line "zr_cpu_usage_total{…alice…} 5000" yields "5000".
std::string Series(const std::string& text, const std::string& family, const std::string& labels) {
  const std::string head = family + "{" + labels + "} ";
  const size_t at = text.find("\n" + head);
  if (at == std::string::npos) return "absent";
  const size_t start = at + 1 + head.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Fixture with one sandbox and one temp dir per test; users, pm.ini and fixtures are staged in
// them before zr-pm starts.
class PmE2eTest : public ::testing::Test {
 protected:
  // zr-pm and its clients share a network of their own: every port, the
  // defaults 9091 and 9099 too, belongs to the test.
  static void SetUpTestSuite() { network_error_ = new std::string(EnterOwnNetwork()); }
  // The network stays entered for the whole suite; only the stored error text is freed.
  static void TearDownTestSuite() { delete network_error_; }

  void SetUp() override {
    // EnterOwnNetwork returned an empty string on success; otherwise every test stops here with
    // its message.
    ASSERT_EQ(*network_error_, "");
    // User and group alice let uid 31001 resolve to labels user="alice" and gid="31001".
    sb_.AddUser("alice", 31001, 31001);
    sb_.AddGroup("alice", 31001);
  }
  // Starts zr-pm on `port` (pm.ini written unless `ini` is empty) with a fixture.
  BackgroundProcess Start(const std::string& fixture, const std::string& ini) {
    // An empty ini leaves whatever pm.ini the sandbox already holds.
    if (!ini.empty()) sb_.WriteFile(kPmIni, ini);
    RunOptions options;
    // The fixture file lives in tmp_ on the host; zr-pm gets its path.
    options.env = {{"NBX_FIXTURE", tmp_.Write("fixture", fixture)}};
    return sb_.Start({kPm}, options);
  }
  static std::string PortIni(int port) { return "[server]\nport = " + std::to_string(port) + "\n"; }

  // Makes /etc/group a link to a FIFO without a writer: a scrape then waits
  // reading it until the test writes. (A link to a host path, so that the
  // test and zr-pm open the same FIFO.) Returns the FIFO's path.
  std::string GroupFileThatBlocks() {
    const std::string fifo = tmp_.Path("group.fifo");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The existing file is unlinked first because symlink fails when the link path exists.
    const std::string group = sb_.HostPath("/etc/group");
    ::unlink(group.c_str());
    EXPECT_EQ(::symlink(fifo.c_str(), group.c_str()), 0);
    return fifo;
  }

  // Holds the text EnterOwnNetwork returned, empty when entering succeeded; SetUp checks it.
  static std::string* network_error_;
  Sandbox sb_;
  TempDir tmp_;
};

std::string* PmE2eTest::network_error_ = nullptr;

// Opens the FIFO for writing once a reader (the scrape) has it open; -1 when
// no reader came within 20 s.
int OpenWhenReadFrom(const std::string& fifo) {
  int writer = -1;
  for (int i = 0; i < 2000 && writer < 0; ++i) {
    // A non-blocking write open of a FIFO fails until some reader has it open, so success shows
    // the scrape is reading; polled for up to 2000 × 10 ms.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return writer;
}

// The first snapshot also holds uid 0 and unknown uid 31999, which must yield exactly the two log
// lines checked at the end.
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
  // promtool reads the first scrape's body on stdin and must accept it without printing anything.
  const ProcessResult lint = RunProcess({"promtool", "check", "metrics"}, lint_options);
  EXPECT_EQ(lint.exit_code, 0);
  EXPECT_EQ(lint.out + lint.err, "");

  // The second scrape takes the next snapshot: 5300 instead of 5000.
  auto second = Get(port, "/metrics");
  ASSERT_TRUE(second);
  EXPECT_EQ(Series(second->body, "zr_cpu_usage_total", kAlice), "5300");
  // Only the exact path /metrics is served; the root and a trailing slash get the plain 404 body.
  for (const char* path : {"/", "/metrics/"}) {
    auto res = Get(port, path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
  }

  pm.Signal(SIGTERM);
  const ProcessResult r = pm.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0);
  // Exact stdout of a clean run: start, listen, signal name, shutdown, stop.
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
  // Each case starts its own zr-pm on a fresh port; each signal's name appears in lower case in
  // the stdout line.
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

// The ports 9091 and 9099 are fixed here; this works because the suite's network is private.
TEST_F(PmE2eTest, ConfigurationChoosesThePort) {
  struct Case {
    const char* name;
    std::string ini;  // empty: no pm.ini
    std::string out_head;
    int port;
  };
  // 0x2383 is 9091 and is accepted as a port; "abc" and a missing file both end on the default
  // 9099.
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
    // sb_ is shared by the cases, so the pm.ini from the previous case must go for the no-file
    // case.
    if (c.ini.empty()) sb_.Remove(kPmIni);
    BackgroundProcess pm = Start("zrus_id=31001 zru_cpu=1\n", c.ini);
    ASSERT_TRUE(WaitServing(pm, c.port)) << pm.Stdout() << pm.Stderr();
    auto res = Get(c.port, "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    pm.Signal(SIGINT);
    const ProcessResult r = pm.Wait(seconds(30));
    // Only the head of stdout is compared; the shutdown lines follow it.
    EXPECT_EQ(r.out.substr(0, c.out_head.size()), c.out_head);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");  // debug_mode "enabled" leaves debug output off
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
  // The listen line names the configured address before the port.
  EXPECT_EQ(r.out.substr(0, r.out.find("Received")),
            "start pm\nStarting server at 127.0.0.1:" + std::to_string(port) + "\n");
}

TEST_F(PmE2eTest, APortInUseEndsWithStatusOne) {
  // Holds a port bound for the whole test, so zr-pm's own bind must fail.
  BoundSocket busy;
  const std::string port = std::to_string(busy.port());
  BackgroundProcess pm = Start("", PortIni(busy.port()));
  // zr-pm ends on its own here; no signal is sent.
  const ProcessResult r = pm.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "start pm\nStarting server at :" + port + "\n");
  EXPECT_EQ(LogLines(r.err),
            std::vector<std::string>{"Could not listen on " + port + ": listen tcp :" + port +
                                     ": bind: Address already in use"});
}

TEST_F(PmE2eTest, DisabledLimitingAndBadUserNamesAnswer500) {
  // The 0xff byte makes the user name invalid UTF-8.
  sb_.AddUser("bad\xff", 31002, 31002);
  const int port = FreeLoopbackPort();
  // Snapshots: an init failure, alice, the bad user, alice again; the four scrapes below take them
  // in turn and answer 500, 200, 500, 200.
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
  // A fifth scrape still reports 9, the value of the last snapshot.
  auto last = Get(port, "/metrics");
  ASSERT_TRUE(last);
  EXPECT_EQ(Series(last->body, "zr_cpu_usage_total", kAlice), "9");
  // The bad user leaves no series behind after its failed scrape.
  EXPECT_EQ(last->body.find("uid=\"31002\""), std::string::npos);
  pm.Signal(SIGTERM);
  const ProcessResult r = pm.Wait(seconds(30));
  EXPECT_EQ(r.exit_code, 0);
  const std::vector<std::string> want_log = {
      "Ошибка при получении статистики: ZR limiting is disabled (code: 1)",
      R"(Паника при обработке метрик: label user: value "bad\xff" is not valid UTF-8)"};
  EXPECT_EQ(LogLines(r.err), want_log);
}

TEST_F(PmE2eTest, AScrapeInFlightEndsBeforeTheStop) {
  const std::string fifo = GroupFileThatBlocks();
  const int port = FreeLoopbackPort();
  BackgroundProcess pm = Start("zrus_id=31001 zru_cpu=7\n", PortIni(port));
  ASSERT_TRUE(WaitServing(pm, port)) << pm.Stdout() << pm.Stderr();
  // The scrape blocks on the FIFO, so it runs on another thread while the test drives the stop.
  auto scrape = std::async(std::launch::async, [port] { return Get(port, "/metrics"); });
  const int writer = OpenWhenReadFrom(fifo);
  ASSERT_GE(writer, 0);
  // Sent while the scrape is still waiting to read /etc/group.
  pm.Signal(SIGTERM);
  // The write below comes only once shutdown has begun, so the scrape truly straddles it.
  ASSERT_TRUE(pm.WaitForOutput("Shutting down server...", seconds(10), true)) << pm.Stdout();
  // The stop waits for the scrape; the scrape ends a second later. (A
  // zr-pm that did not wait has closed the FIFO: the write then fails
  // rather than raise SIGPIPE.)
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::signal(SIGPIPE, SIG_IGN);
  // One group line for alice lets the waiting scrape finish and answer.
  const std::string line = "alice:x:31001:\n";
  EXPECT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(writer);
  const auto released = std::chrono::steady_clock::now();
  const ProcessResult r = pm.Wait(seconds(30));
  const auto stop_took = std::chrono::steady_clock::now() - released;
  const std::optional<HttpAnswer> answer = scrape.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(Series(answer->body, "zr_cpu_usage_total", kAlice), "7");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "start pm\nStarting server at :" + std::to_string(port) +
                       "\nReceived signal: terminated\nShutting down server...\n"
                       "Server gracefully stopped\n");
  EXPECT_EQ(r.err, "");
  // Once the scrape is released, the stop ends promptly, well inside the five-second deadline of
  // the next test.
  EXPECT_LT(stop_took, seconds(4));
}

TEST_F(PmE2eTest, AScrapeOutlastingTheDeadlineFailsTheShutdown) {
  const std::string fifo = GroupFileThatBlocks();
  const int port = FreeLoopbackPort();
  BackgroundProcess pm = Start("zrus_id=31001 zru_cpu=1\n", PortIni(port));
  ASSERT_TRUE(WaitServing(pm, port)) << pm.Stdout() << pm.Stderr();
  auto scrape = std::async(std::launch::async, [port] { return Get(port, "/metrics"); });
  // Once the scrape has the FIFO open for reading, a writer can open it; the
  // writer then stays silent so the scrape keeps waiting.
  const int writer = OpenWhenReadFrom(fifo);
  ASSERT_GE(writer, 0);
  const auto signalled = std::chrono::steady_clock::now();
  pm.Signal(SIGTERM);
  const ProcessResult r = pm.Wait(seconds(30));
  const auto stop_took = std::chrono::steady_clock::now() - signalled;
  ::close(writer);
  scrape.wait();
  // A shutdown that misses its deadline exits with 1, and stdout lacks the "gracefully stopped"
  // line.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "start pm\nStarting server at :" + std::to_string(port) +
                       "\nReceived signal: terminated\nShutting down server...\n");
  EXPECT_EQ(LogLines(r.err),
            std::vector<std::string>{"Server Shutdown Failed:context deadline exceeded"});
  // The deadline is five seconds from the signal.
  EXPECT_GE(stop_took, std::chrono::milliseconds(4900));
  EXPECT_LT(stop_took, seconds(10));
}

// What the exporter sends back for each Accept-Encoding, read on the wire.
TEST_F(PmE2eTest, OnlyGzipIsEverSentCompressed) {
  const int port = FreeLoopbackPort();
  BackgroundProcess pm = Start("zrus_id=31001 zru_cpu=42\n", PortIni(port));
  ASSERT_TRUE(WaitServing(pm, port)) << pm.Stdout() << pm.Stderr();
  struct Case {
    const char* accept;
    const char* want_encoding;
  };
  // br alone is left uncompressed; q-values and case-insensitive names are honoured; q=0 refuses
  // gzip; an empty case sends no header at all.
  const Case cases[] = {
      {"br", ""},       {"br;q=1.0, gzip;q=0.5", "gzip"},
      {"gzip", "gzip"}, {"GZIP", "gzip"},
      {"gzip;q=0", ""}, {"identity", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Accept-Encoding: ") + c.accept);
    HttpCall call = GetCall("/metrics");
    // An empty case omits the Accept-Encoding header entirely, rather than sending it empty.
    if (*c.accept != '\0') call.headers.push_back({"Accept-Encoding", c.accept});
    std::string error;
    const std::optional<HttpAnswer> res = HttpFetch("127.0.0.1", port, call, "", &error);
    ASSERT_TRUE(res) << error;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Content-Encoding"), c.want_encoding);
    // Vary is sent whether or not the body is compressed.
    EXPECT_EQ(res->Header("Vary"), "Accept-Encoding");
    const std::string body = *c.want_encoding == '\0' ? res->body : Gunzip(res->body);
    EXPECT_EQ(Series(body, "zr_cpu_usage_total", kAlice), "42");
  }
  pm.Signal(SIGTERM);
  EXPECT_EQ(pm.Wait(seconds(30)).exit_code, 0);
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
  // Prometheus runs on the host in the same private network, scraping every second and keeping its
  // data in tmp_.
  BackgroundProcess prom = BackgroundProcess::Start(
      {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + tmp_.MakeDir("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});
  // Returns an empty string when the request fails or is not a 200, so the polling loop simply
  // tries again.
  const auto query = [prom_port](const std::string& q) -> std::string {
    auto res = HttpGet(prom_port, "/api/v1/query?query=" + QueryValue(q));
    return res && res->status == 200 ? res->body : "";
  };
  // Bounded wait for the first scrape to be stored.
  std::string up;
  // An instant-query result for up ends in ,"1"]} once a scrape has succeeded; polled for up to
  // 600 × 100 ms = 60 s.
  for (int i = 0; i < 600 && up.find(R"(,"1"]})") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    up = query("up{job=\"zr\"}");
  }
  EXPECT_NE(up.find(R"(,"1"]})"), std::string::npos) << up << prom.Stderr();
  const std::string cpu = query("zr_cpu_usage_total");
  // The stored sample must carry all three labels and the fixture's value 5000.
  for (const char* part : {R"("__name__":"zr_cpu_usage_total")", R"("gid":"31001")",
                           R"("uid":"31001")", R"("user":"alice")", R"(,"5000"]})"}) {
    EXPECT_NE(cpu.find(part), std::string::npos) << part << " in " << cpu;
  }
  // Prometheus is stopped before zr-pm, so no scrape is cut off by the exporter going away.
  prom.Signal(SIGTERM);
  prom.Wait(seconds(30));
  pm.Signal(SIGTERM);
  EXPECT_EQ(pm.Wait(seconds(30)).exit_code, 0);
}

}  // namespace
}  // namespace zr::test
