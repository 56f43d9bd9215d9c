// The records of the quote application configuration: trading-day periods and their session
// axes, per-language titles of trade states, regions and exchanges, quote tags, guides and the
// interest rate. The engine decodes them, keeps them in the quote tables and writes them back into
// the cached configuration; apart from `interest_rate` nothing in the engine looks inside them.
//
// Every record owns its texts, lists and maps outright. The maps are unordered: their iteration
// order (and so the order of entries in written text) carries no meaning.
//
// The JSON form lives in records_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/app/language.h"
#include "engine/components/stock/trade_status.h"
#include "engine/util/decimal.h"

namespace engine::components::quote::config::quote_app {

using app::Language;
using stock::TradeStatus;
using util::Decimal;

// ----- trading days and their axes -----

struct Axis {
  std::uint16_t index = 0;
  std::string value;
  friend bool operator==(const Axis&, const Axis&) = default;
};

// Every field has a default: absent lists and counts are none, `trading` is empty and its count 0.
struct AxisConfig {
  std::optional<std::vector<Axis>> overnight;
  std::optional<std::uint16_t> overnight_point_count;
  std::optional<std::vector<Axis>> post_trading;
  std::optional<std::uint16_t> post_trading_point_count;
  std::optional<std::vector<Axis>> pre_trading;
  std::optional<std::uint16_t> pre_trading_point_count;
  std::vector<Axis> trading;
  std::uint16_t trading_point_count = 0;
  friend bool operator==(const AxisConfig&, const AxisConfig&) = default;
};

struct TradedayTime {
  std::uint16_t count = 0;
  std::string end;
  bool ignore_end = false;
  bool ignore_start = false;
  std::uint16_t mini_count = 0;
  std::string start;
  friend bool operator==(const TradedayTime&, const TradedayTime&) = default;
};

using TradedayTimes = std::unordered_map<std::string, std::vector<TradedayTime>>;

struct TradedayConfig {
  TradedayTimes all_day;
  AxisConfig axis;
  TradedayTimes half_day;
  std::vector<std::string> half_trade_days;
  AxisConfig halfday_axis;
  std::string market;
  friend bool operator==(const TradedayConfig&, const TradedayConfig&) = default;
};

// ----- codes, regions and language maps -----

// At most one text per language; a language the back-end did not send is absent.
using LangTextMap = std::unordered_map<Language, std::string>;

struct LangMap {
  LangTextMap title_map;
  friend bool operator==(const LangMap&, const LangMap&) = default;
};

struct QuoteCode {
  std::unordered_map<std::string, LangMap> sub_code;
  LangTextMap title_map;
  friend bool operator==(const QuoteCode&, const QuoteCode&) = default;
};

// Keys are always one of the 35 trade states.
using QuoteCodeMap = std::unordered_map<TradeStatus, QuoteCode>;

struct ExchangeItem {
  LangTextMap abbr_map;
  LangTextMap title_map;
  friend bool operator==(const ExchangeItem&, const ExchangeItem&) = default;
};

struct Region {
  std::unordered_map<std::string, ExchangeItem> exchange;
  LangMap timezone;
  friend bool operator==(const Region&, const Region&) = default;
};

// ----- tags, guides and the extra configuration -----

// Both texts default to empty.
struct TagIcon {
  std::string default_;  // JSON "default"
  std::string large;
  friend bool operator==(const TagIcon&, const TagIcon&) = default;
};

struct QuoteTag {
  std::string tag_link;
  TagIcon tag_icon;
  LangTextMap tag_name;
  LangTextMap tag_abbr;
  LangTextMap tag_desc;
  LangTextMap tag_recommend;
  friend bool operator==(const QuoteTag&, const QuoteTag&) = default;
};

struct Guide {
  std::string guide_url;
  LangTextMap title_map;
  std::string type;
  friend bool operator==(const Guide&, const Guide&) = default;
};

struct ExtraConfig {
  Decimal interest_rate;
  friend bool operator==(const ExtraConfig&, const ExtraConfig&) = default;
};

// ----- the configuration -----

// Default-constructed: the empty configuration (six empty maps, interest rate zero).
struct QuoteAppConfig {
  std::unordered_map<std::string, std::string> exchange_detail;
  ExtraConfig extra_config;
  std::unordered_map<std::string, Guide> guide;
  QuoteCodeMap quote_code;
  std::unordered_map<std::string, QuoteTag> quote_tag;
  std::unordered_map<std::string, Region> region;
  std::unordered_map<std::string, TradedayConfig> tradeday_config;
  friend bool operator==(const QuoteAppConfig&, const QuoteAppConfig&) = default;
};

}  // namespace engine::components::quote::config::quote_app
