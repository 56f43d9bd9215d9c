// `Command`: the command of a binary packet or push event, and `PushEvent`, one push on its way to
// JavaScript.
//
// A command is either one of the named commands or `Other(n)`. `Other` is normally made for a
// number without a name, but the intake makes it for every push it has no branch for, so
// `Other(16)` exists beside `SubscribeQuote` (16); the two have the same number and different
// JSON ("SubscribeQuote" against {"Other": 16}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/components/stock/counter.h"
#include "engine/util/json/value.h"

namespace engine::ws::binary {

class Command {
 public:
  static constexpr std::uint32_t Close = 0;
  static constexpr std::uint32_t Heartbeat = 1;
  static constexpr std::uint32_t Authenticate = 2;
  static constexpr std::uint32_t Reconnect = 3;
  static constexpr std::uint32_t SetMetaData = 8;
  static constexpr std::uint32_t QuerySubMarketQuote = 9;
  static constexpr std::uint32_t QuoteLevelStatus = 10;
  static constexpr std::uint32_t SubscribeQuote = 16;
  static constexpr std::uint32_t UnsubscribeQuote = 17;
  static constexpr std::uint32_t QuoteList = 18;
  static constexpr std::uint32_t QuoteDetail = 19;
  static constexpr std::uint32_t QuoteKline = 20;
  static constexpr std::uint32_t QuoteMinute = 21;
  static constexpr std::uint32_t QuoteMultiMinute = 25;
  static constexpr std::uint32_t QuoteSampleMinute = 27;
  static constexpr std::uint32_t QuoteOptionDetail = 28;
  static constexpr std::uint32_t QuoteOptionList = 29;
  static constexpr std::uint32_t QuoteTrade = 31;
  static constexpr std::uint32_t QuoteWarrantDetail = 33;
  static constexpr std::uint32_t QuoteOrderBook = 34;
  static constexpr std::uint32_t PushSubMarketClear = 100;
  static constexpr std::uint32_t PushSubMarketTime = 101;
  static constexpr std::uint32_t PushPrice = 102;
  static constexpr std::uint32_t PushListPrice = 103;
  static constexpr std::uint32_t PushDepth = 104;
  static constexpr std::uint32_t PushBroker = 105;
  static constexpr std::uint32_t PushOptionPrice = 106;
  static constexpr std::uint32_t PushOptionListPrice = 107;
  static constexpr std::uint32_t PushTrade = 108;
  static constexpr std::uint32_t PushOrderBook = 109;
  static constexpr std::uint32_t PushOrderBookBrief = 110;
  // Named only: nothing here sends or receives the order commands.
  static constexpr std::uint32_t SubmitOrder = 201;
  static constexpr std::uint32_t ReplaceOrder = 202;
  static constexpr std::uint32_t WithdrawOrder = 203;
  // The commands of the text socket's events.
  static constexpr std::uint32_t PushError = 1000;
  static constexpr std::uint32_t PushNormal = 1001;
  static constexpr std::uint32_t PushQuoteChange = 1005;
  static constexpr std::uint32_t PushNews = 1006;
  static constexpr std::uint32_t PushMarketTime = 1007;

  // The named command of a number, or `Other(n)` when it has no name.
  static Command from_number(std::uint32_t number) noexcept;
  // `Other(n)`, whatever the number.
  static Command other(std::uint32_t number) noexcept { return Command(number, true); }

  std::uint32_t number() const noexcept { return number_; }
  bool is_other() const noexcept { return other_; }
  // The name of a named command; nothing for `Other`.
  std::optional<std::string_view> name() const noexcept;

  friend bool operator==(const Command&, const Command&) = default;

 private:
  Command(std::uint32_t number, bool other) : number_(number), other_(other) {}
  std::uint32_t number_;
  bool other_;
};

// The name of a named command number; nothing for any other number.
std::optional<std::string_view> command_name(std::uint32_t number) noexcept;

// "QuoteDetail", or "Other(9999)": the command in log lines.
std::string command_text(const Command& command);

// "PushPrice", or {"Other": n}.
util::json::Value command_to_json(const Command& command);

struct PushEvent {
  std::string type;
  std::string body;  // the packet's body bytes; never written to JSON
  util::json::Value data;
  std::optional<components::stock::Counter> counter_id;
  Command command = Command::other(0);
  // The data as compact JSON text instead, when not empty (`data` is then null): the price pushes
  // write their JSON straight from the decoded fields, without a document in between.
  std::string data_text = {};
};

// {"command", "type", "counter_id" (only when present), "data"}, in this order.
util::json::Value push_event_to_json(const PushEvent& event);
// The same as compact text (what `to_text(push_event_to_json(event))` gives), with a data text
// copied in as it is.
std::string push_event_text(const PushEvent& event);
// The same text appended to `out`, so a batch of them is written in place.
void append_push_event_text(std::string& out, const PushEvent& event);
// The data's compact JSON text.
std::string push_event_data_text(const PushEvent& event);

// The event in log lines: `PushEvent { command: PushPrice, ty: "quote/price", counter_id:
// Some(ST/HK/700), body: Some([8, 1]), data: {"a":1} }`. An empty body shows as None; the data is
// its compact JSON text.
std::string debug_text(const PushEvent& event);

}  // namespace engine::ws::binary
