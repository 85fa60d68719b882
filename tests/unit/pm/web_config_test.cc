/*
 * Tests the web configuration loader, the bcrypt hash check, the basic-auth checker and the
 * mapping from configuration to HTTP security settings. Certificates and keys are generated once
 * per suite with the openssl tool; each case writes its YAML into a fresh directory that also
 * holds copies of the server certificate and key, so relative paths work. Loader tests compare the
 * loaded PEM text, client-auth mode and GnuTLS priority string, or expect a WebConfigError with
 * the file path as prefix. BasicAuthChecker tests use a counting fake hash to show which checks
 * pay for a hash and which reuse a remembered pair.
 */
#include "pm/web_config.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zr::pm {
namespace {

using test::TempDir;

// A real bcrypt hash of `password` at the lowest cost, for the tests that run
// crypt(3) itself.
std::string bcrypt(const std::string& password, const char* prefix = "$2b$") {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest bcrypt cost, which keeps every hash in these tests cheap; failures throw
  // because callers, including suite setup, cannot use ASSERT.
  if (crypt_gensalt_rn(prefix, 4, nullptr, 0, setting, sizeof setting) == nullptr)
    throw std::runtime_error("gensalt");
  auto hash = CryptHash(password, setting);
  if (!hash) throw std::runtime_error("crypt");
  return *hash;
}

void run(const std::vector<std::string>& argv) {
  const test::ProcessResult r = test::RunProcess(argv);
  // A nonzero exit throws with the tool's stderr, which stops suite setup before any test runs on
  // missing files.
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// Certificates made once for the whole suite: a server certificate and its key,
// a second key that belongs to no certificate here, the same key encrypted, and
// a CA for client certificates.
class WebConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is created on the heap once and lives until TearDownTestSuite deletes it.
    certs_ = new TempDir("zr-webcfg");
    const std::string d = certs_->path();
    for (const char* name : {"server", "other", "ca"}) {
      // One self-signed certificate per name with an unencrypted P-256 key (-nodes), valid for two
      // days; "other" gives a key that does not belong to the server certificate.
      run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".crt", "-days",
           "2", "-subj", std::string("/CN=") + name});
    }
    // The same server key, encrypted under a passphrase, for the case that must refuse an
    // encrypted key.
    run({"openssl", "pkey", "-in", d + "/server.key", "-aes256", "-passout", "pass:secret", "-out",
         d + "/encrypted.key"});
    certs_->Write("garbage.crt", "not a certificate\n");
    // Hashed once here because every case that names alice reuses this hash.
    alice_hash_ = bcrypt("alice-password");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Writes `yaml` as web.yml in a directory that also holds the certificates,
  // with $CERTS replaced by the certificates' absolute directory and $ALICE
  // by a bcrypt hash.
  std::string writeConfig(std::string yaml) const {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"$CERTS", certs_->path()},
                                   std::pair<std::string, std::string>{"$ALICE", alice_hash_}}) {
      // Searching resumes after the inserted text, so a replacement is never scanned again, even
      // if it contained the placeholder.
      for (size_t at = yaml.find(from); at != std::string::npos;
           at = yaml.find(from, at + to.size())) {
        yaml.replace(at, from.size(), to);
      }
    }
    // Copies sit next to web.yml so that bare names such as "server.crt" resolve relative to the
    // file.
    for (const char* name : {"server.crt", "server.key"}) {
      dir_.Write(name, test::ReadFileText(certs_->path() + "/" + name));
    }
    return dir_.Write("web.yml", yaml);
  }

  static std::string certPem(const std::string& name) {
    return test::ReadFileText(certs_->path() + "/" + name);
  }

  static TempDir* certs_;
  static std::string alice_hash_;
  // Fresh for each test, so one case's web.yml cannot leak into another.
  TempDir dir_{"zr-webcfg-case"};
};
TempDir* WebConfigTest::certs_ = nullptr;
std::string WebConfigTest::alice_hash_;

// The priority string expected whenever the file sets no versions, ciphers, curves or precedence.
constexpr const char* kDefaultPriorities =
    "NORMAL:%SERVER_PRECEDENCE:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

