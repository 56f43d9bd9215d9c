/*
 * Reads the distribution strictly, so one bad chart item fails the whole record with its message.
 */
#include "engine/components/portfolio/api/asset_distribution.h"

namespace engine::components::portfolio::api {

std::expected<AssetsDistribution, std::string> read_assets_distribution(const util::json::Value& value) {
  return util::json::read_value<AssetsDistribution>(value);
}

}  // namespace engine::components::portfolio::api
