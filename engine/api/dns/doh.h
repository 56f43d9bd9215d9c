// DNS over HTTPS: a signed GET of the public resolver's "/resolve", answered in JSON. The query
// carries the resolver account's id and access key id, the time stamp and a key, the SHA-256 of
// those values and the signing secret; the secret itself is never sent or logged.
//
// The resolver's address and the enciphered credentials are build settings
// (`doh_resolver_address`, `resolver_data`); tests point the queries at a loopback server with
// `override_doh_settings`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/api/dns/address.h"

namespace engine::api::dns {

inline constexpr std::string_view log_target = "engine::api::dns";

// The deciphered resolver credentials.
struct ResolverData {
  std::string account_id;      // "uid"
  std::string access_key_id;   // "ak"
  std::string signing_secret;  // part of the key only
};

// Splits "account:access key:secret"; nothing unless there are exactly three parts.
std::optional<ResolverData> parse_resolver_data(std::string_view plaintext);

// The credentials of the build settings, deciphered once per process (a fault when they cannot be
// read, and on every later call).
const ResolverData& load_resolver_data();

// sha256_hex(account_id + signing_secret + ts + host + access_key_id).
std::string doh_query_key(const ResolverData& data, std::uint64_t ts, std::string_view host);
// "/resolve?uid=…&ak=…&key=…&ts=…&name=<host, form-encoded>".
std::string doh_query_target(const ResolverData& data, std::uint64_t ts, std::string_view host);

// One element of "Answer".
struct DohRecord {
  std::uint32_t ttl = 0;
  std::uint8_t type = 0;  // 1: IPv4 address, 28: IPv6 address
  std::string data;
};
// Reads the reply body: an object with a required array "Answer" of {"TTL", "type", "data"}.
std::expected<std::vector<DohRecord>, std::string> read_doh_answer(std::string_view body);

struct DohAnswer {
  std::uint32_t ttl = 60;  // of the first address record; 60 without any
  AddressList addresses;   // usable address records in reply order, port 0
};
DohAnswer reduce_doh_records(const std::vector<DohRecord>& records);

// Queries the resolver for `host` (500 ms for the whole exchange). The error is a display text.
boost::asio::awaitable<std::expected<DohAnswer, std::string>> doh_lookup(std::string host);

// Where the queries go and how they are signed. Defaults come from the build settings.
struct DohSettings {
  std::string origin;                        // "https://<address>[:<port>]"
  std::optional<ResolverData> credentials;   // nothing: the build's `resolver_data`
  std::optional<std::string> extra_ca_file;  // a PEM file trusted on top of the system store
  // The time stamp of a query in whole seconds; nothing: the wall clock (0 before 1970).
  std::optional<std::uint64_t> fixed_ts;
  // The limit of one query on the engine clock; nothing: 500 ms. Tests on a loaded machine give
  // real-time queries more.
  std::optional<std::chrono::milliseconds> time_limit;
  // The transfer's own real-time limit; nothing: the same as `time_limit`. Tests that move the
  // engine clock keep it long, so only the engine clock decides when a query gives up.
  std::optional<std::chrono::milliseconds> transfer_time_limit;
};
// Test support: replaces the settings (and the client built from them) for later queries.
void override_doh_settings(DohSettings settings);
// Test support: back to the build settings.
void reset_doh_settings();

}  // namespace engine::api::dns
