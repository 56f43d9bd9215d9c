/*
 * Binds the generic JSON reader to the three holding types; each call picks its field table in the
 * header by type, and a failure returns the reader's text.
 */
#include "engine/components/portfolio/api/holdings.h"

namespace engine::components::portfolio::api {

std::expected<StockHold, std::string> read_stock_hold(const util::json::Value& value) {
  return util::json::read_value<StockHold>(value);
}
std::expected<CryptoHold, std::string> read_crypto_hold(const util::json::Value& value) {
  return util::json::read_value<CryptoHold>(value);
}
std::expected<UsOption, std::string> read_us_option(const util::json::Value& value) {
  return util::json::read_value<UsOption>(value);
}

}  // namespace engine::components::portfolio::api