TEST_F(WebConfigTest, LoadsWhatTheFileAsks) {
  struct Case {
    const char* name;
    std::string yaml;
    bool tls;
    ClientAuth client_auth;
    std::string client_ca;  // file under the certificates' directory whose PEM is expected
    std::string priorities;
    size_t users;
  };
  // In the priority case, four cipher suites reduce to two GCM ciphers, AEAD as MAC, two key
  // exchanges and two groups, and prefer_server_cipher_suites false drops %SERVER_PRECEDENCE.
  // "RequireClientCert" is expected to load as kRequireAny.
  const Case cases[] = {
      {"TLS with paths relative to the file",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n", true,
       ClientAuth::kNone, "", kDefaultPriorities, 0},
      {"basic auth alone", "basic_auth_users:\n  alice: $ALICE\n", false, ClientAuth::kNone, "", "",
       1},
      {"TLS, client certificates and users",
       "tls_server_config:\n  cert_file: $CERTS/server.crt\n  key_file: $CERTS/server.key\n"
       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: $CERTS/ca.crt\n"
       "basic_auth_users:\n  alice: $ALICE\n  'bob': $ALICE\n",
       true, ClientAuth::kRequireAndVerify, "ca.crt", kDefaultPriorities, 2},
      {"the toolkit's older RequireClientCert",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_auth_type: "
       "RequireClientCert\n  client_ca_file: $CERTS/ca.crt\n",
       true, ClientAuth::kRequireAny, "ca.crt", kDefaultPriorities, 0},
      {"versions, cipher suites, curves and client precedence",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
       "  min_version: TLS12\n  max_version: TLS12\n  prefer_server_cipher_suites: false\n"
       "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
       "    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n"
       "    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n    - TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n"
       "  curve_preferences: [X25519, CurveP256]\n",
       true, ClientAuth::kNone, "",
       "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:-MAC-ALL:+AEAD"
       ":-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1",
       0},
      {"keys that change nothing here",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  "
       "client_allowed_sans: []\n"
       "http_server_config:\n  http2: false\n  headers: {}\n",
       true, ClientAuth::kNone, "", kDefaultPriorities, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebConfig config;
    // A throwing case fails here with its trace instead of escaping the loop.
    ASSERT_NO_THROW(config = LoadWebConfig(writeConfig(c.yaml)));
    EXPECT_EQ(config.basic_auth_users.size(), c.users);
    ASSERT_EQ(config.tls.has_value(), c.tls);
    // Without TLS there is nothing more to compare.
    if (!c.tls) continue;
    EXPECT_EQ(config.tls->cert_pem, certPem("server.crt"));
    EXPECT_EQ(config.tls->key_pem, certPem("server.key"));
    EXPECT_EQ(config.tls->client_auth, c.client_auth);
    // No CA configured means an empty CA PEM.
    EXPECT_EQ(config.tls->client_ca_pem, c.client_ca.empty() ? "" : certPem(c.client_ca));
    EXPECT_EQ(config.tls->priorities, c.priorities);
  }
}

TEST_F(WebConfigTest, InlinePemIsUsedAsGiven) {
  // YAML block scalars need every line indented, so each newline gets four spaces after it; the
  // loaded value must still equal the file byte for byte.
  auto indent = [](const std::string& pem) {
    std::string out;
    for (char ch : pem) out += ch == '\n' ? std::string("\n    ") : std::string(1, ch);
    return out;
  };
  const WebConfig config = LoadWebConfig(
      writeConfig("tls_server_config:\n  cert: |\n    " + indent(certPem("server.crt")) +
                  "\n  key: |\n    " + indent(certPem("server.key")) + "\n"));
  ASSERT_TRUE(config.tls);
  EXPECT_EQ(config.tls->cert_pem, certPem("server.crt"));
  EXPECT_EQ(config.tls->key_pem, certPem("server.key"));
}

TEST_F(WebConfigTest, RefusesWhatItCannotHonour) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // part of the message
  };
  const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  // Covers syntax and shape errors, missing or mismatched key material, client-auth combinations
  // that need or forbid a CA, TLS options GnuTLS cannot express exactly, unsupported features and
  // passwords that are not bcrypt hashes.
  const Case cases[] = {
      {"empty file", "", "asks for neither TLS"},
      {"only settings that protect nothing", "http_server_config:\n  http2: true\n",
       "asks for neither TLS"},
      {"YAML syntax", "tls_server_config:\n  cert_file: [a\n", "YAML syntax"},
      {"top level not a mapping", "- a\n- b\n", "the file must be a mapping"},
      {"unknown top-level key", "tls_config:\n  cert_file: a\n",
       "line 1: unknown key \"tls_config\""},
      {"unknown TLS key", tls + "  certfile: x\n",
       "line 4: unknown key \"certfile\" in tls_server_config"},
      {"unknown HTTP key", "http_server_config:\n  http3: true\n",
       "unknown key \"http3\" in http_server_config"},
      {"duplicate key", "basic_auth_users:\n  alice: $ALICE\nbasic_auth_users:\n  bob: $ALICE\n",
       "duplicate key \"basic_auth_users\""},
      {"duplicate user", "basic_auth_users:\n  alice: $ALICE\n  alice: $ALICE\n",
       "duplicate key \"alice\""},
      {"section of the wrong type", "tls_server_config: yes\n",
       "tls_server_config must be a mapping"},
      {"path of the wrong type",
       "tls_server_config:\n  cert_file: [a, b]\n  key_file: server.key\n",
       "tls_server_config.cert_file must be a string"},
      {"boolean of the wrong type", tls + "  prefer_server_cipher_suites: maybe\n",
       "must be true or false"},
      {"certificate file missing",
       "tls_server_config:\n  cert_file: nothere.crt\n  key_file: server.key\n",
       "cert_file: open "},
      {"key file missing",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: $CERTS/nothere.key\n",
       "key_file: open "},
      {"certificate without key", "tls_server_config:\n  cert_file: server.crt\n",
       "missing one of key or key_file"},
      {"key without certificate", "tls_server_config:\n  key_file: server.key\n",
       "missing one of cert or cert_file"},
      {"client auth alone", "tls_server_config:\n  client_auth_type: NoClientCert\n",
       "missing one of cert"},
      {"both inline and file", tls + "  cert: abc\n", "give cert or cert_file, not both"},
      {"key of another certificate",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: $CERTS/other.key\n",
       "the key does not serve the certificate"},
      {"encrypted key",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: $CERTS/encrypted.key\n",
       "encrypted.key: no unencrypted PEM private key"},
      {"certificate that is no PEM",
       "tls_server_config:\n  cert_file: $CERTS/garbage.crt\n  key_file: server.key\n",
       "garbage.crt: no PEM certificate"},
      {"certificate path is a directory",
       "tls_server_config:\n  cert_file: $CERTS\n  key_file: server.key\n", "not a regular file"},
      {"unknown client auth type", tls + "  client_auth_type: Sometimes\n",
       "unknown value \"Sometimes\""},
      {"verification without a CA", tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "needs client_ca_file"},
      {"any certificate without a CA to ask with",
       tls + "  client_auth_type: RequireAnyClientCert\n", "client CA bundle"},
      {"verification if given without a CA", tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "needs client_ca_file"},
      {"CA without a client auth type", tls + "  client_ca_file: $CERTS/ca.crt\n",
       "client_auth_type is NoClientCert"},
      {"CA file with no certificate",
       tls +
           "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: $CERTS/garbage.crt\n",
       "client CA"},
      {"unknown TLS version", tls + "  min_version: TLS14\n", "unknown TLS version \"TLS14\""},
      {"versions the wrong way round", tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "min_version is above max_version"},
      {"unknown cipher suite", tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "unknown cipher suite \"TLS_RSA_WITH_RC4_128_SHA\""},
      {"cipher suites GnuTLS cannot express exactly",
       tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, "
             "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n",
       "would also enable"},
      {"unknown curve", tls + "  curve_preferences: [CurveP999]\n", "unknown curve \"CurveP999\""},
      {"allowed client names", tls + "  client_allowed_sans: [scraper.example]\n",
       "client_allowed_sans is not supported"},
      {"response headers", "http_server_config:\n  headers:\n    X-Frame-Options: deny\n",
       "cannot add response headers"},
      {"rate limit", "rate_limit:\n  interval: 1s\n  burst: 20\n", "rate_limit is not supported"},
      {"password in the clear", "basic_auth_users:\n  alice: hunter2hunter2\n",
       "password of user \"alice\" is not a bcrypt hash"},
      {"hash of another scheme", "basic_auth_users:\n  alice: $6$salt$abc\n",
       "is not a bcrypt hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeConfig(c.yaml);
    try {
      LoadWebConfig(path);
      // Reached only if the load did not throw.
      ADD_FAILURE() << "loaded";
    } catch (const WebConfigError& e) {
      const std::string message = e.what();
      // rfind with position 0 tests for a prefix: every message must start with the file's path.
      EXPECT_EQ(message.rfind("web configuration file " + path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.want), std::string::npos) << message;
      // The clear-text password case must not echo the password back in its message.
      EXPECT_EQ(message.find("hunter2"), std::string::npos)
          << "a secret in the message: " << message;
    }
  }
}

