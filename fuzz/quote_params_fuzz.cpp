// Fuzz target: the parameter readers of the quote and subscription exports, and the topic split.
//
// Checks beyond "no crash": every refusal carries its position and, in the thrown form, the
// export's lead-in and the received text; an accepted record holds only values its reader allows
// (ten sub-type bits, the K-line enumerations' listed values); the topic split gives one entry or
// one unchanged topic per text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "binding/ws_api/params.h"
#include "binding/ws_api/topics.h"

namespace {

using namespace binding::ws_api;

// Aborting turns a broken check into a crash, so libFuzzer reports it and keeps the input that
// caused it.
[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "quote_params_fuzz: %s\n", what);
  // The view has no terminating zero, so its length is passed as the precision; the output still
  // stops at the first zero byte inside the input.
  std::fprintf(stderr, "input: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

// Takes the last " at line " and wants " column " somewhere after it, so similar words earlier in
// the reason do not mislead it. The numbers themselves are not checked.
bool ends_with_position(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at != std::string::npos && error.find(" column ", at) != std::string::npos;
}

// True when no bit outside the mask is set; an empty set fits too.
bool fits(SubTypes t) { return (t.bits() & ~SubTypes::kMask) == 0; }

template <class T>
void check_reason(const ReadOutcome<T>& r, std::string_view text) {
  if (!r && !ends_with_position(r.error())) fail("reason without position", text);
}

// The thrown form: the lead-in, the received text, ": " and the reader's reason.
template <class T, class U>
void check_message(const ReadOutcome<T>& thrown, const ReadOutcome<U>& reason, std::string_view lead, std::string_view text) {
  if (thrown.has_value() != reason.has_value()) fail("thrown form disagrees with the reader", text);
  // Past the check above, both sides were refused or both accepted, so `reason.error()` is read
  // only when there is one.
  if (!thrown && thrown.error() != fmt::format("invalid {} params: {}: {}", lead, text, reason.error()))
    fail("thrown message is not lead-in, text and reason", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // One result is the yardstick for both the quote list and the option list export, so they cannot
  // drift apart unnoticed.
  const auto list = read_list_params(text);
  check_reason(list, text);
  if (list && !fits(list->subtypes)) fail("list sub types above ten bits", text);
  check_message(quote_list_argument(text), list, "quote list", text);
  check_message(option_list_argument(text), list, "option list", text);

  const auto detail = read_detail_params(text);
  check_reason(detail, text);
  if (detail && !fits(detail->subtypes)) fail("detail sub types above ten bits", text);
  check_message(quote_detail_argument(text), detail, "quote detail", text);

  const auto kline = read_kline_params(text);
  check_reason(kline, text);
  if (kline) {
    const auto s = kline->kline_session;
    if (kline->direction != 0 && kline->direction != 1) fail("direction outside 0 or 1", text);
    if (kline->adjust_type != 0 && kline->adjust_type != 1) fail("adjust_type outside 0 or 1", text);
    if (s != 0 && s != 100 && s != 101 && s != 102) fail("kline_session not listed", text);
  }
  check_message(quote_kline_argument(text), kline, "quote kline", text);

  const auto trade = read_trade_params(text);
  const auto book = read_order_book_params(text);
  check_reason(trade, text);
  check_reason(book, text);
  if ((trade && !fits(trade->subtypes)) || (book && !fits(book->subtypes))) fail("sub types above ten bits", text);
  check_message(quote_trade_argument(text), trade, "quote trade", text);
  check_message(order_book_argument(text), book, "order book", text);

  const auto subscriptions = read_subscriptions(text);
  check_reason(subscriptions, text);
  if (subscriptions)
    for (const auto& e : *subscriptions)
      if (!fits(e.sub_types)) fail("subscription sub types above ten bits", text);
  const auto thrown = subscriptions_argument(text);
  if (!thrown && thrown.error() != "invalid topics: " + subscriptions.error()) fail("topics message", text);

  const auto topics = read_topic_texts(text);
  check_reason(topics, text);
  if (topics) {
    const QuoteTopics split = parse_quote_topics(*topics);
    if (split.entries.size() + split.topics.size() != topics->size()) fail("topic split lost or added texts", text);
    // Text topics must appear in the input in the same order. For input {a, b, c} and split topics
    // {a, c}, `next` goes from 0 to 1, skips b, finds c at 2 and ends at 3. Stepping past each
    // match makes a duplicate text need a second place of its own.
    std::size_t next = 0;
    for (const auto& t : split.topics) {
      while (next < topics->size() && (*topics)[next] != t) ++next;
      if (next == topics->size()) fail("text topic changed or out of order", text);
      ++next;
    }
    // `b & (b - 1)` clears the lowest set bit, so it is zero for one flag (4 & 3 = 0) and not for
    // two (6 & 5 = 4). Zero flags would pass that test as well, hence the separate check for
    // empty.
    for (const auto& e : split.entries)
      if (e.sub_types.empty() || (e.sub_types.bits() & (e.sub_types.bits() - 1)) != 0) fail("entry without one flag", text);
  }
  return 0;
}
