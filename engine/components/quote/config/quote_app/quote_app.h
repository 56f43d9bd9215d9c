// The quote application configuration as a whole: reading it from JSON text (the text decoded from
// the back-end's answer and the cached text alike) and writing the compact text that is cached.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/components/quote/config/quote_app/records.h"

namespace engine::components::quote::config::quote_app {

// One whole JSON text (only white space may follow the value), read strictly (records_json.h).
// The error is the reader's text with " at line L column C".
std::expected<QuoteAppConfig, std::string> read_quote_app_config(std::string_view text);

// Compact JSON, the seven members in declared order; never fails.
std::string write_quote_app_config(const QuoteAppConfig& config);

}  // namespace engine::components::quote::config::quote_app
