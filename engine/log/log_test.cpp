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

}  // namespace
}  // namespace engine::log
