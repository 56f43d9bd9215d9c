/*
 * Checks that events of the LOG_* macros reach a LogCapture only while it lives, with their
 * arguments formatted in, and that an event nobody takes does not evaluate its arguments. Both
 * tests count on no process logger being installed, so without a capture even error events are
 * off.
 */
#include "engine/log/log.h"

#include <gtest/gtest.h>

#include "engine/log/capture.h"

namespace engine::log {
namespace {

TEST(LogCapture, RecordsFormattedEventsOnlyWhileAlive) {
  LOG_INFO("engine::test", "dropped {}", 1);
  {
    LogCapture capture;
    LOG_INFO("engine::test", "fail to open websocket {}", "wss://x");
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].target, "engine::test");
    EXPECT_TRUE(capture.contains("fail to open websocket wss://x"));
  }
  EXPECT_FALSE(enabled(Level::error, "engine::test"));
}

TEST(LogMacros, FilteredOutEventsEvaluateNoArguments) {
  int evaluated = 0;
  auto costly = [&] { return ++evaluated; };
  LOG_TRACE("engine::test", "value {}", costly());
  LOG_ERROR("hyper::client", "value {}", costly());  // no logger takes libraries' events here
  EXPECT_EQ(evaluated, 0);
  {
    LogCapture capture;
    // The same call as before the capture; now it runs `costly` once, which moves the counter from
    // 0 to 1.
    LOG_TRACE("engine::test", "value {}", costly());
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(capture.contains("value 1"));
    // Long messages are formatted whole.
    const std::string long_text(2000, 'x');
    LOG_INFO("engine::test", "{}{}", long_text, "!");
    EXPECT_TRUE(capture.contains(long_text + "!"));
  }
}

}  // namespace
}  // namespace engine::log
