/*
 * Reads a YAML web configuration file into an HTTP server's security settings: TLS material with a
 * GnuTLS priority string, and a basic-auth password checker. ParseWebConfig turns text into a
 * WebConfigFile and refuses unknown, duplicate or unsupported keys with their line. load then
 * cross-checks the fields and reads PEM files relative to the config file's directory. It also
 * builds GnuTLS objects to prove that the certificate, key, client CA and priorities are usable.
 * LoadWebConfig prefixes every WebConfigError with the path. MakeHttpSecurity wraps the users in a
 * shared BasicAuthChecker that verifies passwords with bcrypt and caches successes as keyed HMAC
 * digests.
 */
#include "pm/web_config.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <string.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>
#include <variant>

#include "pm/file_text.h"
#include "toolbelt/number.h"

namespace zr::pm {
namespace {

// Every validation failure goes through this throw, so callers see only WebConfigError.
[[noreturn]] void fail(const std::string& message) { throw WebConfigError(message); }

// yaml-cpp marks are zero-based, hence the +1. A node with a null mark gets no prefix.
std::string at(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

// Calls `visit(key, value, key node)` for each entry of a mapping; refuses anything but
// a mapping (or null, which stands for an empty one) and duplicate keys, which
// the toolkit's strict reader refuses too.
void forEachEntry(
    const YAML::Node& node, const std::string& where,
    const std::function<void(const std::string&, const YAML::Node&, const YAML::Node&)>& visit) {
  // A missing node and an explicit null both count as empty, so "tls_server_config:" with no value
  // sets nothing.
  if (!node || node.IsNull()) return;
  if (!node.IsMap()) fail(at(node) + where + " must be a mapping");
  std::set<std::string> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar())
      fail(at(entry.first) + "a key in " + where + " is not a plain name");
    const std::string key = entry.first.Scalar();
    if (!seen.insert(key).second)
      fail(at(entry.first) + "duplicate key \"" + key + "\" in " + where);
    visit(key, entry.second, entry.first);
  }
}

std::string scalar(const YAML::Node& node, const std::string& key) {
  // Null reads as the empty string, so "cert:" with no value equals leaving cert out. A list or a
  // mapping is refused.
  if (node.IsNull()) return "";
  if (!node.IsScalar()) fail(at(node) + key + " must be a string");
  return node.Scalar();
}

std::vector<std::string> stringList(const YAML::Node& node, const std::string& key) {
  std::vector<std::string> list;
  if (node.IsNull()) return list;
  if (!node.IsSequence()) fail(at(node) + key + " must be a list of strings");
  // Each item goes through scalar, so a null item becomes an empty string rather than an error.
  for (const auto& item : node) list.push_back(scalar(item, key));
  return list;
}

bool boolean(const YAML::Node& node, const std::string& key) {
  bool value = false;
  // A null value is not a scalar, so "http2:" with no value is refused. Otherwise the spellings
  // accepted are those of yaml-cpp's bool decoding.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    fail(at(node) + key + " must be true or false");
  }
  return value;
}

TlsVersion tlsVersion(const YAML::Node& node, const std::string& key) {
  static const std::map<std::string, TlsVersion, std::less<>> kVersions = {
      {"TLS10", TlsVersion::kTls10},
      {"TLS11", TlsVersion::kTls11},
      {"TLS12", TlsVersion::kTls12},
      {"TLS13", TlsVersion::kTls13},
  };
  // Names match exactly and by case. A null value reads as "" and is refused as unknown.
  const std::string name = scalar(node, key);
  auto it = kVersions.find(name);
  if (it == kVersions.end()) {
    fail(at(node) + key + ": unknown TLS version \"" + name + "\" (TLS10, TLS11, TLS12 or TLS13)");
  }
  return it->second;
}

// There is one overload per field type, so the std::visit in parseTlsServerConfig picks the reader
// from the member pointer's type.
void readInto(std::string& out, const YAML::Node& node, const std::string& key) {
  out = scalar(node, key);
}
void readInto(std::vector<std::string>& out, const YAML::Node& node, const std::string& key) {
  out = stringList(node, key);
}
void readInto(TlsVersion& out, const YAML::Node& node, const std::string& key) {
  out = tlsVersion(node, key);
}
void readInto(bool& out, const YAML::Node& node, const std::string& key) {
  out = boolean(node, key);
}

