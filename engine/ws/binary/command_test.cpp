#include "engine/ws/binary/command.h"

#include <gtest/gtest.h>

namespace engine::ws::binary {
namespace {

TEST(CommandTextTest, NamedAndOtherCommands) {
  EXPECT_EQ(command_text(Command::other(9999)), "Other(9999)");
  EXPECT_EQ(command_text(Command::other(16)), "Other(16)");  // an unbranched push keeps Other
  EXPECT_EQ(command_text(Command::from_number(102)), "PushPrice");
  EXPECT_EQ(command_text(Command::from_number(34)), "QuoteOrderBook");
}

TEST(CommandTextTest, PushEventDebugTextListsTheFiveFieldsInOrder) {
  PushEvent event{"quote/price", std::string("\x08\xff", 2),
                  util::json::Value(util::json::Object{{"a", util::json::Value(std::uint64_t{1})}}),
                  *components::stock::parse_counter("ST/HK/700"), Command::from_number(102)};
  EXPECT_EQ(debug_text(event),
            R"(PushEvent { command: PushPrice, ty: "quote/price", counter_id: Some(ST/HK/700), body: Some([8, 255]), data: {"a":1} })");
  PushEvent bare{.type = "rejected", .command = Command::other(9999)};
  EXPECT_EQ(debug_text(bare), R"(PushEvent { command: Other(9999), ty: "rejected", counter_id: None, body: None, data: null })");
}

}  // namespace
}  // namespace engine::ws::binary
