/*
 * Finds the addresses of a host by asking one source after another and stopping at the first that
 * answers. `resolve_host` is the plain walk, `resolve` shares one walk among concurrent callers,
 * and `make_dns_resolver` wraps that for the transport client. Of the sources, only a DNS over
 * HTTPS reply is written to the cache here.
 */
#include "engine/api/dns/resolve.h"

#include "engine/api/dns/cache.h"
#include "engine/api/dns/doh.h"
#include "engine/api/dns/system.h"
#include "engine/helper/singleflight/singleflight.h"
#include "engine/log/log.h"

namespace engine::api::dns {
namespace {

// Never deleted, so coroutines still running at process exit cannot meet a destroyed object.
helper::singleflight::SingleFlight<ResolveOutcome>& dns_single_flight() {
  static auto* flight = new helper::singleflight::SingleFlight<ResolveOutcome>(std::chrono::seconds(3));
  return *flight;
}

}  // namespace

boost::asio::awaitable<ResolveOutcome> resolve_host(std::string host) {
  if (auto fresh = dns_cache_get_fresh(host)) co_return std::move(*fresh);
  if (host == "localhost") co_return AddressList{SocketAddress::v4(127, 0, 0, 1)};
  if (auto literal = parse_ip_literal(host)) co_return AddressList{*literal};

  auto doh = co_await doh_lookup(host);
  if (!doh) {
    LOG_ERROR(log_target, "fail to doh {}: {}", host, doh.error());
  } else {
    // Stored before the next line moves the list out, and stored even when empty.
    dns_cache_put(host, doh->ttl, doh->addresses);
    if (!doh->addresses.empty()) co_return std::move(doh->addresses);
    LOG_DEBUG(log_target, "empty DoH for {}", host);
  }

  auto v4 = co_await system_resolve(host, AddressFamily::Inet);
  if (v4) co_return std::move(*v4);
  LOG_ERROR(log_target, "fail to resolve ipv4 {}: {}", host, v4.error().diagnostic());

  auto v6 = co_await system_resolve(host, AddressFamily::Inet6);
  if (v6) co_return std::move(*v6);
  LOG_ERROR(log_target, "fail to resolve ipv6 {}: {}", host, v6.error().diagnostic());

  // Unlike the first lookup, this one accepts expired entries.
  AddressList stale = dns_cache_get(host);
  if (!stale.empty()) co_return stale;
  co_return std::unexpected(std::string("dns error"));
}

boost::asio::awaitable<ResolveOutcome> resolve(std::string host) {
  // The key is a separate copy because the lambda moves `host` away.
  std::string key = host;
  auto outcome = co_await dns_single_flight().work(std::move(key), [&] { return resolve_host(std::move(host)); });
  // This outer error belongs to the shared run; a failure of `resolve_host` itself travels inside
  // the outcome and keeps its own text.
  if (!outcome) co_return std::unexpected(std::string("dedup dns error"));
  co_return std::move(*outcome);
}

helper::tls::Resolver make_dns_resolver() {
  return [](std::string host) -> helper::tls::Task<helper::tls::ResolveResult> {
    auto outcome = co_await resolve(std::move(host));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    std::vector<helper::tls::IpAddressText> texts;
    texts.reserve(outcome->size());
    for (const SocketAddress& a : *outcome) texts.push_back(a.ip_text());
    co_return texts;
  };
}

}  // namespace engine::api::dns
