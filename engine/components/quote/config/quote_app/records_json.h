// JSON form of the quote configuration records, read strictly: every field is required unless the
// record says otherwise (the `AxisConfig` fields and the two `TagIcon` texts), a wrong type fails,
// a field given twice fails with "duplicate field `x`", a key that names no field is skipped with
// its value, and a record may be given as the array of its field values in declared order. A map
// key given twice keeps its last value. One failure fails the whole configuration; nothing is
// defaulted or logged on the way.
//
// Writing is compact, fields in declared order, every field written except the absent optional
// fields of `AxisConfig`; reading written text gives an equal record.
//
// Read these records with the record layer's text mode (`Context{Mode::text}`, as
// `read_text` does): that mode is what makes a repeated field an error.
#pragma once

#include <string_view>

#include "engine/components/quote/config/quote_app/records.h"
#include "engine/util/json/record.h"

namespace engine::components::quote::config::quote_app {

// ----- own readers and writers -----

// An object keyed exactly "en", "zh-CN" or "zh-HK" (any other key is an unknown variant), string
// values.
util::json::ReadResult<LangTextMap> read_lang_text_map(const util::json::Value& value, const util::json::Context& context);
void write_lang_text_map(util::json::Writer& writer, const LangTextMap& map);

// The trade-state key of the code table: a 32-bit integer written as a JSON integer inside the
// key's quotes (no sign but "-", no blanks, fraction or exponent), which must be one of the 35
// states; otherwise "invalid value: 103, expected one of: -1, 0, 101, …, 1011".
util::json::ReadResult<TradeStatus> read_quote_code_key(std::string_view key);
util::json::ReadResult<QuoteCodeMap> read_quote_code(const util::json::Value& value, const util::json::Context& context);
void write_quote_code(util::json::Writer& writer, const QuoteCodeMap& map);

// `interest_rate`: a string by the decimal text rule ("" and "--" give zero), an integer exactly,
// any other number through the float conversion; anything else "a number or a string". Written
// as a string in plain notation.
util::json::ReadResult<Decimal> read_decimal(const util::json::Value& value, const util::json::Context& context);
void write_decimal(util::json::Writer& writer, const Decimal& value);

// ----- records -----

constexpr auto json_record(const Axis*) {
  using util::json::field;
  return util::json::record<Axis>("Axis", field("index", &Axis::index), field("value", &Axis::value));
}

constexpr auto json_record(const AxisConfig*) {
  using util::json::field;
  using R = AxisConfig;
  return util::json::record<R>(
      "AxisConfig", field("overnight", &R::overnight).optional().skip_if_absent(),
      field("overnight_point_count", &R::overnight_point_count).optional().skip_if_absent(),
      field("post_trading", &R::post_trading).optional().skip_if_absent(),
      field("post_trading_point_count", &R::post_trading_point_count).optional().skip_if_absent(),
      field("pre_trading", &R::pre_trading).optional().skip_if_absent(),
      field("pre_trading_point_count", &R::pre_trading_point_count).optional().skip_if_absent(),
      field("trading", &R::trading).optional(), field("trading_point_count", &R::trading_point_count).optional());
}

constexpr auto json_record(const TradedayTime*) {
  using util::json::field;
  using R = TradedayTime;
  return util::json::record<R>("TradedayTime", field("count", &R::count), field("end", &R::end),
                               field("ignore_end", &R::ignore_end), field("ignore_start", &R::ignore_start),
                               field("mini_count", &R::mini_count), field("start", &R::start));
}

constexpr auto json_record(const TradedayConfig*) {
  using util::json::field;
  using R = TradedayConfig;
  return util::json::record<R>("TradedayConfig", field("all_day", &R::all_day), field("axis", &R::axis),
                               field("half_day", &R::half_day), field("half_trade_days", &R::half_trade_days),
                               field("halfday_axis", &R::halfday_axis), field("market", &R::market));
}

constexpr auto json_record(const LangMap*) {
  return util::json::record<LangMap>(
      "LangMap",
      util::json::field("title_map", &LangMap::title_map).read_with(&read_lang_text_map).write_with(&write_lang_text_map));
}

constexpr auto json_record(const QuoteCode*) {
  using util::json::field;
  return util::json::record<QuoteCode>(
      "QuoteCode", field("sub_code", &QuoteCode::sub_code),
      field("title_map", &QuoteCode::title_map).read_with(&read_lang_text_map).write_with(&write_lang_text_map));
}

constexpr auto json_record(const ExchangeItem*) {
  using util::json::field;
  using R = ExchangeItem;
  return util::json::record<R>(
      "ExchangeItem", field("abbr_map", &R::abbr_map).read_with(&read_lang_text_map).write_with(&write_lang_text_map),
      field("title_map", &R::title_map).read_with(&read_lang_text_map).write_with(&write_lang_text_map));
}

constexpr auto json_record(const Region*) {
  using util::json::field;
  return util::json::record<Region>("Region", field("exchange", &Region::exchange),
                                    field("timezone", &Region::timezone));
}

constexpr auto json_record(const TagIcon*) {
  using util::json::field;
  return util::json::record<TagIcon>("TagIcon", field("default", &TagIcon::default_).optional(),
                                     field("large", &TagIcon::large).optional());
}

constexpr auto json_record(const QuoteTag*) {
  using util::json::field;
  using R = QuoteTag;
  return util::json::record<R>(
      "QuoteTag", field("tag_link", &R::tag_link), field("tag_icon", &R::tag_icon),
      field("tag_name", &R::tag_name).read_with(&read_lang_text_map).write_with(&write_lang_text_map),
      field("tag_abbr", &R::tag_abbr).read_with(&read_lang_text_map).write_with(&write_lang_text_map),
      field("tag_desc", &R::tag_desc).read_with(&read_lang_text_map).write_with(&write_lang_text_map),
      field("tag_recommend", &R::tag_recommend).read_with(&read_lang_text_map).write_with(&write_lang_text_map));
}

constexpr auto json_record(const Guide*) {
  using util::json::field;
  return util::json::record<Guide>(
      "Guide", field("guide_url", &Guide::guide_url),
      field("title_map", &Guide::title_map).read_with(&read_lang_text_map).write_with(&write_lang_text_map),
      field("type", &Guide::type));
}

constexpr auto json_record(const ExtraConfig*) {
  return util::json::record<ExtraConfig>(
      "ExtraConfig",
      util::json::field("interest_rate", &ExtraConfig::interest_rate).read_with(&read_decimal).write_with(&write_decimal));
}

constexpr auto json_record(const QuoteAppConfig*) {
  using util::json::field;
  using R = QuoteAppConfig;
  return util::json::record<R>(
      "QuoteAppConfig", field("exchange_detail", &R::exchange_detail), field("extra_config", &R::extra_config),
      field("guide", &R::guide),
      field("quote_code", &R::quote_code).read_with(&read_quote_code).write_with(&write_quote_code),
      field("quote_tag", &R::quote_tag), field("region", &R::region), field("tradeday_config", &R::tradeday_config));
}

}  // namespace engine::components::quote::config::quote_app
