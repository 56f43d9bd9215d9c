// Fuzz target: a portfolio view rendered from records and rates made of the input bytes: stock,
// option and crypto holdings, cash balances, a risk record, live quotes in a private store and a
// rate table, with amounts anywhere in the decimal range (up to 7.9e28, any scale and sign) and
// rates that may be zero, negative or not finite.
//
// Checks beyond "no crash": the render always finishes, and the view's JSON text parses back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine-signal/portfolio/render.h"
#include "engine-signal/portfolio/view.h"
#include "engine/util/json/parse.h"

namespace {

namespace portfolio = engine_signal::portfolio;
namespace api = engine::components::portfolio::api;
namespace stock = engine::components::stock;
using engine::components::exchange_rates::ExchangeRate;
using engine::components::exchange_rates::ExchangeRates;
using engine::components::markets::Currency;
using engine::util::Decimal;

// Takes values from the front of the input; zeros once it is used up.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Does not move pos_ past size_, so any number of reads is allowed. A short input leaves the
  // remaining counts and flags at zero, which ends the loops below early.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // The first byte read ends up highest: 01 02 followed by the end of the input gives
  // 0x0102000000000000.
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  bool flag() { return byte() & 1; }
  // The result lies in 0 to n - 1, so byte 9 with n = 7 gives 2. With n = 0 it returns 0 and
  // consumes nothing.
  std::size_t below(std::size_t n) { return n ? byte() % n : 0; }

