/*
 * Keeps resolved addresses per host in one map behind a reader-writer lock. Lookups copy the list
 * under the shared lock; a put takes the exclusive lock and replaces list and expiry together, so
 * readers never see a mix of two answers.
 */
#include "engine/api/dns/cache.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace engine::api::dns {
namespace {

struct Cache {
  std::shared_mutex lock;
  std::unordered_map<std::string, HostEntry> entries;
};

Cache& cache() {
  static Cache* c = new Cache();  // lives until the process ends
  return *c;
}

}  // namespace

std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

void shuffle_addresses(AddressList& list, std::mt19937_64& generator) {
  // Besides saving work, this protects the loop start: `size() - 1` would wrap around for an empty
  // list.
  if (list.size() < 2) return;
  for (std::size_t i = list.size() - 1; i >= 1; --i) {
    std::uniform_int_distribution<std::size_t> pick(0, i);
    std::size_t j = pick(generator);
    if (i != j) std::swap(list[i], list[j]);
  }
}

std::optional<AddressList> dns_cache_get_fresh(std::string_view host) {
  Cache& c = cache();
  std::shared_lock read(c.lock);
  auto it = c.entries.find(std::string(host));
  // The comparison is strict, so an entry is stale from its exact expiry instant; it stays in the
  // map for `dns_cache_get`.
  if (it == c.entries.end() || !(runtime::EngineClock::now() < it->second.expires_at)) return std::nullopt;
  AddressList copy = it->second.addresses;
  // Shuffles the copy, because other readers may hold the shared lock on the stored list.
  shuffle_addresses(copy, thread_generator());
  return copy;
}

AddressList dns_cache_get(std::string_view host) {
  Cache& c = cache();
  std::shared_lock read(c.lock);
  auto it = c.entries.find(std::string(host));
  return it == c.entries.end() ? AddressList{} : it->second.addresses;
}

void dns_cache_put(std::string_view host, std::uint32_t ttl_seconds, AddressList addresses) {
  runtime::Instant expires_at = runtime::EngineClock::now() + std::chrono::seconds(ttl_seconds);
  Cache& c = cache();
  std::unique_lock write(c.lock);
  auto [it, inserted] = c.entries.try_emplace(std::string(host));
  it->second.expires_at = expires_at;
  it->second.addresses = std::move(addresses);
}

void dns_cache_clear_for_tests() {
  Cache& c = cache();
  std::unique_lock write(c.lock);
  c.entries.clear();
}

}  // namespace engine::api::dns
