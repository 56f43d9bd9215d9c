// The quote tables: the one process-wide cell that holds the quote configuration in force, as a
// shared handle to a record that is never changed once shared. A load is a counted reference (no
// copy, no lock held while reading the record); a store swaps the handle in one atomic step, so a
// reader sees the old record or the new one whole. A record replaced by a store lives on until
// the last handle loaded before the store is dropped.
//
// The cell holds the empty configuration (empty maps, interest rate zero) until the quote
// configuration task publishes.
#pragma once

#include <memory>

#include "engine/components/quote/config/quote_app/records.h"

namespace engine::components::quote::config::quote_app {

using QuoteTablesPtr = std::shared_ptr<const QuoteAppConfig>;

// The configuration in force (the cell is made on first use).
QuoteTablesPtr load_quote_tables();
// Puts `config` in force.
void store_quote_tables(QuoteTablesPtr config);
// A new shared handle to `config`.
QuoteTablesPtr share_quote_config(QuoteAppConfig config);
// A handle to a new empty configuration.
QuoteTablesPtr empty_quote_tables();

// Test support: puts a new empty configuration back in force.
void reset_quote_tables_for_testing();

}  // namespace engine::components::quote::config::quote_app
