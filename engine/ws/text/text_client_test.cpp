/*
 * Covers the start of a text client, with the placeholder and with an installed message task, and
 * the replaceable factory behind the text URL source. The message task is detached and gives no
 * handle to wait on, so a captured log line shows when the placeholder ends. The installed task
 * and the factory are process-wide, so the tests that replace them put the default back.
 */
#include "engine/ws/text/text_client.h"

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"
#include "engine/ws/text/url_source.h"

namespace engine::ws::text {
namespace {

using runtime::eventually;

// Counts whole-text matches; each comparison adds its own result, 0 or 1.
std::size_t count(const log::LogCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message == message;
  return n;
}

TEST(TextClient, PlaceholderDropsMessagesUntilTheEventReceiverGoes) {
  log::LogCapture capture;
  // Wrapped in a coroutine because the start spawns the message task and must happen on the engine
  // runtime.
  auto started = runtime::run([]() -> runtime::Task<StartedTextClient> { co_return text_client_start(); }());
  ASSERT_TRUE(started.client && started.client->connection);
  EXPECT_EQ(started.client->connection->kind, connection::ConnectionKind::Plain);

  // Messages are taken and dropped: more than the channel holds go through.
  auto tx = started.client->connection->message_tx;
  // The sender is a parameter and not a capture, because a coroutine keeps its parameters in its
  // own frame. Moving it in also leaves no sender in the test that would hold the channel open
  // later.
  EXPECT_TRUE(runtime::run([](runtime::Sender<TransportEvent> s) -> runtime::Task<bool> {
    for (int i = 0; i < 3000; ++i) {
      // On a channel nobody reads, this send would wait once the channel is full and the test
      // would hang here.
      if (!co_await s.send(TransportEvent::text("{}"))) co_return false;
    }
    co_return true;
  }(std::move(tx))));
  // The message channel ends with the client; the task goes on while its events are read.
  started.client.reset();
  EXPECT_EQ(count(capture, "exit text message task"), 0u);

  { auto gone = std::move(started.events); }
  ASSERT_TRUE(eventually([&] { return count(capture, "exit text message task") == 1; }));
}

TEST(TextClient, InstalledMessageTaskReplacesThePlaceholder) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  set_text_message_task([seen](runtime::Receiver<TransportEvent> messages,
                               runtime::Sender<binary::PushEvent> events) -> runtime::Task<void> {
    while (auto m = co_await messages.receive()) {
      seen->fetch_add(1);
      binary::PushEvent event;
      event.type = "seen";
      (void)co_await events.send(std::move(event));
    }
  });
  auto started = runtime::run([]() -> runtime::Task<StartedTextClient> { co_return text_client_start(); }());
  // The client has already copied its task, so it keeps the installed one. Resetting before the
  // assertions means a failed one cannot leave the task in place for other tests.
  set_text_message_task({});
  ASSERT_TRUE(runtime::run(started.client->connection->message_tx.send(TransportEvent::text("{}"))));
  auto event = runtime::run(started.events.receive());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "seen");
  EXPECT_EQ(seen->load(), 1);
}

TEST(TextUrlSource, PlaceholderKeepsTheUrlAndRefusesOneThatDoesNotParse) {
  auto good = runtime::run(text_url_source("wss://quote.example/ws?x=1")());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->text(), "wss://quote.example/ws?x=1");

  auto bad = runtime::run(text_url_source("not a url")());
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is_other());
  EXPECT_EQ(bad.error().as_other().code, api::http::ErrorCode::General);
  EXPECT_TRUE(bad.error().as_other().reason.starts_with("invalid text ws url: ")) << bad.error().as_other().reason;
  // Some parser text must follow the prefix, but its wording is left open.
  EXPECT_GT(bad.error().as_other().reason.size(), std::string_view("invalid text ws url: ").size());
}

TEST(TextUrlSource, FactoryIsReplaceable) {
  set_text_url_source_factory([](std::string url) -> connection::UrlSource {
    return [url]() -> api::http::AsyncResult<api::http::Url> { co_return api::http::Url::parse(url + "?token=t").value(); };
  });
  auto got = runtime::run(text_url_source("wss://quote.example/ws")());
  // Reset before the assertions, for they may leave the test early.
  set_text_url_source_factory({});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "wss://quote.example/ws?token=t");
  EXPECT_EQ(runtime::run(text_url_source("wss://quote.example/ws")())->text(), "wss://quote.example/ws");
}

}  // namespace
}  // namespace engine::ws::text
