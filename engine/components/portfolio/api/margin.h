// The margin factors of the securities of a margin account (`MarginRatio`) and the account's
// outstanding amounts per currency (`Outstanding`), with the two answers that carry them. Both
// answers are strict: one unreadable record makes the whole answer unreadable.
#pragma once

#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/components/portfolio/api/holdings.h"

namespace engine::components::portfolio::api {

struct MarginRatio {
  Counter counter_id;
  Decimal im_factor;
  Decimal mm_factor;
  Decimal fm_factor;

  friend bool operator==(const MarginRatio&, const MarginRatio&) = default;
};

constexpr auto json_record(const MarginRatio*) {
  using namespace util::json;
  using R = MarginRatio;
  return record<R>("MarginRatio", field("counter_id", &R::counter_id), field("im_factor", &R::im_factor),
                   field("mm_factor", &R::mm_factor), field("fm_factor", &R::fm_factor));
}

struct Outstanding {
  std::string trade_0;  // the back-end's texts, not numbers
  std::string trade_1;
  std::string trade_2;
  std::string trade_n;
  Decimal debit_interest;  // zero when absent

  friend bool operator==(const Outstanding&, const Outstanding&) = default;
};

constexpr auto json_record(const Outstanding*) {
  using namespace util::json;
  using R = Outstanding;
  return record<R>("Outstanding", field("trade_0", &R::trade_0), field("trade_1", &R::trade_1),
                   field("trade_2", &R::trade_2), field("trade_n", &R::trade_n),
                   field("debit_interest", &R::debit_interest).optional());
}

// Keyed by the currency code as the back-end sends it.
using OutstandingMap = std::unordered_map<std::string, Outstanding>;

struct MarginRatioAnswer {
  std::vector<MarginRatio> margin_ratios;
};
constexpr auto json_record(const MarginRatioAnswer*) {
  using namespace util::json;
  return record<MarginRatioAnswer>("MarginRatioAnswer", field("margin_ratios", &MarginRatioAnswer::margin_ratios));
}

struct OutstandingAnswer {
  OutstandingMap out_standing_map;
};
constexpr auto json_record(const OutstandingAnswer*) {
  using namespace util::json;
  return record<OutstandingAnswer>("OutstandingAnswer",
                                   field("out_standing_map", &OutstandingAnswer::out_standing_map));
}

// The value of "margin_ratios": an array, strict.
std::expected<std::vector<MarginRatio>, std::string> read_margin_ratio(const util::json::Value& value);
// The value of "out_standing_map": an object, strict; a repeated key keeps its last value.
std::expected<OutstandingMap, std::string> read_outstanding(const util::json::Value& value);

}  // namespace engine::components::portfolio::api