TEST_F(WebConfigTest, MissingFileIsAnError) {
  try {
    LoadWebConfig(dir_.Path("nothere.yml"));
    ADD_FAILURE() << "loaded";
  } catch (const WebConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }
}

TEST(WebConfigExampleTest, ShippedExampleParses) {
  const WebConfigFile file =
      ParseWebConfig(test::ReadFileText(ZR_SOURCE_DIR "/packaging/etc/web-config.yml.example"));
  EXPECT_TRUE(file.TlsRequested());
  EXPECT_EQ(file.cert_file, "/etc/zr-stats/tls/zr-pm.crt");
  EXPECT_EQ(file.basic_auth_users.size(), 1u);
  EXPECT_EQ(TlsPriorities(file), kDefaultPriorities);
}

TEST(BcryptHashTest, RecognisesBcryptOnly) {
  // Fifty-three characters after "$10$" make the full sixty-character hash.
  const std::string body = "$10$" + std::string(53, 'a');
  EXPECT_TRUE(IsBcryptHash("$2y" + body));
  EXPECT_TRUE(IsBcryptHash("$2b" + body));
  EXPECT_TRUE(IsBcryptHash("$2a" + body));
  EXPECT_FALSE(IsBcryptHash("$2x" + body));
  // Costs 03 and 32 are refused, as are a longer body and a last character outside the allowed
  // alphabet.
  EXPECT_FALSE(IsBcryptHash("$2y$03$" + std::string(53, 'a')));
  EXPECT_FALSE(IsBcryptHash("$2y$32$" + std::string(53, 'a')));
  EXPECT_FALSE(IsBcryptHash("$2y" + body + "a"));
  EXPECT_FALSE(IsBcryptHash("$2y$10$" + std::string(52, 'a') + "!"));
}

