// `AssetsDistribution`: how an account's assets are spread, with the slices of its currency and
// pie charts. The chart lists are strict.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/components/portfolio/api/holdings.h"

namespace engine::components::portfolio::api {

struct ChartItem {
  Decimal amount;
  std::string color;
  std::string name;
  std::string pre;

  friend bool operator==(const ChartItem&, const ChartItem&) = default;
};

constexpr auto json_record(const ChartItem*) {
  using namespace util::json;
  using R = ChartItem;
  return record<R>("ChartItem", field("amount", &R::amount), field("color", &R::color), field("name", &R::name),
                   field("pre", &R::pre));
}

struct AssetsDistribution {
  Currency currency;  // "--" when absent; the query replaces it with the currency asked for
  std::vector<ChartItem> currency_chart;
  std::int64_t last_update_at = 0;
  std::vector<ChartItem> pie_chart;

  friend bool operator==(const AssetsDistribution&, const AssetsDistribution&) = default;
};

constexpr auto json_record(const AssetsDistribution*) {
  using namespace util::json;
  using R = AssetsDistribution;
  return record<R>("AssetsDistribution", field("currency", &R::currency).optional(),
                   field("currency_chart", &R::currency_chart),
                   field("last_update_at", &R::last_update_at).read_with(helper::decode::read_i64_lenient),
                   field("pie_chart", &R::pie_chart));
}

std::expected<AssetsDistribution, std::string> read_assets_distribution(const util::json::Value& value);

}  // namespace engine::components::portfolio::api