  // A decimal: small values most of the time, the range's edges sometimes.
  Decimal decimal() {
    // Remainders 2 and 3 share the default case, so half of the selector bytes give a wide
    // mantissa. A used-up input takes case 0 and yields zero.
    switch (byte() % 4) {
      // The cast through int8_t gives whole numbers from -128 to 127; byte 255 becomes -1.
      case 0: return Decimal(static_cast<std::int64_t>(static_cast<std::int8_t>(byte())));
      case 1: return Decimal::from_scaled(static_cast<std::int32_t>(u64()), byte() % 6);
      default: {
        // One draw cut to 32 bits fills bits 64 to 95 and another fills the lower 64, making a
        // 96-bit number before the mask.
        const engine::util::uint128 mantissa = (engine::util::uint128{u64() & 0xffffffffu} << 64 | u64()) &
                                               Decimal::max_mantissa;
        return Decimal::from_parts(mantissa, byte() % 29, flag()).value_or(Decimal());
      }
    }
  }
  double rate() {
    switch (byte() % 8) {
      case 0: return 0;
      case 1: return -1.5;
      case 2: return std::numeric_limits<double>::infinity();
      case 3: return std::numeric_limits<double>::quiet_NaN();
      case 4: {
        double d;
        std::uint64_t bits = u64();
        // Copies the bit pattern without breaking aliasing rules, so subnormals, infinities and
        // NaNs can all come out.
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      // Remainders 5 to 7 give ordinary rates from 0.01 to 2.56; byte 99 gives 1.
      default: return 0.01 * (1 + byte());
    }
  }
  Currency currency() {
    static const Currency::Code codes[] = {Currency::Code::HKD, Currency::Code::USD, Currency::Code::CNH,
                                           Currency::Code::CNY, Currency::Code::SGD, Currency::Code::other};
    return Currency(codes[below(std::size(codes))]);
  }
  // Dereferences the parse result unchecked, so each entry of the id lists must parse, and a list
  // must not be empty.
  stock::Counter counter(const char* const* ids, std::size_t n) { return *stock::parse_counter(ids[below(n)]); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A short list makes repeats likely: several holdings, and the live quotes, can fall on the same
// counter.
const char* const stock_ids[] = {"ST/HK/700", "ST/US/AAPL", "ST/SH/600000", "ST/SG/D05", "WT/HK/12345",
                                 "ETF/US/SPY", "ST/HK/1"};
const char* const option_ids[] = {"OP/US/AAPL261218C10000", "OP/US/AAPL260101P500"};
const char* const crypto_ids[] = {"VA/VAHK/BTCUSD", "VA/VAHK/ETHUSD"};

}  // namespace

// The order of the reads below is the input's layout. Adding or moving one shifts the meaning of
// all later bytes, so saved inputs would then build different portfolios.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  engine_signal::app::Props props{"zq", "A1", in.flag()};
  api::AccountOverview overview;
  overview.account.channel_currency = in.currency();
  overview.account.initial_margin = in.decimal();
  overview.account.credit_limit = in.decimal();
  // The count is drawn once, in the loop's initializer, giving 0 to 4 rows. A braced list
  // evaluates its elements left to right, which keeps the order of the reads fixed.
  for (std::size_t i = 0, n = in.below(5); i < n; ++i)
    overview.account.cash_balance.push_back({in.currency(), in.decimal(), in.decimal(), in.decimal(), in.decimal()});
  for (std::size_t i = 0, n = in.below(8); i < n; ++i) {
    api::StockHold h;
    h.counter_id = in.counter(stock_ids, std::size(stock_ids));
    h.currency = in.currency();
    h.quantity = in.decimal();
    h.last_done = in.decimal();
    h.prev_close = in.decimal();
    // A clear flag costs one byte and leaves the field as the record's default, so holdings with
    // and without a cost both occur.
    if (in.flag()) h.diluted_avg_cost = in.decimal();
    if (in.flag()) h.average_cost = in.decimal();
    h.trade_status = stock::trade_status_from_code(in.flag() ? 105 : in.byte());
    if (in.flag()) h.underlying_counter_id = "ST/HK/700";
    overview.stockhold.holdings.push_back(std::move(h));
  }
  for (std::size_t i = 0, n = in.below(3); i < n; ++i) {
    api::UsOption o;
    o.counter_id = in.counter(option_ids, std::size(option_ids));
    o.currency = in.currency();
    o.quantity = in.decimal();
    // Drawn like any other amount, so it may be zero, negative or fractional.
    o.contract_multiplier = in.decimal();
    o.last_done = in.decimal();
    o.prev_close = in.decimal();
    if (in.flag()) o.diluted_avg_cost = in.decimal();
    if (in.flag()) o.underlying_counter_id = *stock::parse_counter("ST/US/AAPL");
    overview.us_option.holdings.push_back(std::move(o));
  }
  for (std::size_t i = 0, n = in.below(3); i < n; ++i) {
    api::CryptoHold c;
    c.counter_id = in.counter(crypto_ids, std::size(crypto_ids));
    c.currency = in.currency();
    c.quantity = in.decimal();
    c.last_done = in.decimal();
    c.prev_close = in.decimal();
    if (in.flag()) c.diluted_avg_cost = in.decimal();
    overview.crypto_hold.holdings.push_back(std::move(c));
  }

  std::optional<api::AccountRiskInfo> risk;
  if (in.flag()) {
    risk.emplace();
    risk->total_asset = in.decimal();
    risk->im_margin = in.decimal();
    risk->mm_margin = in.decimal();
    if (in.flag()) risk->fm_margin = in.decimal();
    risk->warning_val = in.decimal();
    risk->main_currency = in.currency();
  }

  // Live quotes of some of the counters.
  stock::StockStore store;
  for (std::size_t i = 0, n = in.below(6); i < n; ++i) {
    // Draws from the stock and option lists only, so crypto holdings get no live quote here. The
    // same counter may be updated more than once.
    const auto c = in.flag() ? in.counter(stock_ids, std::size(stock_ids)) : in.counter(option_ids, std::size(option_ids));
    const auto status = in.flag() ? 105 : static_cast<std::int32_t>(in.byte());
    // Read before the call, so the bytes consumed do not depend on how update_stock runs the
    // callback.
    const auto last = in.decimal(), prev = in.decimal();
    store.update_stock(c, [&](stock::Stock& s) {
      s.trade_status = status;
      s.trading.data.last_done = last;
      s.trading.data.prev_close = prev;
      return stock::StockChanges{{stock::change_group::trading, "last_done"}};
    });
  }

  std::vector<ExchangeRate> rates;
  for (std::size_t i = 0, n = in.below(4); i < n; ++i)
    rates.push_back({in.rate(), in.currency(), in.rate(), in.rate(), in.currency()});

  portfolio::RenderInputs inputs;
  // The inputs hold plain pointers to locals of this function, which must stay alive until the
  // render below is done.
  inputs.props = &props;
  inputs.setting.currency = in.currency();
  inputs.overview = &overview;
  // A null pointer stands for an account without a risk record.
  inputs.risk = risk ? &*risk : nullptr;
  inputs.rates = std::make_shared<const ExchangeRates>(std::move(rates));
  inputs.store = &store;

  std::string text;
  portfolio::write_portfolio_view_json(portfolio::render_portfolio(inputs), text);
  // Checks that the text is well-formed JSON, not that its figures are right; with such amounts
  // and rates there is no expected result to compare with.
  if (!engine::util::json::parse(text)) std::abort();
  return 0;
}