// A hash function that knows which (password, hash) pairs match, and counts
// its calls.
struct FakeHash {
  // Pairs for which the fake reports a match by returning the setting itself.
  std::set<std::pair<std::string, std::string>> matches;
  // Shared pointers let the counters outlive copies of the fake.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> settings = std::make_shared<std::vector<std::string>>();

  PasswordHashFunction function() const {
    // The lambda captures `this`, so the fake must outlive every checker that holds its function.
    return [this](const std::string& password,
                  const std::string& setting) -> std::optional<std::string> {
      ++*calls;
      settings->push_back(setting);
      if (matches.contains({password, setting})) return setting;
      // A mismatch returns a different string of the same length and prefix, so only the
      // comparison can reject it.
      return setting.substr(0, 7) + std::string(53, 'x');
    };
  }
};

const std::string kAliceHash = "$2y$10$" + std::string(53, 'A');
// Cost 12 makes bob's the costliest hash of the two.
const std::string kBobHash = "$2y$12$" + std::string(53, 'B');

TEST(BasicAuthCheckerTest, VerifiedPairIsRememberedWrongOnesAreNot) {
  FakeHash fake;
  fake.matches = {{"right", kAliceHash}, {"also-right", kAliceHash}};
  BasicAuthChecker checker({{"alice", kAliceHash}, {"bob", kBobHash}}, fake.function());

  EXPECT_TRUE(checker.Check("alice", "right"));
  EXPECT_EQ(*fake.calls, 1);
  // Repeated right answers for the same pair cost no further hash: calls stay at 1.
  EXPECT_TRUE(checker.Check("alice", "right"));
  EXPECT_TRUE(checker.Check("alice", "right"));
  EXPECT_EQ(*fake.calls, 1) << "a remembered pair ran the hash again";

  // Each wrong password costs a hash, so calls go from 1 to 3.
  EXPECT_FALSE(checker.Check("alice", "wrong"));
  EXPECT_FALSE(checker.Check("alice", "wrong"));
  EXPECT_EQ(*fake.calls, 3) << "a wrong password must pay the hash every time";
  EXPECT_FALSE(checker.Check("alice", "righ"));
  EXPECT_FALSE(checker.Check("alice", "right "));
  // The fake has no match for bob's hash with "right".
  EXPECT_FALSE(checker.Check("bob", "right")) << "alice's password for bob";
  // User names are matched case-sensitively.
  EXPECT_FALSE(checker.Check("Alice", "right"));
  EXPECT_FALSE(checker.Check("", ""));

  // One remembered password per user: a second valid one replaces the first.
  EXPECT_TRUE(checker.Check("alice", "also-right"));
  const int before = *fake.calls;
  // "also-right" replaced the remembered pair, so "right" must be hashed again: one more call.
  EXPECT_TRUE(checker.Check("alice", "right"));
  EXPECT_EQ(*fake.calls, before + 1);
}

