// The engine's certificate trust for TLS peers outside curl (the WebSocket connections): OpenSSL's
// default store (SSL_CERT_FILE / SSL_CERT_DIR apply) plus an extra CA file when one is set.
#pragma once

#include <optional>
#include <string>

struct x509_store_st;

namespace engine::helper::tls {

// A new store the caller owns (X509_STORE_free), or null when OpenSSL cannot make one. An extra
// file that does not load is logged and left out.
x509_store_st* new_trust_store(const std::optional<std::string>& extra_ca_file);

}  // namespace engine::helper::tls