// The keys of tls_server_config that are read into the field of the same
// name; the field's type says how the value is read.
using TlsField =
    std::variant<std::string WebConfigFile::*, std::vector<std::string> WebConfigFile::*,
                 TlsVersion WebConfigFile::*, bool WebConfigFile::*>;
const std::map<std::string, TlsField, std::less<>>& tlsFields() {
  // Built on the first call and reused. Keys not in this map fall through to the special cases in
  // parseTlsServerConfig.
  static const std::map<std::string, TlsField, std::less<>> kFields = {
      {"cert", &WebConfigFile::cert},
      {"key", &WebConfigFile::key},
      {"client_ca", &WebConfigFile::client_ca},
      {"cert_file", &WebConfigFile::cert_file},
      {"key_file", &WebConfigFile::key_file},
      {"client_ca_file", &WebConfigFile::client_ca_file},
      {"client_auth_type", &WebConfigFile::client_auth_type},
      {"min_version", &WebConfigFile::min_version},
      {"max_version", &WebConfigFile::max_version},
      {"cipher_suites", &WebConfigFile::cipher_suites},
      {"curve_preferences", &WebConfigFile::curve_preferences},
      {"prefer_server_cipher_suites", &WebConfigFile::prefer_server_cipher_suites},
  };
  return kFields;
}

void parseTlsServerConfig(const YAML::Node& node, WebConfigFile& file) {
  forEachEntry(
      node, "tls_server_config",
      [&file](const std::string& key, const YAML::Node& value, const YAML::Node& key_node) {
        const std::string name = "tls_server_config." + key;
        if (auto field = tlsFields().find(key); field != tlsFields().end()) {
          // member is a pointer to a WebConfigFile field of one of the variant's types.
          // file.*member names that field, and overload resolution picks the matching readInto.
          std::visit([&](auto member) { readInto(file.*member, value, name); }, field->second);
          // The result is discarded because the call only validates the name. An unknown
          // client_auth_type therefore fails here, with its line, instead of later in load.
          if (key == "client_auth_type") ParseClientAuthType(file.client_auth_type);
        } else if (key == "client_allowed_sans") {
          // Matching the client certificate's names is a restriction that the
          // server cannot apply; accepting the key would let every certificate of
          // the CA in.
          if (!stringList(value, name).empty()) {
            fail(at(key_node) + name +
                 " is not supported by zr-pm: it cannot restrict clients by the names "
                 "in their certificates; use a client CA that signs only the allowed "
                 "clients, or remove the key");
          }
        } else {
          fail(at(key_node) + "unknown key \"" + key + "\" in tls_server_config");
        }
      });
}

void parseHttpServerConfig(const YAML::Node& node) {
  forEachEntry(node, "http_server_config",
               [](const std::string& key, const YAML::Node& value, const YAML::Node& key_node) {
                 const std::string name = "http_server_config." + key;
                 // The value must still be a valid boolean even though it changes nothing.
                 if (key == "http2") {
                   // zr-pm speaks HTTP/1.1 only; a scraper falls back to it whatever the
                   // value, and nothing is weaker for it.
                   boolean(value, name);
                 } else if (key == "headers") {
                   // Any header entry is refused. An empty or null headers mapping passes because
                   // forEachEntry visits nothing.
                   forEachEntry(value, name,
                                [&name](const std::string& header, const YAML::Node&,
                                        const YAML::Node& header_node) {
                                  fail(at(header_node) + name + "." + header +
                                       ": zr-pm cannot add response headers; remove the key");
                                });
                 } else {
                   fail(at(key_node) + "unknown key \"" + key + "\" in http_server_config");
                 }
               });
}

void parseBasicAuthUsers(const YAML::Node& node, WebConfigFile& file) {
  // A user can appear only once, because forEachEntry refuses duplicate keys. A non-scalar value
  // is refused along with a malformed hash.
  forEachEntry(node, "basic_auth_users",
               [&file](const std::string& user, const YAML::Node& value, const YAML::Node&) {
                 // Never quote the hash: it is a secret.
                 if (!value.IsScalar() || !IsBcryptHash(value.Scalar())) {
                   fail(at(value) + "basic_auth_users: the password of user \"" + user +
                        "\" is not a bcrypt hash ($2y$, $2b$ or $2a$)");
                 }
                 file.basic_auth_users[user] = value.Scalar();
               });
}

