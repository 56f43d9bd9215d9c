// The engine's host resolution: fresh cache, "localhost", IP literal, DNS over HTTPS, the system
// resolver (IPv4, then IPv6), stale cache, in that order. The transport client's resolver runs it
// once at a time per host (3 s bound, shared outcome); the WebSocket path runs it directly.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/api/dns/address.h"
#include "engine/helper/tls/transport.h"

namespace engine::api::dns {

using ResolveOutcome = std::expected<AddressList, std::string>;

// The seven steps for one host; the error text is "dns error".
boost::asio::awaitable<ResolveOutcome> resolve_host(std::string host);

// `resolve_host` through the process-wide coalescing: concurrent callers of one host share one
// run; a run that outlasts 3 s, or that vanished, ends in "dedup dns error" for all of them.
boost::asio::awaitable<ResolveOutcome> resolve(std::string host);

// The transport client's resolver: `resolve`, the addresses as numeric texts.
helper::tls::Resolver make_dns_resolver();

}  // namespace engine::api::dns
