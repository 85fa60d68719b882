#include "pm/http_service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "unit/pm/running_service.h"

namespace zr::pm {
namespace {

using Clock = std::chrono::steady_clock;
using test::HttpAnswer;
using test::HttpCall;
using testing::Running;

// A raw loopback connection for requests no client would send.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Raw() { ::close(fd_); }
  // Sends what the server takes; it may close early.
  void Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Everything until the server closes (or 20 s pass).
  std::string ReceiveAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    return out;
  }

 private:
  int fd_ = -1;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(HttpServiceTest, EveryMethodOfMetricsReachesTheHandlerOtherPathsGet404) {
  std::atomic<int> calls{0};
  Running running([&](const HttpRequest& req, HttpResponse& res) {
    ++calls;
    res.SetHeader("Content-Type", "text/plain");
    res.body = "scrape " + req.method + " " + std::string(req.Header("x-ask"));
  });
  const char* methods[] = {"GET",  "POST",  "PUT",     "PATCH", "DELETE",
                           "HEAD", "TRACE", "OPTIONS", "BREW"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    auto res = running.Send({method, "/metrics?x=1", {{"X-Ask", "q"}}, ""});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string want =
        std::string(method) == "HEAD" ? "" : std::string("scrape ") + method + " q";
    EXPECT_EQ(res->body, want);
    EXPECT_EQ(res->Header("Content-Type"), "text/plain");
  }
  EXPECT_EQ(calls.load(), 9);
  // The absolute form names the same path; percent-escapes are decoded.
  for (const char* target : {"http://127.0.0.1/metrics", "/%6detrics"}) {
    SCOPED_TRACE(target);
    auto res = running.Send(test::GetCall(target));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(calls.load(), 11);
  for (const char* path : {"/", "/metrics/", "/metricsx", "/other", "http://x/other"}) {
    SCOPED_TRACE(path);
    auto res = running.Send(test::GetCall(path));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(calls.load(), 11);
}

TEST(HttpServiceTest, RefusesWhatIsNoPortABusyPortAndAnUnknownHost) {
  Running running([](const HttpRequest&, HttpResponse&) {});
  const std::string busy = std::to_string(running.port());
  struct Case {
    std::string address;
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"", "70000", "listen tcp: address 70000: invalid port"},
      {"", "-1", "listen tcp: address -1: invalid port"},
      {"", "65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1", busy, "listen tcp 127.0.0.1:" + busy + ": bind: Address already in use"},
      {"", busy, "listen tcp :" + busy + ": bind: Address already in use"},
      {"192.0.2.1", "0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
      {"no-such-host.invalid", "0", "listen tcp: lookup no-such-host.invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.port);
    HttpService other([](const HttpRequest&, HttpResponse&) {});
    const toolbelt::Error error = other.Listen(c.address, c.port);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->substr(0, c.error.size()), c.error);
  }
}

TEST(HttpServiceTest, ListensOnTheGivenAddressOnly) {
  HttpService service([](const HttpRequest&, HttpResponse& res) { res.body = "ok"; });
  ASSERT_EQ(service.Listen("127.0.0.1", "0"), std::nullopt);
  auto serving = std::async(std::launch::async, [&] { return service.Serve(); });
  auto here = test::HttpFetch("127.0.0.1", service.BoundPort(), test::GetCall("/metrics"));
  ASSERT_TRUE(here);
  EXPECT_EQ(here->body, "ok");
  // Another loopback address reaches the same host but not this socket.
  std::string error;
  EXPECT_FALSE(
      test::HttpFetch("127.0.0.2", service.BoundPort(), test::GetCall("/metrics"), "", &error));
  EXPECT_EQ(error, "connect: Connection refused");
  EXPECT_EQ(service.Shutdown(Clock::now() + std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(serving.get(), std::nullopt);
}

TEST(HttpServiceTest, ABodyIsReadAndThrownAwayNeverTakenForARequest) {
  std::atomic<int> calls{0};
  Running running([&](const HttpRequest& req, HttpResponse& res) {
    ++calls;
    res.body = "scrape " + req.method;
  });
  const std::string second = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
  Raw raw(running.port());
  raw.Send("POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(second.size()) + "\r\n\r\n" + second);
  const std::string answer = raw.ReceiveAll();
  EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer;
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(answer.find("scrape POST"), std::string::npos);
  EXPECT_EQ(answer.find("404"), std::string::npos);
  EXPECT_EQ(calls.load(), 1);

  // Chunked, and a body over the limit: refused before the handler runs.
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"chunked body",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "200"},
      {"declared length over the limit",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(running.port());
    conn.Send(c.request);
    const std::string got = conn.ReceiveAll();
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u);
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST(HttpServiceTest, OversizedRequestLinesAndHeadersAreAnswered4xxAndClosed) {
  HttpLimits limits;
  limits.connection_memory = 16 * 1024;
  std::atomic<int> calls{0};
  Running running([&](const HttpRequest&, HttpResponse&) { ++calls; }, {}, limits);
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  };
  std::string many_headers;
  for (int i = 0; i < 2000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"request line", "GET /metrics?" + std::string(64 * 1024, 'q') + " HTTP/1.1\r\n\r\n", "414"},
      {"one long header", "GET /metrics HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "431"},
      {"many headers", "GET /metrics HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", "431"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(running.port());
    conn.Send(c.request);
    const std::string got = conn.ReceiveAll();  // ends: the server closed
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + c.status) << got.substr(0, 200);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServiceTest, ConnectionsBeyondThePerAddressLimitAreClosed) {
  HttpLimits limits;
  limits.connections_per_address = 4;
  limits.idle_timeout_seconds = 2;
  Running running([](const HttpRequest&, HttpResponse& res) { res.body = "ok"; }, {}, limits);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Raw>(running.port()));
    held.back()->Send("G");  // a request that never ends
  }
  // Accepted and dropped at once: the read ends without an answer.
  Raw extra(running.port());
  EXPECT_EQ(extra.ReceiveAll(), "");
  held.clear();
  // Once the held connections are gone, a request gets through again: the
  // server notices the closed ones at once or, at the latest, when their idle
  // time-out passes.
  std::optional<HttpAnswer> res;
  for (int i = 0; i < 1000 && !(res = running.Send(test::GetCall("/metrics"))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST(HttpServiceTest, BasicAuthRefusedGets401AndNoHandlerCall) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
  std::atomic<int> calls{0};
  HttpSecurity security;
  security.authorize = [&](std::string_view user, std::string_view password) {
    std::lock_guard lock(mu);
    asked.emplace_back(user, password);
    return user == "prom" && password == "s3cret:x";
  };
  Running running(
      [&](const HttpRequest&, HttpResponse& res) {
        ++calls;
        res.body = "scrape";
      },
      std::move(security));
  struct Case {
    const char* name;
    std::string authorization;  // empty: no header
    std::string user;
    std::string password;
    int status;
  };
  const Case cases[] = {
      {"right", "Basic cHJvbTpzM2NyZXQ6eA==", "prom", "s3cret:x", 200},  // prom:s3cret:x
      {"wrong password", "Basic cHJvbTpub3Bl", "prom", "nope", 401},     // prom:nope
      {"no header", "", "", "", 401},
      {"not base64", "Basic !!!", "", "", 401},
      {"other scheme", "Bearer abc", "", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      asked.clear();
    }
    HttpCall call = test::GetCall("/metrics");
    if (!c.authorization.empty()) call.headers.emplace_back("Authorization", c.authorization);
    const int before = calls.load();
    auto res = running.Send(call);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(calls.load() - before, c.status == 200 ? 1 : 0);
    if (c.status == 401) {
      EXPECT_EQ(res->Header("WWW-Authenticate"), "Basic realm=\"zr-pm\"");
      EXPECT_EQ(res->body, "Unauthorized\n");
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, c.user);
    EXPECT_EQ(asked[0].second, c.password);
  }
  // Other paths are guarded too; a refused POST's body is never read as a request.
  auto other = running.Send(test::GetCall("/other"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);
  Raw raw(running.port());
  const std::string second = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  raw.Send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(second.size()) +
           "\r\n\r\n" + second);
  const std::string answer = raw.ReceiveAll();
  EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer;
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(calls.load(), 1);
}

// Certificates made for the test with certtool: a CA, a server certificate
// for 127.0.0.1 and two client certificates, one from the CA and one not.
class Certificates {
 public:
  Certificates() {
    Key("ca");
    Run({"certtool", "--generate-self-signed", "--load-privkey", dir_.Path("ca.key"), "--template",
         dir_.Write("ca.tmpl", "cn = test CA\nca\ncert_signing_key\nexpiration_days = 2\n"),
         "--outfile", dir_.Path("ca.crt")});
    Signed("server", "cn = 127.0.0.1\nip_address = 127.0.0.1\ntls_www_server\nsigning_key\n");
    Signed("client", "cn = scraper\ntls_www_client\nsigning_key\n");
    Key("stranger");
    Run({"certtool", "--generate-self-signed", "--load-privkey", dir_.Path("stranger.key"),
         "--template", dir_.Write("stranger.tmpl", "cn = stranger\ntls_www_client\nsigning_key\n"),
         "--outfile", dir_.Path("stranger.crt")});
  }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  std::string Pem(const std::string& name) const { return test::ReadFileText(dir_.Path(name)); }

 private:
  void Run(const std::vector<std::string>& argv) {
    const test::ProcessResult r = test::RunProcess(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[1] << ": " << r.err;
  }
  void Key(const std::string& name) {
    Run({"certtool", "--generate-privkey", "--key-type=ecdsa", "--outfile",
         dir_.Path(name + ".key")});
  }
  void Signed(const std::string& name, const std::string& tmpl) {
    Key(name);
    Run({"certtool", "--generate-certificate", "--load-privkey", dir_.Path(name + ".key"),
         "--load-ca-certificate", dir_.Path("ca.crt"), "--load-ca-privkey", dir_.Path("ca.key"),
         "--template", dir_.Write(name + ".tmpl", tmpl + "expiration_days = 2\n"), "--outfile",
         dir_.Path(name + ".crt")});
  }
  test::TempDir dir_;
};

class HttpServiceTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates; }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  TlsSettings Tls(ClientAuth auth) const {
    return TlsSettings{.cert_pem = certs_->Pem("server.crt"),
                       .key_pem = certs_->Pem("server.key"),
                       .client_ca_pem = auth == ClientAuth::kNone ? "" : certs_->Pem("ca.crt"),
                       .client_auth = auth,
                       .priorities = ""};
  }

  // curl over TLS, trusting the test CA; returns the status ("000" when no
  // HTTP answer came) and the body.
  struct Curl {
    std::string status;
    std::string body;
  };
  static Curl Get(int port, const std::string& client = "", const std::string& user = "") {
    std::vector<std::string> argv = {"curl", "-sS",           "--max-time",
                                     "20",   "--cacert",      certs_->Path("ca.crt"),
                                     "-w",   "\n%{http_code}"};
    if (!client.empty()) {
      for (const std::string& arg : {std::string("--cert"), certs_->Path(client + ".crt"),
                                     std::string("--key"), certs_->Path(client + ".key")}) {
        argv.push_back(arg);
      }
    }
    if (!user.empty()) {
      argv.push_back("-u");
      argv.push_back(user);
    }
    argv.push_back("https://127.0.0.1:" + std::to_string(port) + "/metrics");
    const test::ProcessResult r = test::RunProcess(argv);
    const size_t nl = r.out.rfind('\n');
    return {r.out.substr(nl + 1), r.out.substr(0, nl)};
  }

  static Certificates* certs_;
};

Certificates* HttpServiceTlsTest::certs_ = nullptr;

TEST_F(HttpServiceTlsTest, ServesTlsAndRefusesPlainHttp) {
  std::atomic<int> calls{0};
  HttpSecurity security;
  security.tls = Tls(ClientAuth::kNone);
  security.authorize = [](std::string_view user, std::string_view password) {
    return user == "prom" && password == "pw";
  };
  Running running(
      [&](const HttpRequest&, HttpResponse& res) {
        ++calls;
        res.body = "scrape";
      },
      std::move(security));
  Curl got = Get(running.port(), "", "prom:pw");
  EXPECT_EQ(got.status, "200");
  EXPECT_EQ(got.body, "scrape");
  got = Get(running.port(), "", "prom:wrong");
  EXPECT_EQ(got.status, "401");
  EXPECT_EQ(calls.load(), 1);

  // Plain HTTP to the TLS port gets no HTTP answer.
  std::string error;
  EXPECT_FALSE(test::HttpFetch("127.0.0.1", running.port(), test::GetCall("/metrics"), "", &error));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpServiceTlsTest, ClientCertificatesAsEachModeAsks) {
  struct Case {
    ClientAuth auth;
    const char* name;
    std::string none;      // status without a client certificate
    std::string from_ca;   // with one the CA issued
    std::string stranger;  // with a self-signed one
  };
  const Case cases[] = {
      {ClientAuth::kRequest, "request", "200", "200", "200"},
      {ClientAuth::kRequireAny, "require any", "000", "200", "200"},
      {ClientAuth::kVerifyIfGiven, "verify if given", "200", "200", "000"},
      {ClientAuth::kRequireAndVerify, "require and verify", "000", "200", "000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    Running running(
        [&](const HttpRequest&, HttpResponse& res) {
          ++calls;
          res.body = "scrape";
        },
        HttpSecurity{.tls = Tls(c.auth), .authorize = {}});
    int want_calls = 0;
    for (const auto& [client, want] : {std::pair<std::string, std::string>{"", c.none},
                                       {"client", c.from_ca},
                                       {"stranger", c.stranger}}) {
      SCOPED_TRACE(client);
      EXPECT_EQ(Get(running.port(), client).status, want);
      if (want == "200") ++want_calls;
    }
    EXPECT_EQ(calls.load(), want_calls);
  }
}

TEST_F(HttpServiceTlsTest, SettingsThatCannotBeServedFailAtStart) {
  TlsSettings no_ca = Tls(ClientAuth::kRequireAndVerify);
  no_ca.client_ca_pem.clear();
  TlsSettings bad_key = Tls(ClientAuth::kNone);
  bad_key.key_pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  TlsSettings other_key = Tls(ClientAuth::kNone);
  other_key.key_pem = certs_->Pem("client.key");
  struct Case {
    const char* name;
    TlsSettings tls;
    std::string error;  // how the error begins
  };
  const Case cases[] = {
      {"verify without CA", no_ca,
       "client certificates can be required or verified only with a client CA bundle"},
      {"bad key", bad_key, "serve 127.0.0.1:0: "},
      {"key of another certificate", other_key, "serve 127.0.0.1:0: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpService service([](const HttpRequest&, HttpResponse&) {},
                        HttpSecurity{.tls = c.tls, .authorize = {}});
    ASSERT_EQ(service.Listen("127.0.0.1", "0"), std::nullopt);
    const toolbelt::Error error = service.Serve();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->substr(0, c.error.size()), c.error) << *error;
  }
}

}  // namespace
}  // namespace zr::pm