// GnuTLS names of one suite's key exchange, cipher and MAC, in the form they take after "+" in a
// priority string. AEAD ciphers carry the MAC name "AEAD".
struct SuiteParts {
  const char* kx;  // empty for TLS 1.3 suites, which carry no key exchange
  const char* cipher;
  const char* mac;
};

// Go's names of the cipher suites that the toolkit accepts, in GnuTLS's terms.
const std::map<std::string, SuiteParts, std::less<>>& goCipherSuites() {
  // Built once. A name that is not here is refused by suiteParts.
  static const std::map<std::string, SuiteParts, std::less<>> kSuites = {
      {"TLS_RSA_WITH_AES_128_CBC_SHA", {"RSA", "AES-128-CBC", "SHA1"}},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", {"RSA", "AES-256-CBC", "SHA1"}},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", {"RSA", "AES-128-GCM", "AEAD"}},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", {"RSA", "AES-256-GCM", "AEAD"}},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", {"ECDHE-ECDSA", "AES-128-CBC", "SHA1"}},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", {"ECDHE-ECDSA", "AES-256-CBC", "SHA1"}},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", {"ECDHE-RSA", "AES-128-CBC", "SHA1"}},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", {"ECDHE-RSA", "AES-256-CBC", "SHA1"}},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", {"ECDHE-ECDSA", "AES-128-GCM", "AEAD"}},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", {"ECDHE-ECDSA", "AES-256-GCM", "AEAD"}},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", {"ECDHE-RSA", "AES-128-GCM", "AEAD"}},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", {"ECDHE-RSA", "AES-256-GCM", "AEAD"}},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", {"ECDHE-RSA", "CHACHA20-POLY1305", "AEAD"}},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
       {"ECDHE-ECDSA", "CHACHA20-POLY1305", "AEAD"}},
      {"TLS_AES_128_GCM_SHA256", {"", "AES-128-GCM", "AEAD"}},
      {"TLS_AES_256_GCM_SHA384", {"", "AES-256-GCM", "AEAD"}},
      {"TLS_CHACHA20_POLY1305_SHA256", {"", "CHACHA20-POLY1305", "AEAD"}},
  };
  return kSuites;
}

// Throws instead of returning a default, so TlsPriorities and checkSuitesExact refuse the same
// unknown names.
const SuiteParts& suiteParts(const std::string& name) {
  auto it = goCipherSuites().find(name);
  if (it == goCipherSuites().end())
    fail("tls_server_config.cipher_suites: unknown cipher suite \"" + name + "\"");
  return it->second;
}

