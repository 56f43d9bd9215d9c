// The engine's certificate trust: OpenSSL's default store (SSL_CERT_FILE / SSL_CERT_DIR apply) plus
// an extra CA file when one is set. The WebSocket connections make a store of their own per
// connection; the HTTP transports share one per trust setting.
#pragma once

#include <optional>
#include <string>

struct x509_store_st;

namespace engine::helper::tls {

// A new store the caller owns (X509_STORE_free), or null when OpenSSL cannot make one. An extra
// file that does not load is logged and left out.
x509_store_st* new_trust_store(const std::optional<std::string>& extra_ca_file);

// The same store, shared: a reference the caller owns (X509_STORE_free), or null as above. Every
// caller with the same extra file gets the one store made for it, as long as the files it was made
// from look the same (the default CA file and folder, the extra file: same identity, size and
// times, same environment); once one of them changed, the next caller gets a store made anew.
// Making one reads and parses the CA files (tens of milliseconds), once per trust setting for as
// long as its files stay the same, on whichever thread first asks: a transport on an event loop's
// thread finds it made whenever a transport of the workers with the same trust connected first.
// It is not made ahead on the blocking pool: a job there can still be inside OpenSSL when the
// process exits and OpenSSL's exit handler frees what the job reads. Any thread.
x509_store_st* shared_trust_store(const std::optional<std::string>& extra_ca_file);

}  // namespace engine::helper::tls
