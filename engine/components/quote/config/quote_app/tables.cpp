/*
 * Keeps the configuration in force in one atomic shared pointer. The acquire in a load pairs with
 * the release in a store, so a thread that gets a new handle also sees its record fully built.
 */
#include "engine/components/quote/config/quote_app/tables.h"

#include <atomic>

namespace engine::components::quote::config::quote_app {

namespace {

std::atomic<QuoteTablesPtr>& cell() {
  // Made once, never destroyed: readers on worker threads may outlive static destruction.
  static auto* tables = new std::atomic<QuoteTablesPtr>(empty_quote_tables());
  return *tables;
}

}  // namespace

QuoteTablesPtr load_quote_tables() { return cell().load(std::memory_order_acquire); }

void store_quote_tables(QuoteTablesPtr config) { cell().store(std::move(config), std::memory_order_release); }

// `config` is taken by value: a caller that moves its record in avoids a copy.
QuoteTablesPtr share_quote_config(QuoteAppConfig config) {
  return std::make_shared<const QuoteAppConfig>(std::move(config));
}

QuoteTablesPtr empty_quote_tables() { return std::make_shared<const QuoteAppConfig>(); }

void reset_quote_tables_for_testing() { store_quote_tables(empty_quote_tables()); }

}  // namespace engine::components::quote::config::quote_app
