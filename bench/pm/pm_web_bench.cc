// Scrape time and resident memory of zr-pm against prometheus-node-exporter
// serving the same series (from its textfile collector), at 1,000 and 10,000
// users, over plain HTTP and over TLS with basic auth: both exporters read the
// same web configuration file (zr-pm through web_config_file in pm.ini,
// node_exporter through --web.config.file). One keep-alive libcurl client asks
// both as a Prometheus server does (text format, gzip) and keeps the body as
// sent.
//
//   build/bench/pm_web_bench --benchmark_counters_tabular=true
//   bench/pm/web_bench_ratios.sh build     (the same run, then the ratios)
// (a Release build; needs root for the sandbox, prometheus-node-exporter and
// openssl installed)
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "exporter_bench_support.h"
#include "support/net.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace {

using zr::test::BackgroundProcess;
using zr::test::Sandbox;
using zr::test::TempDir;

using zr::bench::CpuMs;
using zr::bench::Files;
using zr::bench::kFirstUid;
using zr::bench::MakeFiles;
using zr::bench::Rss;
constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "bench-scrape-password";

// A keep-alive HTTP(S) client, the same for both exporters: the body as sent
// (no decoding), the server verified against the bench CA, basic auth when
// given.
class CurlClient {
 public:
  CurlClient(const std::string& url, const std::string& ca_file, const std::string& user_password,
             bool gzip = true)
      : curl_(curl_easy_init()) {
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init");
    headers_ = curl_slist_append(headers_, "Accept: text/plain;version=0.0.4;q=0.5,*/*;q=0.1");
    headers_ =
        curl_slist_append(headers_, gzip ? "Accept-Encoding: gzip" : "Accept-Encoding: identity");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlClient::write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    if (!ca_file.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());
    if (!user_password.empty()) {
      curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(curl_, CURLOPT_USERPWD, user_password.c_str());
    }
  }
  ~CurlClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  /// Returns the status of one GET, 0 when the transfer failed.
  long Get() {
    body_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  static size_t write(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

void Sh(const std::string& script) {
  const zr::test::ProcessResult r = zr::test::RunProcess({"/bin/sh", "-ec", script});
  if (r.exit_code != 0) throw std::runtime_error("sh failed: " + r.err);
}

// The CA, the server certificate for 127.0.0.1 and the web configuration file
// that both exporters read when protected.
struct Security {
  Security() {
    Sh("cd " + dir.path() +
       "\n"
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out "
       "ca.crt "
       "  -days 2 -subj /CN=bench-ca 2>/dev/null\n"
       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out "
       "server.csr "
       "  -subj /CN=server 2>/dev/null\n"
       "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext\n"
       "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
       "  -extfile server.ext -out server.crt 2>/dev/null\n");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data{};
    // Cost 10, as the toolkit's documentation suggests.
    if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting) == nullptr) {
      throw std::runtime_error("gensalt");
    }
    const char* hash = crypt_rn(kPassword, setting, &data, sizeof data);
    if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt");
    web_config =
        dir.Write("web-config.yml", "tls_server_config:\n  cert_file: " + dir.Path("server.crt") +
                                        "\n  key_file: " + dir.Path("server.key") +
                                        "\nbasic_auth_users:\n  " + kUser + ": $2y$" +
                                        std::string(hash + 4) + "\n");
    ca_file = dir.Path("ca.crt");
  }
  TempDir dir{"zr-web-bench"};
  std::string web_config, ca_file;
};

Security& TheSecurity() {
  static Security security;
  return security;
}

// One exporter as the bench client sees it.
struct Endpoint {
  std::string url, ca_file, user_password;
  std::unique_ptr<BackgroundProcess> process;
};

// Waits (bounded) until the endpoint answers 200 with `needle` in the body.
bool WaitFor(const Endpoint& e, std::string_view needle, std::string* body = nullptr) {
  for (int i = 0; i < 1500; ++i) {
    CurlClient client(e.url, e.ca_file, e.user_password, false);
    if (client.Get() == 200 && client.body().find(needle) != std::string::npos) {
      if (body != nullptr) *body = client.body();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return false;
}

// zr-pm in a sandbox and node_exporter on the same series, per size and
// protection, kept for the whole run.
struct Servers {
  Servers(int users, bool secure) {
    const Files files = MakeFiles(users);
    sb.WriteFile("/etc/passwd", files.passwd);
    sb.WriteFile("/etc/group", files.group);
    const std::string scheme = secure ? "https" : "http";
    const std::string ca = secure ? TheSecurity().ca_file : "";
    const std::string credentials = secure ? std::string(kUser) + ":" + kPassword : "";

    const int pm_port = zr::test::FreeLoopbackPort();
    sb.WriteFile("/etc/zr-stats/conf.d/pm.ini",
                 "[server]\nport = " + std::to_string(pm_port) + "\nlisten_address = 127.0.0.1\n" +
                     (secure ? "web_config_file = " + TheSecurity().web_config + "\n" : ""));
    zr::test::RunOptions options;
    options.env = {{"NBX_FIXTURE", tmp.Write("fixture", files.fixture)}};
    pm = {scheme + "://127.0.0.1:" + std::to_string(pm_port) + "/metrics", ca, credentials,
          std::make_unique<BackgroundProcess>(sb.Start({ZR_BINARY_DIR "/zr-pm"}, options))};
    std::string text;
    if (!WaitFor(pm, "zr_cpu_usage_total{", &text)) throw std::runtime_error("zr-pm did not serve");
    std::string series;
    std::istringstream lines(text);
    // The same series, without the exposition handler's own families, which
    // node_exporter has itself.
    for (std::string line; std::getline(lines, line);) {
      if (line.find("promhttp_") == std::string::npos) series += line + "\n";
    }
    tmp.Write("textfile/zr.prom", series);

    const int ne_port = zr::test::FreeLoopbackPort();
    std::vector<std::string> argv = {"prometheus-node-exporter", "--collector.disable-defaults",
                                     "--collector.textfile",
                                     "--collector.textfile.directory=" + tmp.Path("textfile"),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(ne_port)};
    if (secure) argv.push_back("--web.config.file=" + TheSecurity().web_config);
    ne = {scheme + "://127.0.0.1:" + std::to_string(ne_port) + "/metrics", ca, credentials,
          std::make_unique<BackgroundProcess>(BackgroundProcess::Start(argv))};
    if (!WaitFor(ne, "zr_cpu_usage_total{"))
      throw std::runtime_error("node_exporter did not serve");
  }
  ~Servers() {
    if (pm.process) pm.process->Signal(SIGTERM);
    if (ne.process) ne.process->Signal(SIGTERM);
  }

  Sandbox sb;
  TempDir tmp{"zr-web-bench-run"};
  Endpoint pm, ne;
};

Servers& ServersFor(int users, bool secure) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Servers>> all;
  auto& s = all[{users, secure}];
  if (!s) s = std::make_unique<Servers>(users, secure);
  return *s;
}

// Arguments: users, 1 for TLS with basic auth. "bytes" is the gzip body as sent.
void scrape(benchmark::State& state, bool zr_pm) {
  Servers& s = ServersFor(static_cast<int>(state.range(0)), state.range(1) != 0);
  const Endpoint& e = zr_pm ? s.pm : s.ne;
  CurlClient client(e.url, e.ca_file, e.user_password);
  const pid_t pid = e.process->pid();
  const double cpu_before = CpuMs(pid);
  size_t bytes = 0;
  for (auto _ : state) {
    if (client.Get() != 200) {
      state.SkipWithError("scrape failed");
      break;
    }
    bytes = client.body().size();
  }
  zr::bench::SetServerCounters(state, pid, cpu_before, bytes);
}

void BM_WebScrape_ZrPm(benchmark::State& state) { scrape(state, true); }
void BM_WebScrape_NodeExporter(benchmark::State& state) { scrape(state, false); }

BENCHMARK(BM_WebScrape_ZrPm)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WebScrape_NodeExporter)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
