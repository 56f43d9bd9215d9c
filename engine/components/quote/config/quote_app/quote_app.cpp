/*
 * Binds the record layer's generic text reader and writer to QuoteAppConfig, so callers need not
 * include records_json.h, where the field rules are declared.
 */
#include "engine/components/quote/config/quote_app/quote_app.h"

#include "engine/components/quote/config/quote_app/records_json.h"

namespace engine::components::quote::config::quote_app {

std::expected<QuoteAppConfig, std::string> read_quote_app_config(std::string_view text) {
  return util::json::read_text<QuoteAppConfig>(text);
}

std::string write_quote_app_config(const QuoteAppConfig& config) { return util::json::to_json(config); }

}  // namespace engine::components::quote::config::quote_app
