/*
 * Checks the field rules of the three kinds of holding. run_cases changes one key of a valid
 * fixture, reads the record and compares either the error or the field's text, which it gets from
 * a map of getters that each test supplies. Further checks cover arrays read by position, amounts
 * too large for the decimal, and the log line written when an option's underlying counter does not
 * read.
 */
#include "engine/components/portfolio/api/holdings.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;

// Prints an empty optional as "none", so that a case can tell a missing amount from one of 0.
std::string text(const std::optional<Decimal>& d) { return d ? d->to_string() : "none"; }
std::string text(const Decimal& d) { return d.to_string(); }

// One change to a fixture and its outcome. The value is JSON text, so "5" in C++ is the number 5
// and R"("5")" is the string.
struct Case {
  const char* key;
  std::optional<std::string_view> value;  // none: the key is removed
  std::string expected;                   // the field's text ("key=text"), or the error
};

// Reads the fixture once for each case with that case's key changed, then compares one line of
// text for success and failure alike. A case that expects success needs a getter for its key in
// fields; a case that expects an error does not.
template <class R>
void run_cases(std::string_view fixture, const std::vector<Case>& cases,
               const std::map<std::string, std::function<std::string(const R&)>>& fields) {
  for (const auto& c : cases) {
    // The fixture is parsed anew for each case, so no change carries over to the next.
    auto r = util::json::read_value<R>(with_key(parsed(fixture), c.key, c.value));
    std::string got;
    if (!r) {
      got = r.error();
    } else {
      auto it = fields.find(c.key);
      // A missing getter ends this function and skips the remaining cases, but the test that
      // called it goes on.
      ASSERT_NE(it, fields.end()) << c.key;
      got = std::string(c.key) + "=" + it->second(*r);
    }
    EXPECT_EQ(got, c.expected) << c.key << " = " << (c.value ? *c.value : "(absent)");
  }
}

TEST(StockHold, FieldRules) {
  // Only keys with a case that reads are listed; a new successful case needs its getter here.
  const std::map<std::string, std::function<std::string(const StockHold&)>> fields{
      {"average_cost", [](const StockHold& h) { return text(h.average_cost); }},
      {"last_done", [](const StockHold& h) { return text(h.last_done); }},
      {"quantity", [](const StockHold& h) { return text(h.quantity); }},
      {"night_last_done", [](const StockHold& h) { return text(h.night_last_done); }},
      {"trade_status", [](const StockHold& h) { return std::to_string(stock::trade_status_code(h.trade_status)); }},
      {"counter_id", [](const StockHold& h) { return std::string(h.counter_id.text()); }},
      {"currency", [](const StockHold& h) { return std::string(markets::currency_name(h.currency)); }},
      {"position_sign", [](const StockHold& h) { return h.position_sign; }},
      {"strike_price", [](const StockHold& h) { return h.strike_price; }},
  };
  // Two trade_status cases need a word: 9999 is no known code and gives -1 without failing, while
  // 4294967397 is 2^32 + 101 and reads as 101, so only the low 32 bits count.
  run_cases<StockHold>(
      stock_hold_json,
      {
          // optional decimal: key required, fraction or text, no integers, no scientific text
          {"average_cost", "5.0", "average_cost=5"},
          {"average_cost", R"("5")", "average_cost=5"},
          {"average_cost", R"("")", "average_cost=none"},
          {"average_cost", R"("--")", "average_cost=none"},
          {"average_cost", "5", "invalid type: integer `5`, expected an float or a string"},
          {"average_cost", "null", "invalid type: null, expected an float or a string"},
          {"average_cost", R"("1e3")", "cannot convert string 1e3 to decimal with error invalid character"},
          {"average_cost", std::nullopt, "missing field `average_cost`"},
          // decimal rule
          {"last_done", R"("--")", "last_done=0"},
          {"last_done", R"("")", "last_done=0"},
          {"last_done", R"("1.2e3")", "last_done=1200"},
          {"last_done", "true", "invalid type: boolean `true`, expected a number or a string"},
          // standard decimal: the empty text fails in StockHold
          {"quantity", "100", "quantity=100"},
          {"quantity", R"("")",
           R"(invalid value: string "", expected a Decimal type representing a fixed-point number)"},
          // defaults for absent keys only
          {"night_last_done", std::nullopt, "night_last_done=0"},
          {"night_last_done", "null", "invalid type: null, expected a number or a string"},
          {"position_sign", std::nullopt, "position_sign="},
          {"position_sign", "null", "invalid type: null, expected a string"},
          // texts stay texts
          {"strike_price", "150", "invalid type: integer `150`, expected a string"},
          {"trade_status", R"("101")", "trade_status=101"},
          {"trade_status", "9999", "trade_status=-1"},
          {"trade_status", "4294967397", "trade_status=101"},
          {"counter_id", R"("--")", "counter_id=--"},
          {"currency", R"("XYZ")", "currency=XYZ"},
          {"currency", "1", "invalid type: integer `1`, expected a string"},
      },
      fields);
  // Amounts beyond the decimal's range are reading errors, not faults.
  for (auto big : {R"("1e40")", "1e40", R"("99999999999999999999999999999999")"}) {
    // The two fields use different readers, last_done the decimal rule and quantity
    // read_decimal_standard, so each has to refuse the amount on its own.
    auto r = read_stock_hold(with_key(parsed(stock_hold_json), "last_done", big));
    EXPECT_FALSE(r) << big;
    auto q = read_stock_hold(with_key(parsed(stock_hold_json), "quantity", big));
    EXPECT_FALSE(q) << big;
  }
  // Only the presence of an error text is checked, not its wording.
  auto bad_counter = read_stock_hold(with_key(parsed(stock_hold_json), "counter_id", R"("nonsense")"));
  ASSERT_FALSE(bad_counter);
  EXPECT_FALSE(bad_counter.error().empty());
}

