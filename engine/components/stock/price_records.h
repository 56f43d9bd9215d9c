// Small quote records that the gateway conversions make and the stock record keeps.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/components/stock/counter.h"
#include "engine/util/decimal.h"

namespace engine::components::stock {

// The paired A-share or H-share of a dual-listed security (the AH-premium member of the stock data).
struct NewAhPremium {
  Counter counter_id;
  std::optional<util::Decimal> last_done;
  std::optional<util::Decimal> prev_close;
  friend bool operator==(const NewAhPremium&, const NewAhPremium&) = default;
};

// The prices of one session (the overnight one) in decimal form.
struct OvernightPrice {
  std::optional<util::Decimal> last_done;
  std::optional<util::Decimal> high;
  std::optional<util::Decimal> low;
  std::optional<util::Decimal> prev_close;
  std::uint64_t amount = 0;
  std::optional<util::Decimal> balance;
  std::int64_t timestamp = 0;
  friend bool operator==(const OvernightPrice&, const OvernightPrice&) = default;
};

}  // namespace engine::components::stock
