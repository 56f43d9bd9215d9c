// The pinned-certificate fetch: the back-end tells which certificate a pinned host's server
// should present, enciphered with the application's API secret. Its lines keep the pinning log
// target: they are the pinning check's story.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/helper/pinning/pinning.h"

namespace engine::api::transport_hooks {

// GET "/v1/domain/cert/public?format=der" on the pinned host (the shared client's scheme, port and
// path), the answer deciphered with the API secret's first 32 bytes: the certificate's bytes;
// empty bytes (the host is exempt); nothing (the fetch failed, nothing is learned).
boost::asio::awaitable<std::optional<helper::pinning::CertBytes>> fetch_server_cert(std::string host);

}  // namespace engine::api::transport_hooks