TEST(StockHold, PositionalForm) {
  // The object's values in declared order.
  util::json::Array values;
  // Kept in a variable so that the object outlives the loop over its members.
  const auto fixture = parsed(stock_hold_json);
  for (const auto& m : fixture.as_object()) values.push_back(m.value);
  // The fixture must hold every field, the optional ones too; a missing key would shift the values
  // after it into the wrong members.
  ASSERT_EQ(values.size(), 33u);
  auto whole = read_stock_hold(util::json::Value(values));
  ASSERT_TRUE(whole) << whole.error();
  // Comparing with the object form also proves that the fixture lists its keys in the table's
  // order.
  EXPECT_EQ(*whole, *read_stock_hold(parsed(stock_hold_json)));

  const struct {
    // The number of values given, which is not always the number reported. With 18 values,
    // positions 18 and 19 are the two night prices, which have defaults, so the read fails at
    // position 20, quantity, and reports 20.
    std::size_t length;
    std::string expected;
  } cases[] = {
      {28, ""},  // the last five take their defaults
      {20, "invalid length 20, expected struct StockHold with 33 elements"},
      {18, "invalid length 20, expected struct StockHold with 33 elements"},
      {34, "invalid length 34, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    util::json::Array cut = values;
    // Never grows the array: resize would add default values, while the loop below pads with the
    // text "x". Only the length 34 needs padding, by one value.
    cut.resize(std::min(c.length, values.size()));
    while (cut.size() < c.length) cut.push_back(util::json::Value("x"));
    auto r = read_stock_hold(util::json::Value(cut));
    EXPECT_EQ(r ? "" : r.error(), c.expected) << c.length;
  }
  EXPECT_EQ(read_stock_hold(parsed("7")).error(), "invalid type: integer `7`, expected struct StockHold");
}

TEST(CryptoHold, FieldRules) {
  const std::map<std::string, std::function<std::string(const CryptoHold&)>> fields{
      {"quantity", [](const CryptoHold& h) { return text(h.quantity); }},
      {"position_sign", [](const CryptoHold& h) { return h.position_sign; }},
  };
  // The quantity case is the one to keep when the tables are edited, since the same empty text is
  // an error for StockHold.
  run_cases<CryptoHold>(crypto_hold_json,
                        {
                            {"quantity", R"("")", "quantity=0"},  // the decimal rule, unlike StockHold
                            {"quantity", "100", "quantity=100"},
                            {"position_sign", std::nullopt, "position_sign="},
                            {"position_sign", "null", "invalid type: null, expected a string"},
                            {"timestamp", std::nullopt, "missing field `timestamp`"},
                            {"security_type", "1", "invalid type: integer `1`, expected a string"},
                        },
                        fields);
  util::json::Array values;
  const auto fixture = parsed(crypto_hold_json);
  for (const auto& m : fixture.as_object()) values.push_back(m.value);
  // Drops timestamp, the last value, which has no default; the 28 left are therefore too few.
  values.pop_back();
  EXPECT_EQ(read_crypto_hold(util::json::Value(values)).error(),
            "invalid length 28, expected struct CryptoHold with 29 elements");
}

TEST(UsOption, FieldRulesAndTheOptionalCounter) {
  const std::map<std::string, std::function<std::string(const UsOption&)>> fields{
      {"underlying_counter_id",
       [](const UsOption& h) { return h.underlying_counter_id ? std::string(h.underlying_counter_id->text()) : std::string("none"); }},
      {"settled_unavailable", [](const UsOption& h) { return h.settled_unavailable; }},
      {"underlying_counter_id_name", [](const UsOption& h) { return h.underlying_counter_id_name; }},
      {"last_done", [](const UsOption& h) { return text(h.last_done); }},
      {"average_cost", [](const UsOption& h) { return text(h.average_cost); }},
      {"strike_price", [](const UsOption& h) { return h.strike_price; }},
  };
  // Has to exist before the first read, because the checks below look at the lines logged since
  // then.
  log::LogCapture capture;
  run_cases<UsOption>(us_option_json,
                      {
                          {"underlying_counter_id", "null", "underlying_counter_id=none"},
                          {"underlying_counter_id", R"("")", "underlying_counter_id=--"},
                          {"underlying_counter_id", std::nullopt, "underlying_counter_id=none"},
                          {"settled_unavailable", std::nullopt, "settled_unavailable="},
                          {"settled_unavailable", "null", "invalid type: null, expected a string"},
                          {"underlying_counter_id_name", std::nullopt, "underlying_counter_id_name="},
                          {"last_done", "12", "last_done=12"},
                          {"last_done", R"("1e2")", "last_done=100"},
                          {"average_cost", "12", "invalid type: integer `12`, expected an float or a string"},
                          {"strike_price", "150", "invalid type: integer `150`, expected a string"},
                          {"strike_price", R"("150")", "strike_price=150"},
                      },
                      fields);
  EXPECT_TRUE(decode_lines(capture, log::Level::error).empty());  // null and "" log nothing

  // The wrong type costs only this field: the option still reads, with no underlying counter.
  auto number = read_us_option(with_key(parsed(us_option_json), "underlying_counter_id", "5"));
  ASSERT_TRUE(number) << number.error();
  EXPECT_FALSE(number->underlying_counter_id);
  // Expects exactly one line in the whole capture, so the earlier cases must have logged no error.
  EXPECT_EQ(decode_lines(capture, log::Level::error),
            std::vector<std::string>{std::string(fallback_line) + "invalid type: integer `5`, expected a string"});

  // A key that differs only by case is an extra key; the real one is then missing.
  auto cased = with_key(with_key(parsed(us_option_json), "currency", std::nullopt), "Currency", R"("USD")");
  EXPECT_EQ(read_us_option(cased).error(), "missing field `currency`");
}

}  // namespace
}  // namespace engine::components::portfolio::api
