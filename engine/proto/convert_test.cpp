/*
 * Checks how gateway texts and messages turn into the engine's own values: decimal texts, two
 * price records and the JSON of a quote-level status. Most tests fill a generated message by hand,
 * run one converter on it and compare field by field. Expected decimals come from dec(), which
 * uses the util reader, so read_decimal_text is measured against a second reader and not against
 * itself.
 */
#include "engine/proto/convert.h"

#include <gtest/gtest.h>

#include "engine/proto/messages_impl.h"
#include "engine/util/json/write.h"

namespace engine::proto {
namespace {

// Dereferences the reader's result unchecked, so pass only texts known to read as a decimal.
util::Decimal dec(std::string_view text) { return *util::decimal_from_text(text); }

TEST(Convert, DecimalTextsThatDoNotReadAreNoValue) {
  for (std::string_view text : {"", "--", "abc", "1e5", "99999999999999999999999999999999"})
    EXPECT_EQ(read_decimal_text(text), std::nullopt) << text;
  EXPECT_EQ(read_decimal_text("12.50"), dec("12.50"));
  EXPECT_EQ(read_decimal_text("-0.001"), dec("-0.001"));
}

// Short plain texts take a one-pass reader; its decimals must be the full reader's, scale included.
TEST(Convert, ShortPlainTextsReadAsTheFullReaderReadsThem) {
  for (std::string_view text : {"0", "-0", "-0.00", "007.50", "5.", ".5", "-.5", "300.4", "-1234567.8",
                                "123456789012345678", "12345678901234567.8", "1234567890123456789", "0.000000000000000001",
                                "1.2.3", "+1", "-", ".", "-.", "1e5", "12a", " 1", "1 ", "--1"}) {
    SCOPED_TRACE(text);
    auto full = util::optional_decimal_from_text(text);
    auto quick = read_decimal_text(text);
    // The full reader's result has two layers, and either one being empty counts as no value.
    if (!full || !*full) {
      EXPECT_EQ(quick, std::nullopt);
      continue;
    }
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->to_string(), (*full)->to_string());
    // Numeric equality alone could let a difference in scale or sign through, as between 7.5 and
    // 7.50 or 0 and -0.
    EXPECT_EQ(quick->scale(), (*full)->scale());
    EXPECT_EQ(quick->is_negative(), (*full)->is_negative());
    EXPECT_EQ(*quick, **full);
  }
}

TEST(Convert, OvernightPrice) {
  quote::Price price;
  price.set_high("12.5");
  price.set_low("x");
  price.set_prev_close("11");
  price.set_balance("1000.25");
  // 2^64 - 1, the largest unsigned 64-bit value; a detour through a signed type would turn it into
  // -1.
  price.set_amount(18446744073709551615ull);
  price.set_timestamp(-7);
  auto out = convert_overnight_price(price);
  // last_done was not set, and an unset text reads as empty, which is no value.
  EXPECT_EQ(out.last_done, std::nullopt);
  EXPECT_EQ(out.high, dec("12.5"));
  EXPECT_EQ(out.low, std::nullopt);
  EXPECT_EQ(out.prev_close, dec("11"));
  EXPECT_EQ(out.balance, dec("1000.25"));
  EXPECT_EQ(out.amount, 18446744073709551615ull);
  EXPECT_EQ(out.timestamp, -7);
}

TEST(Convert, AhPremium) {
  quote::AHPremium premium;
  premium.set_last_done("3.2");
  premium.set_prev_close("--");
  // Both spellings of a missing id convert to "--"; only a malformed id such as NOSLASH below
  // fails the whole record.
  for (std::string_view empty : {"", "--"}) {
    premium.set_counter_id(std::string(empty));
    auto out = convert_ah_premium(premium);
    ASSERT_TRUE(out) << empty;
    EXPECT_EQ(out->counter_id.text(), "--");
    EXPECT_EQ(out->last_done, dec("3.2"));
    EXPECT_EQ(out->prev_close, std::nullopt);
  }
  premium.set_counter_id("st/sh/600000");
  auto out = convert_ah_premium(premium);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->counter_id.text(), "ST/SH/600000");
  premium.set_counter_id("NOSLASH");
  EXPECT_EQ(convert_ah_premium(premium), std::nullopt);
}

TEST(Convert, QuoteLevelStatusWritesEveryKey) {
  EXPECT_EQ(util::json::to_text(quote_level_status_to_json(quote::QuoteLevelStatus())),
            R"({"is_evicted":false,"evicted_describe":"","evicted_level_detail":[]})");
  quote::QuoteLevelStatus status;
  status.set_is_evicted(true);
  status.set_evicted_describe("taken");
  auto* a = status.add_evicted_level_detail();
  a->set_sub_market("USAA");
  a->set_market("US");
  // sub_market stays unset here, so its key must still appear with an empty text.
  status.add_evicted_level_detail()->set_market("HK");
  EXPECT_EQ(util::json::to_text(quote_level_status_to_json(status)),
            R"({"is_evicted":true,"evicted_describe":"taken","evicted_level_detail":)"
            R"([{"sub_market":"USAA","market":"US"},{"sub_market":"","market":"HK"}]})");
}

}  // namespace
}  // namespace engine::proto
