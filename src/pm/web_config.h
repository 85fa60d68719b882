#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pm/http_service.h"

namespace zr::pm {

/// A web configuration file that cannot be used: the message says which file,
/// which key and why, and is meant for the person who wrote the file.
class WebConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The TLS protocol versions a web configuration can name.
enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

/// One web configuration file as written (the exporter toolkit's format), before
/// any file it names is read. Paths are as written; empty means absent.
struct WebConfigFile {
  // tls_server_config
  std::string cert, key, client_ca;                 // inline PEM
  std::string cert_file, key_file, client_ca_file;  // paths
  std::string client_auth_type;                     // as written; empty = NoClientCert
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  std::vector<std::string> cipher_suites;
  std::vector<std::string> curve_preferences;
  bool prefer_server_cipher_suites = true;
  // basic_auth_users: user name to bcrypt hash.
  std::map<std::string, std::string> basic_auth_users;

  /// True when any TLS key is set, which asks for a TLS server.
  bool TlsRequested() const;
};

/// Returns the parsed file. Throws WebConfigError on YAML that does not parse,
/// a key that the format does not know or that zr-pm cannot honour without
/// weakening what the file asks for, a value of the wrong type, or a duplicate
/// key. Pure: reads no file.
WebConfigFile ParseWebConfig(std::string_view text);

/// Returns the client certificate policy named by a `client_auth_type`
/// value ("" and "NoClientCert" give kNone). Throws WebConfigError otherwise.
ClientAuth ParseClientAuthType(std::string_view name);

/// Returns the GnuTLS priority string for the versions, cipher suites (Go
/// names), curves and precedence of `file`. Throws WebConfigError on an
/// unknown cipher suite or curve, or min_version above max_version. Pure; the
/// loader checks that GnuTLS can honour the result exactly.
std::string TlsPriorities(const WebConfigFile& file);

/// True when `hash` is a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31, 53
/// characters of salt and digest). Pure.
bool IsBcryptHash(std::string_view hash);

/// What a loaded web configuration asks of the server.
struct WebConfig {
  std::optional<TlsSettings> tls;
  std::map<std::string, std::string> basic_auth_users;
};

/// Reads and checks the web configuration file at `path`: the YAML, then the
/// certificate, key and client CA files it names (relative paths are taken from
/// the file's own directory), that the key belongs to the certificate, that
/// GnuTLS accepts the TLS settings exactly, and every password hash. Throws
/// WebConfigError with a message that begins with the path.
WebConfig LoadWebConfig(const std::string& path);

/// Computes crypt(3) of `password` with the setting (here, a whole bcrypt
/// hash); nullopt when the setting is refused.
using PasswordHashFunction = std::function<std::optional<std::string>(const std::string& password,
                                                                      const std::string& setting)>;

/// crypt_rn from libxcrypt.
std::optional<std::string> CryptHash(const std::string& password, const std::string& setting);

/// Checks basic-auth credentials against bcrypt hashes. A pair that verified
/// once is remembered per user as a keyed SHA-256 digest of the password (never
/// the password itself), so that later checks of the same pair cost no bcrypt;
/// the memory holds at most one digest per configured user. Wrong passwords are
/// never remembered and pay bcrypt every time; an unknown user pays one bcrypt
/// against a dummy hash of the highest configured cost. Hash computations run
/// one at a time. Thread-safe.
class BasicAuthChecker {
 public:
  /// `users` maps user names to bcrypt hashes (checked by the caller).
  explicit BasicAuthChecker(std::map<std::string, std::string> users,
                            PasswordHashFunction hash = CryptHash);

  /// True when `password` is the password of `user`. Thread-safe.
  bool Check(std::string_view user, std::string_view password);

 private:
  using Digest = std::array<uint8_t, 32>;
  Digest digestOf(std::string_view user, std::string_view password) const;

  const std::map<std::string, std::string, std::less<>> users_;
  const PasswordHashFunction hash_;
  std::string dummy_hash_;
  std::array<uint8_t, 32> digest_key_{};
  std::mutex cache_mu_;
  std::map<std::string, Digest, std::less<>> verified_;  // guarded by cache_mu_
  std::mutex hash_mu_;                                   // one hash computation at a time
};

/// Returns the server's security settings for a loaded configuration: its TLS
/// settings, and a basic-auth check when it names users.
HttpSecurity MakeHttpSecurity(const WebConfig& config, PasswordHashFunction hash = CryptHash);

}  // namespace zr::pm
