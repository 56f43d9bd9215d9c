/*
 * Makes new records, copies them and works out an option's intrinsic value; the counter's product
 * alone decides which derivative terms a record starts with.
 */
#include "engine/components/stock/stock_record.h"

namespace engine::components::stock {

Stock new_stock_record(const Counter& counter) {
  Stock stock;
  stock.counter = counter;
  const std::string_view product = counter_product(counter);
  if (product == "OP") {
    stock.extra_data = ExtraData(OptionData{});
  } else if (product == "WT") {
    stock.extra_data = ExtraData(WarrantData{});
  }
  return stock;
}

Stock stock_snapshot(const Stock& stock) { return stock; }

OptDecimal option_intrinsic_value(const OptionData& option, const OptDecimal& price) {
  if (!price || !option.strike_price) return std::nullopt;
  const bool call = option.direction.find('C') != std::string::npos;
  const OptDecimal diff = call ? price->checked_sub(*option.strike_price) : option.strike_price->checked_sub(*price);
  if (!diff) return std::nullopt;
  if (diff->is_positive()) return diff;
  // The zero takes the scale of the difference: a put at strike 10 and price 12.30 gives -2.30, so
  // 0.00 is returned.
  return Decimal::from_parts(0, diff->scale(), false);
}

}  // namespace engine::components::stock