void addOnce(std::vector<std::string>& list, const std::string& item) {
  // Keeps first-seen order, which becomes the order of the "+" items in the priority string.
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Lets unique_ptr free a GnuTLS handle with that handle's own release function. A null handle, as
// left when an init call fails, is skipped.
template <typename T, void (*Release)(T)>
struct Releaser {
  void operator()(T handle) const {
    if (handle != nullptr) Release(handle);
  }
};
using Credentials = std::unique_ptr<
    std::remove_pointer_t<gnutls_certificate_credentials_t>,
    Releaser<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>>;
using Priority = std::unique_ptr<std::remove_pointer_t<gnutls_priority_t>,
                                 Releaser<gnutls_priority_t, gnutls_priority_deinit>>;
using Certificate = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>,
                                    Releaser<gnutls_x509_crt_t, gnutls_x509_crt_deinit>>;
using PrivateKey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>,
                                   Releaser<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>>;

// The one conversion of a GnuTLS return code.
int checkTls(int rc, const std::string& what) {
  // Negative codes are GnuTLS errors. A nonnegative code is returned because some calls, such as
  // the trust import, return a count.
  if (rc < 0) fail(what + ": " + gnutls_strerror(rc));
  return rc;
}

gnutls_datum_t datum(const std::string& text) {
  // The datum points into the string's buffer without copying it, so it stays usable only while
  // that string is alive and unchanged.
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// GnuTLS can only switch key exchanges, ciphers and MACs on and off each on its
// own, so a list such as {ECDHE-RSA with AES-128-GCM, RSA with AES-256-GCM}
// would also enable ECDHE-RSA with AES-256-GCM. Refuse a list that the
// priorities cannot express exactly rather than serve suites nobody listed.
void checkSuitesExact(const WebConfigFile& file, gnutls_priority_t priority) {
  // An empty list added no cipher, MAC or key-exchange restriction, so there is nothing to
  // compare.
  if (file.cipher_suites.empty()) return;
  std::set<std::tuple<std::string, std::string, std::string>> listed;
  for (const auto& name : file.cipher_suites) {
    const SuiteParts& parts = suiteParts(name);
    // TLS 1.3 suites have no key-exchange part and are left out, matching the skip of
    // GNUTLS_KX_UNKNOWN below.
    if (*parts.kx != '\0') listed.emplace(parts.kx, parts.cipher, parts.mac);
  }
  // Walks the priority's suites by index until GnuTLS reports no more data. An index it cannot
  // resolve is skipped.
  for (unsigned i = 0;; ++i) {
    unsigned index = 0;
    const int rc = gnutls_priority_get_cipher_suite_index(priority, i, &index);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) continue;
    unsigned char id[2];
    gnutls_kx_algorithm_t kx{};
    gnutls_cipher_algorithm_t cipher{};
    gnutls_mac_algorithm_t mac{};
    gnutls_protocol_t version{};
    const char* suite = gnutls_cipher_suite_info(index, id, &kx, &cipher, &mac, &version);
    if (suite == nullptr || kx == GNUTLS_KX_UNKNOWN) continue;  // TLS 1.3 suites
    // Names are compared as GnuTLS reports them, so the strings in goCipherSuites must equal what
    // the get_name calls return for a listed suite to match.
    if (!listed.contains(
            {gnutls_kx_get_name(kx), gnutls_cipher_get_name(cipher), gnutls_mac_get_name(mac)})) {
      fail(std::string("tls_server_config.cipher_suites: GnuTLS cannot serve exactly this list: it "
                       "would also "
                       "enable ") +
           suite +
           "; list every combination of the key exchanges, ciphers and MACs named, or fewer of "
           "them");
    }
  }
}

std::string joinDir(const std::string& dir, const std::string& path) {
  // Absolute paths and empty text are returned unchanged. "certs/a.pem" with dir "/etc/x" becomes
  // "/etc/x/certs/a.pem".
  if (path.empty() || path.front() == '/') return path;
  return dir + "/" + path;
}

std::string readPem(const std::string& path, const std::string& key) {
  std::string content;
  if (toolbelt::Error error = ReadFileText(path, content, true))
    fail("tls_server_config." + key + ": " + *error);
  return content;
}

// The order of steps matters. Field checks and PEM reads come before any GnuTLS object exists.
// Certificate and key are parsed separately before they are paired. checkSuitesExact needs the
// initialized priority.
WebConfig load(const std::string& text, const std::string& dir) {
  const WebConfigFile file = ParseWebConfig(text);
  WebConfig config;
  config.basic_auth_users = file.basic_auth_users;
  // Without TLS, basic auth must be configured. A file that configures neither is refused rather
  // than serving plain HTTP.
  if (!file.TlsRequested()) {
    if (config.basic_auth_users.empty()) {
      fail(
          "the file asks for neither TLS (tls_server_config) nor basic auth (basic_auth_users); "
          "remove web_config_file from pm.ini to serve plain HTTP without passwords");
    }
    return config;
  }

  TlsSettings tls;
  // Each pair takes inline PEM or a file, but not both. cert and key must each come from one of
  // them, while a client CA stays optional.
  if (!file.cert.empty() && !file.cert_file.empty())
    fail("tls_server_config: give cert or cert_file, not both");
  if (!file.key.empty() && !file.key_file.empty())
    fail("tls_server_config: give key or key_file, not both");
  if (!file.client_ca.empty() && !file.client_ca_file.empty()) {
    fail("tls_server_config: give client_ca or client_ca_file, not both");
  }
  if (file.cert.empty() && file.cert_file.empty())
    fail("tls_server_config: missing one of cert or cert_file");
  if (file.key.empty() && file.key_file.empty())
    fail("tls_server_config: missing one of key or key_file");
  tls.cert_pem =
      file.cert_file.empty() ? file.cert : readPem(joinDir(dir, file.cert_file), "cert_file");
  tls.key_pem = file.key_file.empty() ? file.key : readPem(joinDir(dir, file.key_file), "key_file");
  tls.client_ca_pem = file.client_ca_file.empty()
                          ? file.client_ca
                          : readPem(joinDir(dir, file.client_ca_file), "client_ca_file");
  tls.client_auth = ParseClientAuthType(file.client_auth_type);

  // has_ca and client_auth must agree. A CA with NoClientCert or an empty type is refused, and so
  // is a verifying mode without a CA. RequestClientCert and RequireAnyClientCert pass either way.
  const bool has_ca = !tls.client_ca_pem.empty();
  if (has_ca && tls.client_auth == ClientAuth::kNone) {
    fail(
        "tls_server_config: a client CA is given but client_auth_type is NoClientCert; "
        "set client_auth_type to RequireAndVerifyClientCert");
  }
  if (!has_ca && (tls.client_auth == ClientAuth::kVerifyIfGiven ||
                  tls.client_auth == ClientAuth::kRequireAndVerify)) {
    fail("tls_server_config: client_auth_type " + file.client_auth_type +
         " needs client_ca_file (or client_ca) to verify client certificates against");
  }

  // CheckTlsSettings sees the assembled settings before any GnuTLS handle is created. Its error is
  // reported under client_auth_type and client_ca_file.
  if (toolbelt::Error error = CheckTlsSettings(tls)) {
    fail("tls_server_config: client_auth_type " + file.client_auth_type + ": " + *error +
         " (client_ca_file)");
  }

  gnutls_certificate_credentials_t raw_credentials = nullptr;
  checkTls(gnutls_certificate_allocate_credentials(&raw_credentials), "TLS credentials");
  // Owned from here on, so any later fail frees the credentials.
  Credentials credentials(raw_credentials);
  const gnutls_datum_t cert = datum(tls.cert_pem);
  const gnutls_datum_t key = datum(tls.key_pem);
  // Names either the inline key or the file path, so messages point at what the user wrote.
  const std::string cert_source = file.cert_file.empty()
                                      ? "tls_server_config.cert"
                                      : "tls_server_config.cert_file " + file.cert_file;
  const std::string key_source = file.key_file.empty()
                                     ? "tls_server_config.key"
                                     : "tls_server_config.key_file " + file.key_file;
  // Each part on its own first, for a message that names the part at fault.
  {
    gnutls_x509_crt_t raw_crt = nullptr;
    checkTls(gnutls_x509_crt_init(&raw_crt), "TLS certificate");
    Certificate crt(raw_crt);
    checkTls(gnutls_x509_crt_import(crt.get(), &cert, GNUTLS_X509_FMT_PEM),
             cert_source + ": no PEM certificate");
    gnutls_x509_privkey_t raw_key = nullptr;
    checkTls(gnutls_x509_privkey_init(&raw_key), "TLS key");
    PrivateKey private_key(raw_key);
    // No password is passed, so an encrypted key fails to import, as the message says.
    checkTls(gnutls_x509_privkey_import2(private_key.get(), &key, GNUTLS_X509_FMT_PEM, nullptr, 0),
             key_source + ": no unencrypted PEM private key");
  }
  // Both parts were already parsed alone above, so a failure at this pairing step is reported as
  // the key not serving the certificate.
  checkTls(gnutls_certificate_set_x509_key_mem2(credentials.get(), &cert, &key, GNUTLS_X509_FMT_PEM,
                                                nullptr, 0),
           "tls_server_config: the key does not serve the certificate");
  if (has_ca) {
    const gnutls_datum_t ca = datum(tls.client_ca_pem);
    // The import returns how many certificates it added. Zero means the PEM held none, a case that
    // checkTls alone would not catch.
    const int count =
        checkTls(gnutls_certificate_set_x509_trust_mem(credentials.get(), &ca, GNUTLS_X509_FMT_PEM),
                 "tls_server_config: client CA");
    if (count == 0) fail("tls_server_config: the client CA holds no PEM certificate");
  }

  // The priority string is stored in the settings and also test-initialized here. On failure,
  // error_at points into the string at the item that GnuTLS rejected.
  tls.priorities = TlsPriorities(file);
  gnutls_priority_t raw_priority = nullptr;
  const char* error_at = nullptr;
  const int rc = gnutls_priority_init(&raw_priority, tls.priorities.c_str(), &error_at);
  // Wrapped before rc is checked, so whatever handle init left behind is released on every path.
  Priority priority(raw_priority);
  if (rc < 0) {
    fail(std::string("tls_server_config: GnuTLS refuses the TLS settings (priority string \"") +
         tls.priorities + "\"" +
         (error_at != nullptr ? std::string(" at \"") + error_at + "\"" : "") +
         "): " + gnutls_strerror(rc));
  }
  checkSuitesExact(file, priority.get());
  // The credentials and priority handles built above are released on return. What travels on is
  // the validated settings they were built from.
  config.tls = std::move(tls);
  return config;
}

}  // namespace

