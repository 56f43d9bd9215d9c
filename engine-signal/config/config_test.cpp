/*
 * Checks the switch through its two accessors alone.
 */
#include "engine-signal/config/config.h"

#include <gtest/gtest.h>

namespace engine_signal::config {
namespace {

TEST(PortfolioConfigTest, FalseAtStartThenTheLastCallWins) {
  // Holds only while nothing earlier in this process has set the switch.
  EXPECT_FALSE(portfolio_server_achieves_pl());
  set_portfolio_config(true);
  EXPECT_TRUE(portfolio_server_achieves_pl());
  set_portfolio_config(false);
  EXPECT_FALSE(portfolio_server_achieves_pl());
}

}  // namespace
}  // namespace engine_signal::config