TEST(BasicAuthCheckerTest, UnknownUserPaysOneHashAgainstTheCostliest) {
  FakeHash fake;
  // Even the costliest hash's own password must not let an unknown user in.
  fake.matches = {{"bobs", kBobHash}};
  BasicAuthChecker checker({{"alice", kAliceHash}, {"bob", kBobHash}}, fake.function());
  // An unknown user is still hashed, each time against bob's cost-12 hash, and refused even though
  // "bobs" matches that hash.
  EXPECT_FALSE(checker.Check("mallory", "bobs"));
  EXPECT_FALSE(checker.Check("mallory", "bobs"));
  EXPECT_EQ(*fake.calls, 2);
  EXPECT_EQ(*fake.settings, (std::vector<std::string>{kBobHash, kBobHash}));
}

TEST(BasicAuthCheckerTest, PasswordWithNulIsRefused) {
  FakeHash fake;
  fake.matches = {{"right", kAliceHash}};
  BasicAuthChecker checker({{"alice", kAliceHash}}, fake.function());
  EXPECT_TRUE(checker.Check("alice", "right"));
  // The 10-byte view carries an embedded NUL; a C-string hash would see only "right", which
  // matches, so the checker must refuse it first.
  EXPECT_FALSE(checker.Check("alice", std::string_view("right\0more", 10)));
}

TEST(BasicAuthCheckerTest, RealBcrypt) {
  const std::string hash_b = bcrypt("s3cret");
  // htpasswd writes $2y$; libxcrypt computes it as $2b$.
  const std::string hash_y = "$2y$" + bcrypt("other").substr(4);
  BasicAuthChecker checker({{"alice", hash_b}, {"bob", hash_y}});
  EXPECT_TRUE(checker.Check("alice", "s3cret"));
  EXPECT_TRUE(checker.Check("alice", "s3cret"));
  EXPECT_FALSE(checker.Check("alice", "s3cre"));
  EXPECT_TRUE(checker.Check("bob", "other"));
  EXPECT_FALSE(checker.Check("bob", "s3cret"));
  EXPECT_FALSE(checker.Check("carol", "s3cret"));
  // An impossible cost makes CryptHash return no value rather than a hash.
  EXPECT_FALSE(CryptHash("x", "$2y$99$abc").has_value());
}

TEST(MakeHttpSecurityTest, AuthOnlyWhenUsersAreNamed) {
  WebConfig config;
  // An empty configuration gives neither an authorize function nor TLS settings.
  EXPECT_FALSE(MakeHttpSecurity(config).authorize);
  EXPECT_FALSE(MakeHttpSecurity(config).tls);

  config.basic_auth_users = {{"alice", bcrypt("pw")}};
  config.tls.emplace();
  config.tls->client_auth = ClientAuth::kRequireAny;
  const HttpSecurity security = MakeHttpSecurity(config);
  ASSERT_TRUE(security.authorize);
  EXPECT_TRUE(security.authorize("alice", "pw"));
  EXPECT_FALSE(security.authorize("alice", "wrong"));
  ASSERT_TRUE(security.tls);
  EXPECT_EQ(security.tls->client_auth, ClientAuth::kRequireAny);
}

}  // namespace
}  // namespace zr::pm