bool WebConfigFile::TlsRequested() const {
  // Setting any of these fields counts as asking for TLS, so client_auth_type alone leads load to
  // the missing-cert error. Version, cipher and curve fields do not count.
  return !cert.empty() || !key.empty() || !client_ca.empty() || !cert_file.empty() ||
         !key_file.empty() || !client_ca_file.empty() || !client_auth_type.empty();
}

ClientAuth ParseClientAuthType(std::string_view name) {
  // The empty string maps to kNone, which matches an absent key.
  if (name.empty() || name == "NoClientCert") return ClientAuth::kNone;
  if (name == "RequestClientCert") return ClientAuth::kRequest;
  // RequireClientCert is the toolkit's older spelling.
  if (name == "RequireAnyClientCert" || name == "RequireClientCert") return ClientAuth::kRequireAny;
  if (name == "VerifyClientCertIfGiven") return ClientAuth::kVerifyIfGiven;
  if (name == "RequireAndVerifyClientCert") return ClientAuth::kRequireAndVerify;
  fail("tls_server_config.client_auth_type: unknown value \"" + std::string(name) +
       "\" (NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or "
       "RequireAndVerifyClientCert)");
}

WebConfigFile ParseWebConfig(std::string_view text) {
  YAML::Node root;
  try {
    // yaml-cpp syntax errors become WebConfigError with a one-based line. The second try does the
    // same for yaml-cpp errors raised while nodes are read.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    fail("line " + std::to_string(e.mark.line + 1) + ": YAML syntax: " + e.msg);
  }
  WebConfigFile file;
  try {
    // Only three top-level keys are read. http_server_config is validated but stores nothing in
    // file.
    forEachEntry(
        root, "the file",
        [&file](const std::string& key, const YAML::Node& value, const YAML::Node& key_node) {
          if (key == "tls_server_config") {
            parseTlsServerConfig(value, file);
          } else if (key == "http_server_config") {
            parseHttpServerConfig(value);
          } else if (key == "basic_auth_users") {
            parseBasicAuthUsers(value, file);
          } else if (key == "rate_limit") {
            fail(at(key_node) +
                 "rate_limit is not supported by zr-pm (it limits connections per client "
                 "address instead); remove the key");
          } else {
            fail(at(key_node) + "unknown key \"" + key + "\"");
          }
        });
  } catch (const YAML::Exception& e) {
    fail("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  return file;
}

std::string TlsPriorities(const WebConfigFile& file) {
  // A reversed range fails before any string is built. The comparison uses the TlsVersion enum's
  // order.
  if (file.min_version > file.max_version)
    fail("tls_server_config: min_version is above max_version");
  // Starts from GnuTLS's NORMAL set and narrows it. All versions are turned off, then each version
  // from max down to min is turned on. When suites are listed, the ciphers, MACs and key exchanges
  // are each replaced by the ones named.
  std::string priorities = "NORMAL";
  // Go's server picks from its own list first when this is true.
  if (file.prefer_server_cipher_suites) priorities += ":%SERVER_PRECEDENCE";
  priorities += ":-VERS-ALL";
  static constexpr const char* kVersionNames[] = {"TLS1.0", "TLS1.1", "TLS1.2", "TLS1.3"};
  // The enum's integer value indexes kVersionNames.
  for (int v = static_cast<int>(file.max_version); v >= static_cast<int>(file.min_version); --v) {
    priorities += std::string(":+VERS-") + kVersionNames[v];
  }
  // For [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384] this appends
  // ":-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-RSA". The TLS 1.3 suite
  // adds no key exchange.
  if (!file.cipher_suites.empty()) {
    std::vector<std::string> kxs, ciphers, macs;
    for (const auto& name : file.cipher_suites) {
      const SuiteParts& parts = suiteParts(name);
      if (*parts.kx != '\0') addOnce(kxs, parts.kx);
      addOnce(ciphers, parts.cipher);
      addOnce(macs, parts.mac);
    }
    priorities += ":-CIPHER-ALL";
    for (const auto& c : ciphers) priorities += ":+" + c;
    priorities += ":-MAC-ALL";
    for (const auto& m : macs) priorities += ":+" + m;
    priorities += ":-KX-ALL";
    for (const auto& k : kxs) priorities += ":+" + k;
  }
  // When curves are given, they replace the whole group list in the order listed. Unknown names
  // are refused.
  if (!file.curve_preferences.empty()) {
    static const std::map<std::string, std::string, std::less<>> kCurves = {
        {"CurveP256", "GROUP-SECP256R1"},
        {"CurveP384", "GROUP-SECP384R1"},
        {"CurveP521", "GROUP-SECP521R1"},
        {"X25519", "GROUP-X25519"},
    };
    priorities += ":-GROUP-ALL";
    for (const auto& name : file.curve_preferences) {
      auto it = kCurves.find(name);
      if (it == kCurves.end())
        fail("tls_server_config.curve_preferences: unknown curve \"" + name + "\"");
      priorities += ":+" + it->second;
    }
  }
  return priorities;
}

bool IsBcryptHash(std::string_view hash) {
  // $2?$NN$ then 22 characters of salt and 31 of digest in bcrypt's base64.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$')
    return false;
  // The cost must parse as an integer from 4 to 31. Only the shape of the hash is checked, not
  // whether it verifies any password.
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  const std::optional<int> cost =
      toolbelt::ParseIntegerText<int>(hash.substr(4, 2), toolbelt::Signs::kNone);
  if (!cost || *cost < 4 || *cost > 31) return false;
  // Starting at index 7, just past the third "$", this covers the 53 characters of salt and
  // digest.
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
  });
}

