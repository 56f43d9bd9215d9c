/*
 * Reads and writes the parts of the configuration that need rules of their own: texts keyed by
 * language, the table keyed by trade state, and the interest rate. The record descriptions attach
 * these functions to their fields; read_quote_code in turn hands each entry back to the record
 * layer, which calls read_lang_text_map for its titles. Reading stops at the first failure and
 * returns an error that may carry the value it concerns.
 */
#include "engine/components/quote/config/quote_app/records_json.h"

#include <charconv>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace engine::components::quote::config::quote_app {

namespace json = util::json;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ", "-separated codes of the 35 states in declaration order.
const std::string& trade_status_list() {
  // Built once, on first use, and shared by later errors.
  static const std::string list = [] {
    std::string out = "one of: ";
    bool first = true;
    for (TradeStatus s : stock::kTradeStatuses) {
      if (!first) out += ", ";
      first = false;
      out += std::to_string(stock::trade_status_code(s));
    }
    return out;
  }();
  return list;
}

// A key has no value node of its own, so the error points at the member's value and asks for the
// position where its key ends.
json::ReadError at_key(json::ReadError error, const json::Value& value) {
  error.at = &value;
  error.anchor = json::Anchor::key_end;
  return error;
}

}  // namespace

json::ReadResult<LangTextMap> read_lang_text_map(const json::Value& value, const json::Context&) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  LangTextMap out;
  for (const json::Member& member : value.as_object()) {
    // The exact reading: "EN", "zh" or "zh-hk" are errors here, never the default language.
    auto language = app::parse_language(member.key);
    if (!language) return std::unexpected(at_key(json::custom_error(std::move(language.error())), member.value));
    if (!member.value.is_string()) {
      auto err = json::invalid_type(member.value, "a string");
      err.at = &member.value;
      return std::unexpected(std::move(err));
    }
    // A repeated language keeps its last text.
    out.insert_or_assign(*language, member.value.as_string());
  }
  return out;
}

void write_lang_text_map(json::Writer& writer, const LangTextMap& map) {
  writer.begin_object();
  for (const auto& [language, text] : map) {
    writer.key(app::language_text(language));
    writer.string(text);
  }
  writer.end_object();
}

// Checks the key's spelling before converting it, so each kind of mistake gets its own error.
// "105" passes whole; "-" is an invalid number; "1.5" is reported as floating point; "01" stops
// after the 0 and fails on the character left over.
json::ReadResult<TradeStatus> read_quote_code_key(std::string_view key) {
  if (key.empty() || (key[0] != '-' && !is_digit(key[0]))) return std::unexpected(json::custom_error("expected numeric key"));
  // A JSON integer: "-"?, then "0" or a digit 1-9 followed by digits.
  std::size_t end = key[0] == '-' ? 1 : 0;
  if (end == key.size() || !is_digit(key[end])) return std::unexpected(json::custom_error("invalid number"));
  if (key[end] == '0') {
    ++end;
  } else {
    while (end < key.size() && is_digit(key[end])) ++end;
  }
  const std::string_view digits = key.substr(0, end);
  if (end < key.size()) {
    const char next = key[end];
    if (next == '.' || next == 'e' || next == 'E')
      return std::unexpected(json::invalid_type_text(fmt::format("floating point `{}`", key), "i32"));
    return std::unexpected(json::custom_error("expected closing quote after numeric key"));
  }
  // The spelling is already known to be good, so a failure here means the number does not fit:
  // "2147483648" is one past the 32-bit maximum.
  std::int32_t code = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return std::unexpected(json::invalid_value_text(fmt::format("integer `{}`", digits), "i32"));
  for (TradeStatus s : stock::kTradeStatuses)
    if (stock::trade_status_code(s) == code) return s;
  return std::unexpected(json::invalid_value_text(std::to_string(code), trade_status_list()));
}

json::ReadResult<QuoteCodeMap> read_quote_code(const json::Value& value, const json::Context& context) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  QuoteCodeMap out;
  for (const json::Member& member : value.as_object()) {
    auto status = read_quote_code_key(member.key);
    if (!status) return std::unexpected(at_key(std::move(status.error()), member.value));
    auto code = json::read<QuoteCode>(member.value, context);
    if (!code) {
      // Filled in only when the nested reader set no position, so a more exact one deeper in the
      // entry is kept.
      if (!code.error().at) code.error().at = &member.value;
      return std::unexpected(std::move(code.error()));
    }
    // Different keys can name one state, as "0" and "-0" both give code 0; the later entry wins.
    out.insert_or_assign(*status, std::move(*code));
  }
  return out;
}

void write_quote_code(json::Writer& writer, const QuoteCodeMap& map) {
  writer.begin_object();
  for (const auto& [status, code] : map) {
    // JSON keys are strings, so the code is written in decimal, the form read_quote_code_key
    // accepts.
    writer.key(std::to_string(stock::trade_status_code(status)));
    json::write(writer, code);
  }
  writer.end_object();
}

json::ReadResult<Decimal> read_decimal(const json::Value& value, const json::Context&) {
  switch (value.kind()) {
    case json::Kind::string: {
      auto d = util::decimal_from_text(value.as_string());
      if (!d) return std::unexpected(json::custom_error(std::move(d.error())));
      return *d;
    }
    // Unsigned and signed integers are converted separately, without passing through a double,
    // which could not hold every 64-bit value exactly.
    case json::Kind::unsigned_integer: return Decimal(value.as_u64());
    case json::Kind::signed_integer: return Decimal(value.as_i64());
    case json::Kind::floating: {
      auto d = util::decimal_from_float(value.as_double());
      if (!d) return std::unexpected(json::custom_error(std::move(d.error())));
      return *d;
    }
    default: return std::unexpected(json::invalid_type(value, "a number or a string"));
  }
}

// Written as a string, so reading it back takes the text branch and never the float conversion.
void write_decimal(json::Writer& writer, const Decimal& value) { writer.string(value.to_string()); }

}  // namespace engine::components::quote::config::quote_app
