/*
 * Binds the generic JSON reader to the fund and bond types; the rules themselves are in the field
 * tables of the header, so a changed field needs no change here.
 */
#include "engine/components/portfolio/api/fund_bond.h"

namespace engine::components::portfolio::api {

std::expected<UTGenerals, std::string> read_ut_generals(const util::json::Value& value) {
  return util::json::read_value<UTGenerals>(value);
}
std::expected<UTGeneral, std::string> read_ut_general(const util::json::Value& value) {
  return util::json::read_value<UTGeneral>(value);
}
std::expected<std::vector<UTHold>, std::string> read_ut_hold_list(const util::json::Value& value) {
  return util::json::read_value<std::vector<UTHold>>(value);
}

}  // namespace engine::components::portfolio::api
