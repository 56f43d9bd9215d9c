/*
 * Checks the settings, error classification, percentage texts and sign tests, mostly with tables
 * of input and expected result. The settings test also changes the process-wide configuration, so
 * it has to put the switch back before it ends. The other tests work on values they build
 * themselves.
 */
#include "engine-signal/portfolio/portfolio.h"

#include <gtest/gtest.h>

#include "engine-signal/config/config.h"

namespace engine_signal::portfolio {
namespace {

namespace user = engine::components::user;
namespace markets = engine::components::markets;
namespace http = engine::api::http;

Decimal dec(std::string_view text) { return Decimal::from_literal(text); }

// Each case edits a fresh copy of one base state, so no edit reaches the next case. The two
// preferences differ, SGD and HKD, so the resulting currency shows which of them was read.
TEST(PortfolioSettingTest, DerivedFromTheUserState) {
  user::UserState base = user::empty_user_state();
  base.setting.currency_preference = markets::parse_currency("SGD");
  base.setting.zq_currency_preference = markets::parse_currency("HKD");
  user::Account va;
  va.account_channel = "zq";
  va.aaid = "a1";
  va.is_va = true;
  // The only account in the map; a lookup by any other channel or aaid has to give is_va false.
  base.accounts.emplace(user::AccountKey{"zq", "a1"}, va);

  struct Case {
    const char* name;
    std::function<void(user::UserState&)> edit;
    std::string aaid;
    std::string channel;
    std::string currency;
    Config config;
    bool is_va;
  };
  // The four flags follow the order of Config: server_achieves_pl, use_average_cost,
  // use_prepost_price, use_overnight_price. The defaults expect average cost, so the second is
  // true until a case selects dilute.
  std::vector<Case> cases = {
      {"defaults", [](user::UserState&) {}, "a1", "zq", "HKD", {false, true, false, false}, true},
      {"vexo_sg takes the other preference", [](user::UserState& s) { s.account_context.account_channel = "vexo_sg"; },
       "a1", "zq", "SGD", {false, true, false, false}, true},
      {"the channel compares exactly", [](user::UserState& s) { s.account_context.account_channel = "VEXO_SG"; }, "a1",
       "zq", "HKD", {false, true, false, false}, true},
      {"a chosen base currency wins",
       [](user::UserState& s) {
         s.account_context.base_currency = markets::parse_currency("USD");
         s.account_context.asset_us_overnightprice = true;
       },
       "a1", "zq", "USD", {false, true, false, true}, true},
      {"dilute and pre/post",
       [](user::UserState& s) {
         s.setting.cost_type = engine::helper::decode::CostType::dilute;
         s.setting.asset_us_prepostprice = true;
       },
       "a1", "zq", "HKD", {false, false, true, false}, true},
      {"an account not in the map", [](user::UserState&) {}, "a1", "lb", "HKD", {false, true, false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying here keeps base unedited for the checks after the loop too.
    user::UserState s = base;
    c.edit(s);
    auto setting = portfolio_settings_from_user(s, c.aaid, c.channel);
    EXPECT_EQ(markets::currency_name(setting.currency), c.currency);
    EXPECT_EQ(setting.config, c.config);
    EXPECT_EQ(setting.is_va, c.is_va);
  }
  // The switch is process-wide and not part of the user state, so it is tested apart from the
  // table. It goes back to false below, which the debug text relies on and which keeps it from
  // leaking into later tests.
  config::set_portfolio_config(true);
  EXPECT_TRUE(portfolio_settings_from_user(base, "a1", "zq").config.server_achieves_pl);
  config::set_portfolio_config(false);
  EXPECT_EQ(portfolio_setting_debug(portfolio_settings_from_user(base, "a1", "zq")),
            "Setting { currency: HKD, config: Config { server_achieves_pl: false, use_average_cost: true, "
            "use_prepost_price: false, use_overnight_price: false }, is_va: true }");
}

TEST(ClassifyErrorEventTest, ByBackEndCode) {
  // The status stays 200 for each code, which shows that the back-end code alone decides the
  // event.
  auto http_error = [](std::int32_t code) {
    http::HttpError e;
    e.status = 200;
    e.code = code;
    e.message = "limit reached";
    return http::ApiError::http(e);
  };
  // 401006 and 401007 lie between token codes and must give nothing, so the codes cannot be
  // treated as one range. Only the trade token event carries the channel, and only the limited
  // event carries the message.
  struct Case {
    std::int32_t code;
    std::optional<ErrorEventKind> kind;
  } cases[] = {
      {401003, ErrorEventKind{app::ErrorKind::token_required, ""}},
      {401004, ErrorEventKind{app::ErrorKind::token_required, ""}},
      {401005, ErrorEventKind{app::ErrorKind::token_required, ""}},
      {401008, ErrorEventKind{app::ErrorKind::token_required, ""}},
      {401006, std::nullopt},
      {401007, std::nullopt},
      {402000, ErrorEventKind{app::ErrorKind::trade_token_required, "lb"}},
      {402001, ErrorEventKind{app::ErrorKind::trade_token_required, "lb"}},
      {402013, ErrorEventKind{app::ErrorKind::trade_account_limited, "limit reached"}},
      {500, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_event("lb", http_error(c.code)), c.kind) << c.code;
  // The text looks like a token code, but the error is not an HTTP one, so it must give no event.
  EXPECT_EQ(classify_error_event("lb", http::ApiError::other(http::ErrorCode::General, "401003")), std::nullopt);
}

TEST(PercentTextTest, CutsNeverRound) {
  // 0.12349 scales to 12.349 and must show 12.34%, where rounding would give 12.35%. The tiny
  // ratios test the ±0.01% floor, and "-0" must lose its sign.
  struct Case {
    std::string_view ratio;
    std::string text;
  } ratios[] = {
      {"0.00001", "0.01%"}, {"-0.00001", "-0.01%"}, {"0", "0.00%"},    {"1", "100.00%"},
      {"0.1234", "12.34%"}, {"-0.05", "-5.00%"},    {"0.12349", "12.34%"}, {"-0", "0.00%"},
  };
  for (const auto& c : ratios) EXPECT_EQ(ratio_percent_text(dec(c.ratio)), c.text) << c.ratio;
  EXPECT_EQ(percent_text(dec("1"), dec("0")), "--");
  EXPECT_EQ(percent_text(dec("1"), dec("-3")), "--");
  // 1 / 3 scales to 33.33… and is cut to two places.
  EXPECT_EQ(percent_text(dec("1"), dec("3")), "33.33%");
  EXPECT_EQ(truncate_2(dec("1.5")).to_string(), "1.50");
  EXPECT_EQ(truncate_2(dec("2.349")).to_string(), "2.34");
  EXPECT_EQ(truncate_2(dec("-2.349")).to_string(), "-2.34");
  EXPECT_EQ(truncate_2(dec("-0.001")).to_string(), "0.00");
  // Zero places means no cut at all, not a cut to a whole number.
  EXPECT_EQ(truncate_places(dec("2.349"), 0).to_string(), "2.349");
  // This is 2^96 - 1, the top of the decimal range, so multiplying it by 100 must fail and give
  // "--".
  EXPECT_EQ(ratio_percent_text(dec("79228162514264337593543950335")), "--");
}

TEST(HelpersTest, ComparisonsAndClosingStates) {
  using engine::components::stock::TradeStatus;
  // Negative zero must act as plain zero in all four tests: zero, non-negative, not positive.
  EXPECT_TRUE(decimal_is_zero(dec("-0")));
  EXPECT_TRUE(decimal_is_non_negative(dec("-0")));
  EXPECT_TRUE(decimal_is_not_positive(dec("-0")));
  EXPECT_FALSE(decimal_is_positive(dec("-0")));
  EXPECT_TRUE(decimal_is_positive(dec("0.01")));
  EXPECT_FALSE(decimal_is_non_negative(dec("-0.01")));
  for (auto s : {TradeStatus::closing, TradeStatus::half_closing, TradeStatus::us_closing, TradeStatus::us_prev_market_clean})
    EXPECT_TRUE(is_closing_trade_status(s));
  EXPECT_FALSE(is_closing_trade_status(TradeStatus::trading));
}

}  // namespace
}  // namespace engine_signal::portfolio
