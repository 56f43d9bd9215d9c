/*
 * Hands a JSON value to the generic record reader for the two margin containers, returning either
 * the complete container or the reader's error text.
 */
#include "engine/components/portfolio/api/margin.h"

namespace engine::components::portfolio::api {

std::expected<std::vector<MarginRatio>, std::string> read_margin_ratio(const util::json::Value& value) {
  return util::json::read_value<std::vector<MarginRatio>>(value);
}

std::expected<OutstandingMap, std::string> read_outstanding(const util::json::Value& value) {
  return util::json::read_value<OutstandingMap>(value);
}

}  // namespace engine::components::portfolio::api
