/*
 * Drives the receive side of the binary socket and checks the push events, responses and log lines
 * that come out of it. Most tests run a whole wire against a local gateway, where delivery is
 * asynchronous: they send the frames under test, then an ordinary push, and wait for that push's
 * event before reading the log. The last tests have no receive task and call the intake directly,
 * to pin down when an answer may skip the message channel. A log capture is created before the
 * wire is opened so that it sees the lines under test.
 */
#include <gtest/gtest.h>

#include "engine/util/json/write.h"
#include "engine/ws/binary/wire_test_support_impl.h"
#include "testing/encoding.h"

namespace engine::ws::binary {
namespace {

using namespace std::chrono_literals;
using mc::testing::GatewayAnswer;
using mc::testing::QuoteGateway;
using testing::count_prefix;
using testing::eventually;
using testing::WireUnderTest;

TEST(CommandTest, NamesNumbersAndJson) {
  EXPECT_EQ(util::json::to_text(command_to_json(Command::from_number(102))), R"("PushPrice")");
  EXPECT_EQ(util::json::to_text(command_to_json(Command::from_number(16))), R"("SubscribeQuote")");
  // 9999 has no name, so the number itself is written inside an `Other` object.
  EXPECT_EQ(util::json::to_text(command_to_json(Command::from_number(9999))), R"({"Other":9999})");
  // `other` keeps its form even for a number that has a name, so it differs from `from_number(16)`
  // although both give 16 from `number()`.
  EXPECT_EQ(util::json::to_text(command_to_json(Command::other(16))), R"({"Other":16})");
  EXPECT_NE(Command::other(16), Command::from_number(16));
  EXPECT_EQ(Command::other(16).number(), 16u);
  EXPECT_EQ(command_name(110), std::optional<std::string_view>("PushOrderBookBrief"));
  EXPECT_EQ(command_name(111), std::nullopt);
  // The text socket's event commands.
  EXPECT_EQ(command_name(0), std::optional<std::string_view>("Close"));
  EXPECT_EQ(command_name(1005), std::optional<std::string_view>("PushQuoteChange"));
  EXPECT_EQ(util::json::to_text(command_to_json(Command::from_number(Command::PushNews))), R"("PushNews")");
  EXPECT_EQ(command_name(1002), std::nullopt);

  // The raw text "body" is not expected in the JSON, which carries the decoded `data` instead.
  PushEvent event{"quote/detail", "body", util::json::Value(util::json::Object{{"a", util::json::Value(std::uint64_t{1})}}),
                  *components::stock::parse_counter("ST/US/AAPL"), Command::from_number(102)};
  EXPECT_EQ(util::json::to_text(push_event_to_json(event)),
            R"({"command":"PushPrice","type":"quote/detail","counter_id":"ST/US/AAPL","data":{"a":1}})");
  // Without a counter id the key is left out of the JSON, not written as null.
  event.counter_id.reset();
  EXPECT_EQ(util::json::to_text(push_event_to_json(event)), R"({"command":"PushPrice","type":"quote/detail","data":{"a":1}})");
}

TEST(WireOptionsTest, Names) {
  EXPECT_EQ(wire_options_name(WireOptions::Quote), "quote");
  EXPECT_EQ(wire_options_name(WireOptions::Trade), "trade");
}

TEST(IntakeTest, UnknownPushesBecomeUnknownEvents) {
  log::LogCapture capture;
  QuoteGateway gateway;
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  // 0 and 16 have names in the command table, yet as pushes they are expected as `Other` too. 255
  // is the largest number the one-byte command field can carry.
  const std::vector<std::uint32_t> commands = {0, 99, 111, 255, 16};
  for (auto c : commands) gateway.push(c, "\x08\x01");
  ASSERT_TRUE(eventually([&] { return w.pushes().size() == commands.size(); }));
  auto pushes = w.pushes();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(pushes[i].body, "\x08\x01");
    EXPECT_EQ(util::json::to_text(push_event_to_json(pushes[i])),
              fmt::format(R"({{"command":{{"Other":{}}},"type":"unknown","data":null}})", commands[i]));
  }
  // CAE= is base64 for the two body bytes 08 01.
  EXPECT_TRUE(capture.contains("wire receive unknown push packet: CAE= command=99"));
}

TEST(IntakeTest, KnownPushesAreTracedWithTheirInflatedBodies) {
  log::LogCapture capture;
  QuoteGateway gateway;
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  gateway.push(102, "\x08\x01\x10");
  gateway.push(102, "\x08\x01\x10", true);  // gzip body, inflated before it is traced
  gateway.push(98, "");
  // Three pushes go out but one event is awaited: the two with command 102 are expected to add
  // none, and the 98 push sent after them shows that both were handled.
  ASSERT_TRUE(eventually([&] { return w.pushes().size() == 1; }));
  // The prefix stops before the value of body_len, so it counts the plain and the gzip push alike,
  // whatever length each line gives.
  EXPECT_EQ(count_prefix(capture, "wire receive push packet: PushPacket { command: 102, metadata_len: 0, body_len: "),
            2u);
  EXPECT_TRUE(capture.contains(
      "wire receive push packet: PushPacket { command: 102, metadata_len: 0, body_len: 3, metadata: [], body: [8, 1, 16] }"));
}

TEST(IntakeTest, BrokenMessagesAreLoggedAndTheNextOneIsHandled) {
  log::LogCapture capture;
  QuoteGateway gateway;
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  struct Case {
    std::string bytes;
    std::string first_line;
    std::string second_line;
  };
  // Explicit lengths keep the zero bytes inside the literals. In the third row 0x23 is packet type
  // 3 with the gzip bit set, over a body that is not gzip. The last row is a response whose 12
  // bytes of fields claim a 9-byte body, of which 5 bytes follow.
  const std::vector<Case> cases = {
      {"\x05", "receive binary packet: BQ==",
       "fail to parse binary packet: Parse error: Could not match enum variant id = 5 on enum `PacketType`"},
      // A 7-byte push that claims a 16 MB body.
      {std::string("\x03\x66\x00\x00\xff\xff\xff", 7), "receive binary packet: A2YAAP///w==",
       "fail to parse binary packet: Not enough data, need 8 bits (or 1 bytes)"},
      {QuoteGateway::push_bytes(101, "not gzip").replace(0, 1, "\x23"), "receive binary packet: I2UAAAAACG5vdCBnemlw",
       "fail to parse binary packet: invalid gzip header"},
      // A broken answer to Authenticate or Reconnect keeps its bytes out of the log.
      {std::string("\x02\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x09sessi", 17), "receive binary packet: ",
       "fail to parse binary packet: Not enough data, need 8 bits (or 1 bytes)"},
  };
  for (const auto& c : cases) {
    // Two rows expect the same error text, so lines left from an earlier row must not satisfy a
    // later one.
    capture.clear();
    const auto before = w.pushes().size();
    gateway.send_raw(c.bytes);
    // The push after the broken message yields exactly one event, which shows that the receive
    // loop went on and that the log lines before it are complete.
    gateway.push(99, "");
    ASSERT_TRUE(eventually([&] { return w.pushes().size() == before + 1; })) << c.second_line;
    EXPECT_TRUE(capture.contains(c.first_line)) << c.first_line;
    EXPECT_TRUE(capture.contains(c.second_line)) << c.second_line;
  }
  capture.clear();
  gateway.server().send_text(gateway.server().connection_ids().back(), "text");
  gateway.push(99, "");
  // Four rows gave one event each and this push gives the fifth; the text frame itself adds none.
  ASSERT_TRUE(eventually([&] { return w.pushes().size() == cases.size() + 1; }));
  EXPECT_TRUE(capture.contains("wire doesn't support text message"));
}

TEST(IntakeTest, ResponsesFindTheirRequestOrAWarnLine) {
  log::LogCapture capture;
  QuoteGateway gateway;
  // Set before the request is made, so the gateway has its answer to command 19 ready.
  gateway.answer(19, GatewayAnswer{.status = 0, .body = "\x08\x07", .gzip = true});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  auto got = runtime::run(wire_request(w.wire, Command::QuoteDetail, std::nullopt, Bytes(), Bytes()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "\x08\x07");  // inflated before the request sees it
  // CAc= is base64 for 08 07, so the line shows the inflated body, not the gzip bytes.
  EXPECT_TRUE(capture.contains("ws receive response: CAc= command=19 request_id=1 response_code=0"));

  // The one request made so far had id 1 and is already answered, so ids 7, 8 and 9 match nothing
  // in flight and each one must leave its own line.
  for (std::uint32_t id : {7u, 8u, 9u}) gateway.respond(18, id, GatewayAnswer{.status = 8});
  gateway.push(99, "");
  ASSERT_TRUE(eventually([&] { return w.pushes().size() == 1; }));
  EXPECT_EQ(count_prefix(capture, "ws receive timeout response command=18 request_id="), 3u);
  EXPECT_TRUE(capture.contains("ws receive timeout response command=18 request_id=9 response_code=8"));

  // A request packet sent by the gateway is logged and dropped.
  gateway.send_raw(*packets::encode_request_packet(19, 5, "", "\x01", 1s));
  gateway.push(99, "");
  ASSERT_TRUE(eventually([&] { return w.pushes().size() == 2; }));
  // The 1s given to the encoder comes back as 1000 in the packet's millisecond field.
  EXPECT_TRUE(capture.contains(
      "wire receive request packet: RequestPacketOwned { command: 19, id: 5, timeout_in_ms: 1000, metadata_len: 0, "
      "body_len: 1, metadata: [], body: [1] }"));
}

// A wire without its receive task: the test plays the task's side of the intake (attach, a
// message taken, the run's end) by hand, and offers frames as an idle transport would.
struct TappedWire {
  // Stands between transport and receive task; a frame left in here counts as one that came
  // earlier.
  runtime::Channel<connection::TransportEvent> messages{connection::message_channel_capacity};
  runtime::Channel<PushEvent> pushes{push_channel_capacity};
  runtime::Channel<ConnectionState> states{connection::state_channel_capacity};
  WirePtr wire;
  runtime::Oneshot<ResponsePacket> answer;  // the request waiting under id 7

  TappedWire() {
    auto conn = connection::new_connection(connection::ConnectionKind::Counting, std::move(states.sender),
                                           messages.sender, {});
    wire = std::make_shared<Wire>(std::move(conn), std::map<std::string, std::string>{}, std::move(pushes.sender));
    // Id 7 is the id the tests put in their response frames. The deadline is the largest instant,
    // so the request cannot run out of time during a test.
    wire->inflight.insert(7, InflightRequest{std::move(answer.sender), runtime::Instant::max(), 1});
    // Done last, since the intake is handed the finished wire and the receiving end it has to
    // watch.
    wire->intake->attach(*wire, messages.receiver);
  }
  // Looks without waiting, so it must be called after the frame has been offered.
  bool answered() { return answer.receiver.try_receive().has_value(); }
};

// `poll_message` asks for a waker, but the test polls with a message already queued, so there is
// nothing to wake.
struct NeverWoken final : runtime::detail::Waker {
  bool wake() override { return false; }
  bool finished() const override { return false; }
};

// An answer may go straight to its request only while a receive task is attached, no earlier frame
// is queued and none is being handled; otherwise it would overtake frames that arrived first.
// Whatever is refused must stay unchanged, because it still has to go through the channel.
TEST(WireIntakeTest, AnAnswerIsTakenOnlyWithNothingBeforeIt) {
  using Event = connection::TransportEvent;
  const std::string answer = QuoteGateway::response_bytes(19, 7, GatewayAnswer{.body = "\x08\x07"});
  // The state the intake is put into before the frame is offered.
  enum class Before { nothing, queued_frame, frame_being_handled, handled_frame, task_gone };
  struct Case {
    std::string_view name;
    Before before;
    Event frame;
    bool taken;
  };
  const Case cases[] = {
      {"answer, task idle", Before::nothing, Event::binary(answer), true},
      {"gzip answer, task idle", Before::nothing,
       Event::binary(QuoteGateway::response_bytes(19, 7, GatewayAnswer{.body = "\x08\x07", .gzip = true})), true},
      {"answer behind a queued frame", Before::queued_frame, Event::binary(answer), false},
      {"answer while a frame is handled", Before::frame_being_handled, Event::binary(answer), false},
      {"answer once that frame is done", Before::handled_frame, Event::binary(answer), true},
      {"answer without a receive task", Before::task_gone, Event::binary(answer), false},
      {"push", Before::nothing, Event::binary(QuoteGateway::push_bytes(99, "")), false},
      {"text", Before::nothing, Event::text("{}"), false},
      {"not a packet", Before::nothing, Event::binary(std::string("\x07", 1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because a taken answer uses up the request waiting under id 7.
    TappedWire t;
    auto waker = std::make_shared<NeverWoken>();
    if (c.before == Before::queued_frame) ASSERT_TRUE(t.messages.sender.try_send(Event::binary(answer)));
    if (c.before == Before::frame_being_handled || c.before == Before::handled_frame) {
      ASSERT_TRUE(t.messages.sender.try_send(Event::binary(QuoteGateway::push_bytes(99, ""))));
      // Taking the message empties the channel but leaves the intake busy with that frame until
      // `run_ended`, which is what separates the two rows that share this branch.
      auto taken = t.wire->intake->poll_message(t.messages.receiver, waker);
      ASSERT_TRUE(taken && *taken);
      if (c.before == Before::handled_frame) t.wire->intake->run_ended();
    }
    if (c.before == Before::task_gone) t.wire->intake->detach();

    // Offered as a copy, since taking an answer may change the frame; the original serves for the
    // comparison below.
    Event frame = c.frame;
    EXPECT_EQ(t.wire->intake->try_take(frame), c.taken);
    EXPECT_EQ(t.answered(), c.taken);
    if (!c.taken) EXPECT_EQ(frame, c.frame);  // left as it was, for the channel
  }
}

TEST(WireIntakeTest, ABrokenAnswerIsTakenAndLoggedAsTheTaskWould) {
  log::LogCapture capture;
  TappedWire t;
  std::string broken = QuoteGateway::response_bytes(19, 7, GatewayAnswer{.body = "\x08\x07"});
  // The length field still claims two body bytes but one is left. The header byte is intact, so
  // the frame is still recognised as a response.
  broken.resize(broken.size() - 1);
  auto frame = connection::TransportEvent::binary(broken);
  // Taken means dealt with, not delivered: the error is logged here and the frame does not go to
  // the channel as well.
  EXPECT_TRUE(t.wire->intake->try_take(frame));
  EXPECT_FALSE(t.answered());
  EXPECT_TRUE(capture.contains("fail to parse binary packet: Not enough data, need 8 bits (or 1 bytes)"));
  // No complete response was read, so the request stays in flight.
  EXPECT_EQ(t.wire->inflight.size(), 1u);
}

}  // namespace
}  // namespace engine::ws::binary
