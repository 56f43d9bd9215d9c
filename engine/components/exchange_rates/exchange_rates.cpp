#include "engine/components/exchange_rates/exchange_rates.h"

#include <mutex>

namespace engine::components::exchange_rates {
namespace {

constexpr std::uint32_t kPlaces = 16;

const Decimal kOne{1};
const Currency kGbp{Currency::Code::GBP};
const Currency kGbx{Currency::Code::GBX};

// A float without a decimal (NaN, infinite, beyond the range) counts as missing.
std::optional<Decimal> rate(double value) { return Decimal::from_double(value); }

// numerator / divisor cut to 16 places. A missing numerator or divisor gives 1; a zero divisor or
// a quotient beyond the range gives no value, and the caller leaves the entry out.
std::optional<Decimal> cross_value(const std::optional<Decimal>& numerator, const std::optional<Decimal>& divisor) {
  if (!numerator || !divisor) return kOne;
  auto quotient = numerator->checked_div(*divisor);
  if (!quotient) return std::nullopt;
  return quotient->trunc(kPlaces);
}

// Pence to pounds: r × 100.
std::optional<Decimal> gbx_to_gbp(const Decimal& rate) { return rate.checked_mul(Decimal{100}); }

// Pounds to pence: r × 0.01 cut toward zero to 16 places (the scale is not raised).
std::optional<Decimal> gbp_to_gbx(const Decimal& rate) {
  auto scaled = rate.checked_mul(Decimal::from_scaled(1, 2));
  if (!scaled) return std::nullopt;
  return scaled->trunc(kPlaces);
}

}  // namespace

RateTable build_rate_table(const std::vector<ExchangeRate>& rates, const Currency& target) {
  RateTable table;

  if (!rates.empty() && rates.front().base_currency == target) {
    // Direct: every record quoted against the asked currency, as it stands.
    for (const ExchangeRate& r : rates) {
      if (r.base_currency != target) continue;
      table.insert_or_assign(r.other_currency, RatePair{rate(r.bid_rate).value_or(kOne), rate(r.offer_rate).value_or(kOne)});
    }
  } else {
    // Cross through the base B of the first record that quotes the asked currency X: the bid of
    // U in X is U's bid in B over X's offer in B, the offer of U in X is U's offer in B over X's
    // bid in B.
    const ExchangeRate* pivot = nullptr;
    for (const ExchangeRate& r : rates) {
      if (r.other_currency == target) {
        pivot = &r;
        break;
      }
    }
    if (pivot == nullptr) return RateTable{{target, RatePair{kOne, kOne}}};

    const Currency base = pivot->base_currency;
    const std::optional<Decimal> pivot_bid = rate(pivot->bid_rate);
    const std::optional<Decimal> pivot_offer = rate(pivot->offer_rate);
    for (const ExchangeRate& u : rates) {
      if (u.base_currency != base) continue;
      const bool is_target = u.other_currency == target;
      const Currency key = is_target ? base : u.other_currency;
      const std::optional<Decimal> bid_numerator = is_target ? std::optional(kOne) : rate(u.bid_rate);
      const std::optional<Decimal> offer_numerator = is_target ? std::optional(kOne) : rate(u.offer_rate);
      const auto bid = cross_value(bid_numerator, pivot_offer);
      const auto offer = cross_value(offer_numerator, pivot_bid);
      // A zero pivot or an out-of-range quotient has no rate: this record adds nothing.
      if (!bid || !offer) continue;
      table.insert_or_assign(key, RatePair{*bid, *offer});
    }
  }

  table.try_emplace(target, RatePair{kOne, kOne});

  // Pence sterling and pounds: whichever one is present gives the other.
  derive_rate_pair(table, kGbx, kGbp, gbx_to_gbp);
  derive_rate_pair(table, kGbp, kGbx, gbp_to_gbx);
  return table;
}

void derive_rate_pair(RateTable& table, const Currency& source, const Currency& target, RateFunction f) {
  auto from = rate_table_entry(table, source);
  auto to = rate_table_entry(table, target);
  if (!from.occupied() || to.occupied()) return;
  auto bid = f(from.get().bid);
  auto offer = f(from.get().offer);
  if (!bid || !offer) return;
  to.insert(RatePair{*bid, *offer});
}

ExchangeRates::ExchangeRates(std::vector<ExchangeRate> rates, std::unordered_map<MarketRegion, Currency> currencies,
                             std::string account_channel)
    : rates_(std::move(rates)), currencies_(std::move(currencies)), account_channel_(std::move(account_channel)) {}

std::shared_ptr<const RateTable> ExchangeRates::lookup(const Currency& target) const {
  {
    std::shared_lock read(mutex_);
    if (auto it = cache_.find(target); it != cache_.end()) return it->second;
  }
  // Built without the lock: the list never changes, so a table built twice is the same table.
  auto table = std::make_shared<const RateTable>(build_rate_table(rates_, target));
  std::unique_lock write(mutex_);
  cache_.insert_or_assign(target, table);
  return table;
}

}  // namespace engine::components::exchange_rates
