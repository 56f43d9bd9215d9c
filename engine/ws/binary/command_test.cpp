/*
 * Checks the name lookup and the log and JSON texts of commands and push events. The expected
 * strings are exact, so a changed space, key or field order fails a test. The last test also holds
 * the two JSON writers against each other, which is what keeps them in step.
 */
#include "engine/ws/binary/command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine/util/json/write.h"

namespace engine::ws::binary {
namespace {

TEST(CommandTextTest, NamedAndOtherCommands) {
  EXPECT_EQ(command_text(Command::other(9999)), "Other(9999)");
  EXPECT_EQ(command_text(Command::other(16)), "Other(16)");  // an unbranched push keeps Other
  EXPECT_EQ(command_text(Command::from_number(102)), "PushPrice");
  EXPECT_EQ(command_text(Command::from_number(34)), "QuoteOrderBook");
}

TEST(CommandTextTest, NameTable) {
  struct Case {
    std::uint32_t number;
    std::optional<std::string_view> name;
  };
  // The numbers without a name sit where a search by halves could go wrong: 4, 22 and 111 fall in
  // gaps of the table, and 9999 lies past its end. 0 and 1007 are its first and last entries.
  const std::vector<Case> cases = {
      {0, "Close"},
      {1, "Heartbeat"},
      {2, "Authenticate"},
      {4, std::nullopt},
      {9, "QuerySubMarketQuote"},
      {21, "QuoteMinute"},
      {22, std::nullopt},
      {25, "QuoteMultiMinute"},
      {27, "QuoteSampleMinute"},
      {110, "PushOrderBookBrief"},
      {111, std::nullopt},
      {201, "SubmitOrder"},
      {202, "ReplaceOrder"},
      {203, "WithdrawOrder"},
      {1007, "PushMarketTime"},
      {9999, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_name(c.number), c.name) << c.number;
    const Command command = Command::from_number(c.number);
    EXPECT_EQ(command.is_other(), !c.name) << c.number;
    const std::string json = util::json::to_text(command_to_json(command));
    EXPECT_EQ(json, c.name ? fmt::format("\"{}\"", *c.name) : fmt::format("{{\"Other\":{}}}", c.number)) << c.number;
  }
}

TEST(CommandTextTest, PushEventDebugTextListsTheFiveFieldsInOrder) {
  // The values follow the order of the fields in PushEvent, and data_text stays empty. The byte
  // 0xff is there to show that body bytes print unsigned, as 255.
  PushEvent event{"quote/price", std::string("\x08\xff", 2),
                  util::json::Value(util::json::Object{{"a", util::json::Value(std::uint64_t{1})}}),
                  *components::stock::parse_counter("ST/HK/700"), Command::from_number(102)};
  EXPECT_EQ(debug_text(event),
            R"(PushEvent { command: PushPrice, ty: "quote/price", counter_id: Some(ST/HK/700), body: Some([8, 255]), data: {"a":1} })");
  // Fields left out show their empty forms: None for the counter id and the body, null for the
  // data.
  PushEvent bare{.type = "rejected", .command = Command::other(9999)};
  EXPECT_EQ(debug_text(bare), R"(PushEvent { command: Other(9999), ty: "rejected", counter_id: None, body: None, data: null })");
}

// The event's text written directly is the document's text, whether the data is a document or
// already text.
TEST(CommandTextTest, PushEventTextIsTheDocumentsText) {
  // The data text must already be in the writer's compact form. One comparison parses it and
  // writes it again, so an extra space here would make the two texts differ.
  PushEvent as_text{.type = "quote/detail", .counter_id = *components::stock::parse_counter("ST/HK/700"),
                    .command = Command::from_number(102), .data_text = R"({"a":"x\"y","b":-1})"};
  // The quote inside the type checks that both writers escape it, and the null within an array
  // goes through the branch where the data is a value.
  PushEvent as_value{.type = "ty\"pe", .data = util::json::Value(util::json::Array{util::json::Value(nullptr)}),
                     .command = Command::other(9999)};
  PushEvent bare{.type = "rejected", .command = Command::other(7)};
  for (const PushEvent* e : {&as_text, &as_value, &bare}) {
    SCOPED_TRACE(e->type);
    EXPECT_EQ(push_event_text(*e), util::json::to_text(push_event_to_json(*e)));
    // Appended, it follows what the text holds already.
    std::string batch = R"([{"x":1},)";
    append_push_event_text(batch, *e);
    EXPECT_EQ(batch, R"([{"x":1},)" + push_event_text(*e));
  }
  EXPECT_EQ(push_event_text(as_text),
            R"({"command":"PushPrice","type":"quote/detail","counter_id":"ST/HK/700","data":{"a":"x\"y","b":-1}})");
  EXPECT_EQ(push_event_data_text(as_text), as_text.data_text);
  // The log form takes its data from the text as well, without parsing it.
  EXPECT_EQ(debug_text(as_text), R"(PushEvent { command: PushPrice, ty: "quote/detail", counter_id: Some(ST/HK/700), body: None, data: {"a":"x\"y","b":-1} })");
}

}  // namespace
}  // namespace engine::ws::binary
