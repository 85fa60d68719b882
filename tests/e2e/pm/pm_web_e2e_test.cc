// zr-pm with a web configuration file: TLS and basic auth as a real Prometheus
// server and curl see them, and every way the file can be unusable.
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace zr::test {
namespace {

using std::chrono::seconds;

const std::string kPm = ZR_BINARY_DIR "/zr-pm";
const std::string kPmIni = "/etc/zr-stats/conf.d/pm.ini";
const std::string kWebConfig = "/etc/zr-stats/conf.d/web-config.yml";
// Label set of the fixture's single user, in the order zr-pm prints it; Value matches the whole
// series text, so a different label order would read as "absent".
const std::string kAlice = R"(gid="31001",uid="31001",user="alice")";

// bcrypt of `password` as htpasswd writes it ($2y$), at `cost`.
std::string Bcrypt(const std::string& password, int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Zeroed scratch state that crypt_rn fills in; its size is passed so the call can check it.
  crypt_data data{};
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr)
    throw std::runtime_error("salt");
  const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // crypt_rn reports failure either with nullptr or with a string starting with '*', so both end
  // the suite with an exception.
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt");
  return "$2y$" + std::string(hash + 4);
}

void Sh(const std::string& script) {
  // With -e the script stops at its first failing command; its stderr is kept in the exception for
  // diagnosis.
  const ProcessResult r = RunProcess({"/bin/sh", "-ec", script});
  if (r.exit_code != 0) throw std::runtime_error("sh failed: " + script + "\n" + r.err);
}

// A CA, a server certificate it signed for 127.0.0.1 and localhost, a client
// certificate it signed, and an unrelated key; made once for the suite.
class PmWebE2eTest : public ::testing::Test {
 protected:
  // Fixtures here have no ASSERT available, so a failure to enter the namespace or to make
  // certificates is thrown instead.
  static void SetUpTestSuite() {
    // zr-pm, Prometheus and curl share a network of their own: no port of
    // the host's is taken or reached.
    if (const std::string error = EnterOwnNetwork(); !error.empty())
      throw std::runtime_error(error);
    // Kept on the heap as a static so the certificates outlive every test and are removed once in
    // TearDownTestSuite.
    certs_ = new TempDir("zr-web-e2e-certs");
    Sh("cd " + certs_->path() +
       "\n"
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out "
       "ca.crt "
       "  -days 2 -subj /CN=zr-test-ca 2>/dev/null\n"
       "for n in server client; do\n"
       "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out "
       "$n.csr "
       "    -subj /CN=$n 2>/dev/null\n"
       "done\n"
       "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext\n"
       "printf 'extendedKeyUsage=clientAuth\\n' > client.ext\n"
       "for n in server client; do\n"
       "  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile "
       "$n.ext "
       "    -out $n.crt 2>/dev/null\n"
       "done\n"
       "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out other.key "
       "2>/dev/null\n");
    // Hashed once for all tests; every accepted request costs one bcrypt check at cost 10, which
    // is why scrapes may be slow on a busy host.
    hash_ = Bcrypt("scrape-pass", 10);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  static std::string Cert(const std::string& name) {
    return ReadFileText(certs_->path() + "/" + name);
  }

  // Installs the certificates under /etc/zr-stats/tls, the web configuration
  // and a pm.ini on `port` that names `named` (the web configuration's path).
  void Configure(int port, const std::string& web_config, const std::string& named = kWebConfig) {
    // Only these four go under /etc/zr-stats/tls; the client certificate and key stay in certs_
    // and are handed to curl directly.
    for (const char* name : {"server.crt", "server.key", "ca.crt", "other.key"}) {
      sb_.WriteFile(std::string("/etc/zr-stats/tls/") + name, Cert(name), 0600);
    }
    sb_.WriteFile(kWebConfig, web_config, 0600);
    // web_config_file is `named`, which may differ from kWebConfig, so a pm.ini can point at a
    // missing file while a (possibly empty) YAML still sits at kWebConfig.
    sb_.WriteFile(kPmIni, "[server]\nport = " + std::to_string(port) +
                              "\nlisten_address = 127.0.0.1\nweb_config_file = " + named + "\n");
  }

  // curl against zr-pm: returns "<status>\n<headers and body>" or "curl <exit code>".
  static std::string Curl(const std::vector<std::string>& args) {
    // -i puts the status line first, so callers test the answer with rfind("HTTP/1.1 …", 0); a
    // failed transfer or handshake becomes "curl <n>", which callers detect by its "curl " prefix.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-i"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = RunProcess(argv);
    if (r.exit_code != 0) return "curl " + std::to_string(r.exit_code);
    return r.out;
  }
  std::vector<std::string> Https(int port, const std::string& user_password) const {
    std::vector<std::string> args = {"--cacert", certs_->path() + "/ca.crt",
                                     "https://127.0.0.1:" + std::to_string(port) + "/metrics"};
    // An empty user_password sends no -u at all, which is the no-credentials case of the 401 loop.
    if (!user_password.empty()) args.insert(args.begin(), {"-u", user_password});
    return args;
  }

  // Waits (bounded) until zr-pm answers over TLS with the right password.
  bool WaitServingTls(const BackgroundProcess& pm, int port) const {
    // The log line only says zr-pm is starting; the curl loop (up to 200 tries 50 ms apart, plus
    // each curl's own time) confirms TLS and auth work end to end.
    if (!pm.WaitForOutput("Starting server at", seconds(20), true)) return false;
    for (int i = 0; i < 200; ++i) {
      if (Curl(Https(port, "prometheus:scrape-pass")).rfind("HTTP/1.1 200", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  BackgroundProcess StartPm() {
    RunOptions options;
    // Both fixture values are read back by the tests: the CPU figure 5000 and the id 31001 that
    // SetUp gives alice.
    options.env = {
        {"NBX_FIXTURE", tmp_.Write("fixture", "zrus_id=31001 zru_cpu=5000 zru_mem=1048576\n")}};
    return sb_.Start({kPm}, options);
  }

  void SetUp() override {
    // uid and gid 31001 match zrus_id in the fixture, so the series carries user="alice".
    sb_.AddUser("alice", 31001, 31001);
    sb_.AddGroup("alice", 31001);
  }

  static TempDir* certs_;
  static std::string hash_;
  Sandbox sb_;
  TempDir tmp_{"zr-web-e2e"};
};
TempDir* PmWebE2eTest::certs_ = nullptr;
std::string PmWebE2eTest::hash_;

RunOptions Bounded() {
  RunOptions options;
  // Bounds sb_.Run so a zr-pm that starts serving instead of refusing fails the case after 20 s
  // instead of hanging.
  options.timeout = seconds(20);
  return options;
}

std::string Value(const std::string& answer, const std::string& series) {
  // Searching "\n" + series + " " matches only a whole series at the start of a line, never a
  // prefix of a longer one.
  const size_t at = answer.find("\n" + series + " ");
  if (at == std::string::npos) return "absent";
  // Skips the newline and the space: for "\nfoo 5000\n" and series "foo", start is at + 3 + 2, the
  // '5', and the substring up to the next newline is "5000".
  const size_t start = at + series.size() + 2;
  return answer.substr(start, answer.find('\n', start) - start);
}

TEST_F(PmWebE2eTest, WebConfigurationErrorsStopTheStartBeforeThePortOpens) {
  struct Case {
    const char* name;
    // The missing-file case writes an empty YAML to kWebConfig, which pm.ini then does not name.
    std::string yaml;  // empty: pm.ini names a file that does not exist
    std::string want;  // part of the log line
  };
  // The relative paths resolve against conf.d and reach the files Configure installs, as the
  // usable-file run after the loop shows.
  const std::string tls =
      "tls_server_config:\n  cert_file: ../tls/server.crt\n  key_file: ../tls/server.key\n";
  const std::string users = "basic_auth_users:\n  prometheus: " + hash_ + "\n";
  const Case cases[] = {
      {"no such file", "", "open /etc/zr-stats/conf.d/none.yml: No such file or directory"},
      {"YAML that does not parse", "tls_server_config: [\n", "YAML syntax"},
      {"unknown key", tls + "  cert_fiel: x\n", "unknown key \"cert_fiel\" in tls_server_config"},
      {"certificate missing",
       "tls_server_config:\n  cert_file: /etc/zr-stats/tls/none.crt\n  key_file: x.key\n",
       "cert_file: open /etc/zr-stats/tls/none.crt: No such file or directory"},
      {"certificate without key", "tls_server_config:\n  cert_file: /etc/zr-stats/tls/server.crt\n",
       "missing one of key or key_file"},
      {"key of another certificate",
       "tls_server_config:\n  cert_file: /etc/zr-stats/tls/server.crt\n  key_file: "
       "/etc/zr-stats/tls/other.key\n",
       "the key does not serve the certificate"},
      {"bad client auth type", tls + "  client_auth_type: Always\n", "unknown value \"Always\""},
      {"client CA required but absent", tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "needs client_ca_file"},
      {"password in the clear", "basic_auth_users:\n  prometheus: scrape-pass\n",
       "is not a bcrypt hash"},
      {"restriction zr-pm cannot apply", tls + "  client_allowed_sans: [scraper]\n" + users,
       "client_allowed_sans is not supported"},
      {"file that asks for nothing", "# nothing yet\n", "asks for neither TLS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The port is taken: had zr-pm tried to listen, it would say "Could not
    // listen on" instead.
    BoundSocket busy;
    // A fresh BoundSocket each iteration gives each case its own busy port.
    const std::string named = c.yaml.empty() ? "/etc/zr-stats/conf.d/none.yml" : kWebConfig;
    Configure(busy.port(), c.yaml, named);
    const ProcessResult r = sb_.Run({kPm}, Bounded());
    EXPECT_EQ(r.exit_code, 1);
    // zr-pm prints its start line and nothing else on stdout before refusing.
    EXPECT_EQ(r.out, "start pm\n");
    EXPECT_NE(r.err.find("Refusing to start: web configuration file " + named + ": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Could not listen"), std::string::npos) << r.err;
    // The refusal message must not echo file content such as the bcrypt hash.
    EXPECT_EQ(r.err.find(hash_), std::string::npos) << "the hash is in the log";
    // The refusal is exactly one line on stderr.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  // The same busy port with a usable file: zr-pm gets as far as listening.
  BoundSocket busy;
  // Same busy port with a valid file: the "Could not listen on" here proves the loop's cases
  // stopped before listening, not that the port check was skipped.
  Configure(busy.port(), tls + users);
  const ProcessResult r = sb_.Run({kPm}, Bounded());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Could not listen on"), std::string::npos) << r.err;
}

TEST_F(PmWebE2eTest, CurlOverTlsWithBasicAuth) {
  const int port = FreeLoopbackPort();
  Configure(port,
            "tls_server_config:\n  cert_file: ../tls/server.crt\n  key_file: ../tls/server.key\n"
            "basic_auth_users:\n  prometheus: " +
                hash_ + "\n");
  BackgroundProcess pm = StartPm();
  ASSERT_TRUE(WaitServingTls(pm, port)) << pm.Stdout() << pm.Stderr();

  const std::string before = Curl(Https(port, "prometheus:scrape-pass"));
  EXPECT_EQ(Value(before, "zr_cpu_usage_total{" + kAlice + "}"), "5000") << before;
  // Wrong password, empty password, unknown user and no credentials at all; each must get 401 with
  // a Basic challenge and no metrics.
  for (const char* credentials : {"prometheus:wrong", "prometheus:", "nobody:scrape-pass", ""}) {
    SCOPED_TRACE(credentials);
    const std::string answer = Curl(Https(port, credentials));
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("WWW-Authenticate: Basic"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("zr_"), std::string::npos) << answer;
  }
  // No scrape ran for the refused requests: the exposition's own count of
  // answered scrapes moved by one, the request that read it first.
  const std::string after = Curl(Https(port, "prometheus:scrape-pass"));
  const std::string count = "promhttp_metric_handler_requests_total{code=\"200\"}";
  // Checked first so std::stoi below never sees "absent".
  ASSERT_NE(Value(before, count), "absent") << before;
  EXPECT_EQ(std::stoi(Value(after, count)), std::stoi(Value(before, count)) + 1) << after;

  // Plain HTTP to the TLS port gets no answer with metrics.
  const std::string plain = Curl(
      {"-u", "prometheus:scrape-pass", "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
  EXPECT_EQ(plain.find("zr_"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("200 OK"), std::string::npos) << plain;

  pm.Signal(SIGTERM);
  EXPECT_EQ(pm.Wait(seconds(30)).exit_code, 0);
}

TEST_F(PmWebE2eTest, ClientCertificatesAreRequiredAndVerified) {
  const int port = FreeLoopbackPort();
  Configure(port,
            "tls_server_config:\n  cert_file: ../tls/server.crt\n  key_file: ../tls/server.key\n"
            "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ../tls/ca.crt\n"
            "basic_auth_users:\n  prometheus: " +
                hash_ + "\n");
  BackgroundProcess pm = StartPm();
  // WaitServingTls cannot be used here: its curl carries no client certificate and would never get
  // a 200.
  ASSERT_TRUE(pm.WaitForOutput("Starting server at", seconds(20), true))
      << pm.Stdout() << pm.Stderr();
  std::vector<std::string> with_cert = Https(port, "prometheus:scrape-pass");
  with_cert.insert(with_cert.begin(), {"--cert", certs_->path() + "/client.crt", "--key",
                                       certs_->path() + "/client.key"});
  std::string answer;
  // Polls with the client certificate up to 200 times, sleeping only between attempts; the last
  // answer is checked below either way.
  for (int i = 0; i < 200 && answer.rfind("HTTP/1.1 200", 0) != 0; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = Curl(with_cert);
  }
  EXPECT_EQ(Value(answer, "zr_cpu_usage_total{" + kAlice + "}"), "5000") << answer;
  // Without a client certificate the handshake fails.
  const std::string without = Curl(Https(port, "prometheus:scrape-pass"));
  EXPECT_EQ(without.find("zr_"), std::string::npos) << without;
  // A handshake failure makes curl exit nonzero, so Curl returns "curl <n>" rather than any HTTP
  // status.
  EXPECT_EQ(without.rfind("curl ", 0), 0u) << without;

  pm.Signal(SIGTERM);
  EXPECT_EQ(pm.Wait(seconds(30)).exit_code, 0);
}

TEST_F(PmWebE2eTest, TlsVersionsFollowTheFile) {
  const int port = FreeLoopbackPort();
  Configure(port,
            "tls_server_config:\n  cert_file: ../tls/server.crt\n  key_file: ../tls/server.key\n"
            "  min_version: TLS13\n"
            "basic_auth_users:\n  prometheus: " +
                hash_ + "\n");
  BackgroundProcess pm = StartPm();
  ASSERT_TRUE(WaitServingTls(pm, port)) << pm.Stdout() << pm.Stderr();
  std::vector<std::string> tls13 = Https(port, "prometheus:scrape-pass");
  // --tlsv1.3 makes 1.3 curl's minimum, which the server's min_version accepts.
  tls13.insert(tls13.begin(), "--tlsv1.3");
  EXPECT_EQ(Curl(tls13).rfind("HTTP/1.1 200", 0), 0u);
  std::vector<std::string> tls12 = Https(port, "prometheus:scrape-pass");
  // --tls-max 1.2 caps curl below the server's minimum, so no version is shared and the handshake
  // fails.
  tls12.insert(tls12.begin(), {"--tls-max", "1.2"});
  const std::string answer = Curl(tls12);
  EXPECT_EQ(answer.rfind("curl ", 0), 0u) << answer;

  pm.Signal(SIGTERM);
  EXPECT_EQ(pm.Wait(seconds(30)).exit_code, 0);
}

// A real Prometheus server scrapes zr-pm over TLS with basic auth; a job with
// the wrong password and one speaking plain HTTP are refused.
TEST_F(PmWebE2eTest, PrometheusScrapesOverTlsWithBasicAuth) {
  const int port = FreeLoopbackPort();
  Configure(port,
            "tls_server_config:\n  cert_file: ../tls/server.crt\n  key_file: ../tls/server.key\n"
            "basic_auth_users:\n  prometheus: " +
                hash_ + "\n");
  BackgroundProcess pm = StartPm();
  ASSERT_TRUE(WaitServingTls(pm, port)) << pm.Stdout() << pm.Stderr();

  TempDir prom("zr-web-e2e-prom");
  const std::string target = "127.0.0.1:" + std::to_string(port);
  // One scrape job per call against the same target; the three jobs differ only in scheme and
  // password, so each refusal has a single cause.
  auto job = [&](const std::string& name, const std::string& scheme, const std::string& password) {
    return "  - job_name: " + name + "\n    scheme: " + scheme +
           "\n    tls_config:\n      ca_file: " + certs_->path() +
           "/ca.crt\n    basic_auth:\n      username: prometheus\n      password: " + password +
           "\n    static_configs:\n      - targets: ['" + target + "']\n";
  };
  // A 1 s interval and timeout keep the wait below short; a scrape slowed past 1 s by bcrypt
  // counts as down and is retried.
  const std::string config =
      prom.Write("prometheus.yml",
                 "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                 "scrape_configs:\n" +
                     job("good", "https", "scrape-pass") + job("wrong", "https", "not-the-pass") +
                     job("plain", "http", "scrape-pass"));
  const int prom_port = FreeLoopbackPort();
  const std::string api = "http://127.0.0.1:" + std::to_string(prom_port) + "/api/v1/query";
  BackgroundProcess server = BackgroundProcess::Start(
      {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + prom.Path("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});

  // jq prints the first result's value or "none" when the query matches nothing; the pipeline's
  // status is jq's, and any failure reads as "error".
  auto query = [&](const std::string& promql) {
    const ProcessResult r =
        RunProcess({"/bin/sh", "-c",
                    "curl -sS --max-time 5 '" + api + "' --data-urlencode 'query=" + promql +
                        "' | jq -r '.data.result[0].value[1] // \"none\"'"});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.exit_code == 0 ? out : "error";
  };
  // Bounded: Prometheus starts, then scrapes every second. On a busy host a
  // first scrape (one bcrypt check) may pass the timeout; a later one must
  // succeed. The refused jobs can never read 1.
  auto known = [](const std::string& v) { return v == "0" || v == "1"; };
  std::string good, wrong, plain;
  // At most 120 rounds 500 ms apart, ending as soon as good is up and both refused jobs have a
  // recorded scrape.
  for (int i = 0; i < 120; ++i) {
    good = query("up{job=\"good\"}");
    wrong = query("up{job=\"wrong\"}");
    plain = query("up{job=\"plain\"}");
    if (good == "1" && known(wrong) && known(plain)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(good, "1") << server.Stderr();
  EXPECT_EQ(wrong, "0");
  EXPECT_EQ(plain, "0");
  // Prometheus adds the job label to zr-pm's own labels; 5000 is the fixture's CPU value passed
  // through unchanged.
  EXPECT_EQ(query("zr_cpu_usage_total{job=\"good\",user=\"alice\"}"), "5000");

  const ProcessResult targets =
      RunProcess({"/bin/sh", "-c",
                  "curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(prom_port) +
                      "/api/v1/targets | jq -r '.data.activeTargets[] | "
                      "select(.labels.job==\"wrong\") | .lastError'"});
  // The wrong-password job's last scrape error must name the 401 zr-pm answered.
  EXPECT_NE(targets.out.find("401"), std::string::npos) << targets.out;

  server.Signal(SIGTERM);
  // Prometheus's exit status is not checked; only zr-pm's clean stop is.
  server.Wait(seconds(30));
  pm.Signal(SIGTERM);
  EXPECT_EQ(pm.Wait(seconds(30)).exit_code, 0);
}

}  // namespace
}  // namespace zr::test
