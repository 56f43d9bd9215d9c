// JSON readers and writers of the exchange-rate records. Each reads an object (unknown keys
// skipped, a repeated key takes its last value in a parsed answer, a missing field fails) or an
// array of its fields in declared order; rates accept any JSON number (never a numeric string),
// currencies any JSON string (an unknown code becomes the other currency). The optional members
// of `ApiExchangeRatesUniversalExchangesSpecExchanges` accept null or absence as none.
#pragma once

#include "engine/components/exchange_rates/exchange_rates.h"
#include "engine/components/markets/markets_json.h"
#include "engine/util/json/record.h"

namespace engine::components::exchange_rates {

constexpr auto json_record(const ExchangeRate*) {
  using util::json::field;
  return util::json::record<ExchangeRate>(
      "ExchangeRate", field("average_rate", &ExchangeRate::average_rate),
      field("base_currency", &ExchangeRate::base_currency), field("bid_rate", &ExchangeRate::bid_rate),
      field("offer_rate", &ExchangeRate::offer_rate), field("other_currency", &ExchangeRate::other_currency));
}

constexpr auto json_record(const SpecExchanges*) {
  return util::json::record<SpecExchanges>("SpecExchanges",
                                           util::json::field("exchanges", &SpecExchanges::exchanges));
}

constexpr auto json_record(const ApiExchangeRatesUniversalExchangesSpecExchanges*) {
  using R = ApiExchangeRatesUniversalExchangesSpecExchanges;
  using util::json::field;
  return util::json::record<R>("ApiExchangeRatesUniversalExchangesSpecExchanges", field("am", &R::am),
                               field("pm", &R::pm), field("reference", &R::reference));
}

constexpr auto json_record(const ApiExchangeRatesUniversalExchanges*) {
  using R = ApiExchangeRatesUniversalExchanges;
  return util::json::record<R>("ApiExchangeRatesUniversalExchanges",
                               util::json::field("spec_exchanges", &R::spec_exchanges));
}

constexpr auto json_record(const ApiExchangeRates*) {
  return util::json::record<ApiExchangeRates>(
      "ApiExchangeRates", util::json::field("universal_exchanges", &ApiExchangeRates::universal_exchanges));
}

}  // namespace engine::components::exchange_rates
