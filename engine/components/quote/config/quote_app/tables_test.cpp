#include "engine/components/quote/config/quote_app/tables.h"

#include <gtest/gtest.h>

namespace engine::components::quote::config::quote_app {
namespace {

TEST(QuoteTables, EmptyUntilPublishedThenSwappedWhole) {
  reset_quote_tables_for_testing();
  QuoteTablesPtr before = load_quote_tables();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(*before, QuoteAppConfig{});
  EXPECT_TRUE(before->extra_config.interest_rate.is_zero());

  QuoteAppConfig config;
  config.extra_config.interest_rate = Decimal::from_literal("0.035");
  config.exchange_detail.emplace("SEHK", "Hong Kong");
  QuoteTablesPtr shared = share_quote_config(config);
  std::weak_ptr<const QuoteAppConfig> watch_old = before;
  store_quote_tables(shared);

  // A handle loaded before the store keeps reading the old record; a later load sees the new one,
  // the same record that was stored (no copy).
  EXPECT_EQ(*before, QuoteAppConfig{});
  EXPECT_EQ(load_quote_tables().get(), shared.get());
  EXPECT_EQ(load_quote_tables()->extra_config.interest_rate, Decimal::from_literal("0.035"));

  // The old record goes once its last reader lets go.
  EXPECT_FALSE(watch_old.expired());
  before.reset();
  EXPECT_TRUE(watch_old.expired());

  reset_quote_tables_for_testing();
  EXPECT_EQ(*load_quote_tables(), QuoteAppConfig{});
}

}  // namespace
}  // namespace engine::components::quote::config::quote_app
