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
// Making one reads and parses the CA files (tens of milliseconds): a thread that must not block
// for that asks for it ahead with `prepare_trust_store`. Any thread.
x509_store_st* shared_trust_store(const std::optional<std::string>& extra_ca_file);

// Makes the shared store for `extra_ca_file` on the blocking pool now, unless it is there already,
// so that the first connection of a transport on an event loop's thread finds it made. Does
// nothing before the engine runtime is built (its connections make the store on their own
// workers then).
void prepare_trust_store(const std::optional<std::string>& extra_ca_file);

}  // namespace engine::helper::tls
