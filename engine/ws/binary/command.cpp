/*
 * Turns commands and push events into text, from one sorted table of numbers and names. The JSON
 * form exists twice: push_event_to_json builds a document, and append_push_event_text writes the
 * same characters straight into a string. Both must keep the same keys, order and escaping, so a
 * change to one needs the same change in the other. The log forms have their own layout and share
 * only the name lookup and the data text with the JSON.
 */
#include "engine/ws/binary/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace engine::ws::binary {
namespace {

// Numbers must stay in ascending order, since command_name searches by halves. The size is part of
// the rule: with an entry fewer than 39, the last pair would be filled with number 0, which breaks
// the order and fails the assertion below.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 39> command_names = {{
    {0, "Close"},
    {1, "Heartbeat"},
    {2, "Authenticate"},
    {3, "Reconnect"},
    {8, "SetMetaData"},
    {9, "QuerySubMarketQuote"},
    {10, "QuoteLevelStatus"},
    {16, "SubscribeQuote"},
    {17, "UnsubscribeQuote"},
    {18, "QuoteList"},
    {19, "QuoteDetail"},
    {20, "QuoteKline"},
    {21, "QuoteMinute"},
    {25, "QuoteMultiMinute"},
    {27, "QuoteSampleMinute"},
    {28, "QuoteOptionDetail"},
    {29, "QuoteOptionList"},
    {31, "QuoteTrade"},
    {33, "QuoteWarrantDetail"},
    {34, "QuoteOrderBook"},
    {100, "PushSubMarketClear"},
    {101, "PushSubMarketTime"},
    {102, "PushPrice"},
    {103, "PushListPrice"},
    {104, "PushDepth"},
    {105, "PushBroker"},
    {106, "PushOptionPrice"},
    {107, "PushOptionListPrice"},
    {108, "PushTrade"},
    {109, "PushOrderBook"},
    {110, "PushOrderBookBrief"},
    {201, "SubmitOrder"},
    {202, "ReplaceOrder"},
    {203, "WithdrawOrder"},
    {1000, "PushError"},
    {1001, "PushNormal"},
    {1005, "PushQuoteChange"},
    {1006, "PushNews"},
    {1007, "PushMarketTime"},
}};

// Every push asks for its command's name twice: a search by halves instead of a walk of the table.
static_assert(std::ranges::is_sorted(command_names, {}, &std::pair<std::uint32_t, std::string_view>::first));

}  // namespace

std::optional<std::string_view> command_name(std::uint32_t number) noexcept {
  const auto* at = std::ranges::lower_bound(command_names, number, {}, &std::pair<std::uint32_t, std::string_view>::first);
  // The search stops at the first entry not below the number, which may be a different command: 22
  // lands on 25, so the numbers are compared. 9999 lands on the end, which has to be tested before
  // `at` is read.
  if (at == command_names.end() || at->first != number) return std::nullopt;
  return at->second;
}

Command Command::from_number(std::uint32_t number) noexcept { return Command(number, !command_name(number)); }

std::optional<std::string_view> Command::name() const noexcept {
  // The flag is tested before the table: Other(16) has no name here, though 16 is in the table as
  // SubscribeQuote.
  if (other_) return std::nullopt;
  return command_name(number_);
}

util::json::Value command_to_json(const Command& command) {
  if (auto name = command.name()) return util::json::Value(*name);
  return util::json::Value(util::json::Object{{"Other", util::json::Value(std::uint64_t{command.number()})}});
}

util::json::Value push_event_to_json(const PushEvent& event) {
  util::json::Object out;
  out.push_back({"command", command_to_json(event.command)});
  out.push_back({"type", util::json::Value(event.type)});
  if (event.counter_id) out.push_back({"counter_id", util::json::Value(event.counter_id->text())});
  if (event.data_text.empty()) {
    out.push_back({"data", event.data});
  } else {
    // The text is ours, written by the price pushes' writers; it always reads back.
    auto data = util::json::parse(event.data_text);
    // Text that did not parse would give null here, while append_push_event_text copies it unread.
    out.push_back({"data", data ? std::move(*data) : util::json::Value()});
  }
  return util::json::Value(std::move(out));
}

void append_push_event_text(std::string& out, const PushEvent& event) {
  // The 96 is an allowance for the keys, the command and the counter id. It is no limit: the
  // string still grows if they need more.
  out.reserve(out.size() + event.data_text.size() + event.type.size() + 96);
  out += "{\"command\":";
  if (auto name = event.command.name()) {
    util::json::append_quoted(out, *name);
  } else {
    // A 32-bit number has at most 10 digits, so 16 characters suffice and the result needs no
    // error check. to_chars writes no terminator; the length comes from written.ptr.
    char digits[16];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), event.command.number());
    out += "{\"Other\":";
    out.append(digits, written.ptr);
    out += '}';
  }
  out += ",\"type\":";
  util::json::append_quoted(out, event.type);
  if (event.counter_id) {
    out += ",\"counter_id\":";
    util::json::append_quoted(out, event.counter_id->text());
  }
  out += ",\"data\":";
  // Empty text means the data is in the value, and a value never set is written as null.
  if (event.data_text.empty())
    out += util::json::to_text(event.data);
  else
    out += event.data_text;
  out += '}';
}

std::string push_event_text(const PushEvent& event) {
  std::string out;
  append_push_event_text(out, event);
  return out;
}

std::string push_event_data_text(const PushEvent& event) {
  return event.data_text.empty() ? util::json::to_text(event.data) : event.data_text;
}

std::string command_text(const Command& command) {
  if (auto name = command.name()) return std::string(*name);
  return fmt::format("Other({})", command.number());
}

// The type is put between the quotes without escaping, unlike in the JSON forms.
std::string debug_text(const PushEvent& event) {
  std::string out = fmt::format("PushEvent {{ command: {}, ty: \"{}\", counter_id: ", command_text(event.command), event.type);
  if (event.counter_id)
    fmt::format_to(std::back_inserter(out), "Some({})", event.counter_id->text());
  else
    out += "None";
  out += ", body: ";
  if (event.body.empty()) {
    out += "None";
  } else {
    out += "Some([";
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xff
    // prints as 255, not -1.
    for (std::size_t i = 0; i < event.body.size(); ++i)
      fmt::format_to(std::back_inserter(out), "{}{}", i ? ", " : "", static_cast<unsigned>(static_cast<unsigned char>(event.body[i])));
    out += "])";
  }
  fmt::format_to(std::back_inserter(out), ", data: {} }}", push_event_data_text(event));
  return out;
}

}  // namespace engine::ws::binary
