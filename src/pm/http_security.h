#pragma once

// Stand-in for the server's security types until the HTTP server declares them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zr::pm {

enum class ClientAuth { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };

struct TlsSettings {
  std::string cert_pem, key_pem, client_ca_pem;
  ClientAuth client_auth = ClientAuth::kNone;
  std::string priorities;
};

struct HttpSecurity {
  std::optional<TlsSettings> tls;
  std::function<bool(std::string_view user, std::string_view password)> authorize;
};

}  // namespace zr::pm
