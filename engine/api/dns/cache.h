// The process-wide cache of resolved addresses per host text. Keys are the host texts exactly as
// they were handed to the resolver (no case folding, no trailing-dot handling). Entries are never
// removed: a stale entry is the last resort of a resolution. Users get copies, never references.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "engine/api/dns/address.h"
#include "engine/runtime/clock.h"

namespace engine::api::dns {

struct HostEntry {
  runtime::Instant expires_at;  // the last put's instant plus its TTL
  AddressList addresses;
};

// The fresh list of `host`, shuffled with the calling thread's generator; nothing when the host
// has no entry or only a stale one. A fresh empty list is returned as such.
std::optional<AddressList> dns_cache_get_fresh(std::string_view host);

// A copy of the host's list, fresh or stale; the empty list when the host has no entry.
AddressList dns_cache_get(std::string_view host);

// Replaces (or creates) the host's entry: fresh for `ttl_seconds` from now.
void dns_cache_put(std::string_view host, std::uint32_t ttl_seconds, AddressList addresses);

// A uniform Fisher-Yates shuffle from the end.
void shuffle_addresses(AddressList& list, std::mt19937_64& generator);

// The calling thread's generator, seeded from the system's random source.
std::mt19937_64& thread_generator();

// Test support: forgets every entry (the process-wide cache otherwise never shrinks).
void dns_cache_clear_for_tests();

}  // namespace engine::api::dns