WebConfig LoadWebConfig(const std::string& path) {
  const std::string prefix = "web configuration file " + path + ": ";
  std::string text;
  if (toolbelt::Error error = ReadFileText(path, text, true)) throw WebConfigError(prefix + *error);
  // dir is the file's directory, used for relative PEM paths. "w.yml" gives ".", "/w.yml" gives
  // "/" and "conf/w.yml" gives "conf".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  try {
    return load(text, dir);
  } catch (const WebConfigError& e) {
    // Errors from load get the path prefix. Other exceptions pass through unchanged.
    throw WebConfigError(prefix + e.what());
  }
}

std::optional<std::string> CryptHash(const std::string& password, const std::string& setting) {
  // crypt_rn works in a caller-owned crypt_data, so calls share no state. The data lives on the
  // heap and is wiped with explicit_bzero once the result is copied out.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::optional<std::string> result;
  // libxcrypt answers a refused setting with NULL or a string starting with '*'.
  if (out != nullptr && out[0] != '*') result.emplace(out);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return result;
}

BasicAuthChecker::BasicAuthChecker(std::map<std::string, std::string> users,
                                   PasswordHashFunction hash)
    : users_(users.begin(), users.end()), hash_(std::move(hash)) {
  // An unknown user is checked against the costliest configured hash (and
  // always refused), so the answer takes as long as for a known user.
  for (const auto& [user, user_hash] : users_) {
    // Keeps the hash with the highest cost. compare(4, 2, ...) compares the two cost digits as
    // text, which orders fixed-width numbers correctly, for example "12" above "10". With no
    // users, dummy_hash_ stays empty.
    if (dummy_hash_.empty() || user_hash.compare(4, 2, dummy_hash_, 4, 2) > 0)
      dummy_hash_ = user_hash;
  }
  // digest_key_ is fresh random data for each checker, so cached digests match only within this
  // object.
  if (gnutls_rnd(GNUTLS_RND_KEY, digest_key_.data(), digest_key_.size()) < 0) {
    throw std::runtime_error("no random bytes for the password cache key");
  }
}

