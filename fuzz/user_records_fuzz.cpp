// Fuzz target: the records of the user loading and of the rate loading, read from bytes taken as
// JSON: `User`, `AccountList`, `Setting`, `ApiExchangeRates` and the currency list.
//
// Checks beyond "no crash": the settings value never fails (it falls back whole); an account list
// that reads gives an account map no larger than the list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/components/exchange_rates/currency_list.h"
#include "engine/components/exchange_rates/exchange_rates_json.h"
#include "engine/components/user/user.h"
#include "engine/util/json/parse.h"

namespace json = engine::util::json;
namespace user = engine::components::user;
namespace xr = engine::components::exchange_rates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;

  (void)user::read_user(*value);
  if (!user::read_setting_or_default(*value).has_value()) std::abort();
  if (auto list = user::read_account_list(*value)) {
    std::size_t n = list->status.size();
    if (user::account_map(std::move(list->status)).size() > n) std::abort();
  }
  (void)json::read_value<xr::ApiExchangeRates>(*value);
  (void)json::read_value<xr::CurrencyListResponse>(*value);
  (void)json::read_value<xr::CurrencyItem>(*value);
  return 0;
}