// Computes HMAC-SHA256 keyed with digest_key_ over the user, a NUL and the password. The separator
// keeps ("ab", "c") apart from ("a", "bc").
BasicAuthChecker::Digest BasicAuthChecker::digestOf(std::string_view user,
                                                    std::string_view password) const {
  Digest digest{};
  gnutls_hmac_hd_t hmac = nullptr;
  bool ok = gnutls_hmac_init(&hmac, GNUTLS_MAC_SHA256, digest_key_.data(), digest_key_.size()) >= 0;
  const char separator = '\0';
  ok = ok && gnutls_hmac(hmac, user.data(), user.size()) >= 0;
  ok = ok && gnutls_hmac(hmac, &separator, 1) >= 0;
  ok = ok && gnutls_hmac(hmac, password.data(), password.size()) >= 0;
  // deinit writes the final MAC into digest and frees the handle.
  if (hmac != nullptr) gnutls_hmac_deinit(hmac, digest.data());
  // A digest that could not be computed is all zeros and, as the cache only
  // holds computed digests, it can never match: the check falls back to bcrypt.
  if (!ok) digest.fill(0);
  return digest;
}

// Fast path: a known user whose digest equals the one cached after an earlier bcrypt success is
// accepted without bcrypt. Otherwise bcrypt runs against the user's hash, or against dummy_hash_
// for an unknown user, and success also needs the user to be known.
bool BasicAuthChecker::Check(std::string_view user, std::string_view password) {
  // crypt(3) ends the password at its first NUL, so "secret\0anything" would
  // pass as "secret".
  if (password.find('\0') != std::string_view::npos) return false;
  auto known = users_.find(user);
  const Digest digest = digestOf(user, password);
  const bool digest_ok =
      std::any_of(digest.begin(), digest.end(), [](uint8_t b) { return b != 0; });
  if (known != users_.end() && digest_ok) {
    std::lock_guard lock(cache_mu_);
    auto cached = verified_.find(user);
    // gnutls_memcmp takes the same time wherever the bytes differ.
    if (cached != verified_.end() &&
        gnutls_memcmp(cached->second.data(), digest.data(), digest.size()) == 0) {
      return true;
    }
  }

  const std::string& hash = known != users_.end() ? known->second : dummy_hash_;
  std::string phrase(password);
  std::optional<std::string> computed;
  {
    // hash_mu_ serializes calls to hash_, so this checker runs one bcrypt at a time.
    std::lock_guard lock(hash_mu_);
    computed = hash_(phrase, hash);
  }
  // The password copy is wiped as soon as hashing is done.
  explicit_bzero(phrase.data(), phrase.size());
  // Lengths are compared first because gnutls_memcmp reads hash.size() bytes from both strings.
  const bool ok = known != users_.end() && computed && computed->size() == hash.size() &&
                  gnutls_memcmp(computed->data(), hash.data(), hash.size()) == 0;
  if (ok && digest_ok) {
    std::lock_guard lock(cache_mu_);
    // Only successes are cached, and each replaces the user's previous digest. A different
    // password misses the cache and goes through bcrypt.
    verified_[std::string(user)] = digest;
  }
  return ok;
}

// With no users, authorize stays empty. The lambda holds a shared_ptr, so every copy of it uses
// the same checker, cache and locks.
HttpSecurity MakeHttpSecurity(const WebConfig& config, PasswordHashFunction hash) {
  HttpSecurity security;
  security.tls = config.tls;
  if (!config.basic_auth_users.empty()) {
    auto checker = std::make_shared<BasicAuthChecker>(config.basic_auth_users, std::move(hash));
    security.authorize = [checker](std::string_view user, std::string_view password) {
      return checker->Check(user, password);
    };
  }
  return security;
}

}  // namespace zr::pm
