/*
 * Checks when debug lines are written and how they look, by changing the environment variable
 * around calls and collecting what reaches the sink.
 */
#include "traybar/core/debug_log.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace traybar::core {
namespace {

// Stores copies, since the view points into a string that lives only during the `log` call.
struct Lines : LogSink {
  void log(std::string_view message) override { got.emplace_back(message); }
  std::vector<std::string> got;
};

TEST(DebugLog, WritesOnlyWhenTrayDebugIsExactlyTrue) {
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"true", true}, {"TRUE", false}, {"True", false}, {"true ", false},
               {"1", false},   {"", false},     {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    mc::testing::ScopedEnv env("trayDebug", c.value);
    Lines sink;
    DebugLog debug(sink);
    debug("showMenuForLogo");
    // Braces inside an argument are not format syntax, so the doubled ones come out unchanged;
    // `{:f}` prints six decimals.
    debug("screen {} frame {}, origin y: {:f}", 0, "{{0, 0}, {1440, 900}}", 0.0);
    if (c.on) {
      EXPECT_EQ(sink.got, (std::vector<std::string>{"Debug Messag: showMenuForLogo",
                                                    "Debug Messag: screen 0 frame {{0, 0}, {1440, 900}}, origin y: 0.000000"}));
    } else {
      EXPECT_TRUE(sink.got.empty());
    }
  }
}

// The same `DebugLog` object is used throughout, so a switch read once at construction or at the
// first call would fail here: "second" comes after the variable's scope has ended.
TEST(DebugLog, ReadsTheEnvironmentOnEveryCall) {
  Lines sink;
  DebugLog debug(sink);
  {
    mc::testing::ScopedEnv on("trayDebug", "true");
    debug("first");
  }
  debug("second");
  EXPECT_EQ(sink.got, std::vector<std::string>{"Debug Messag: first"});
}

}  // namespace
}  // namespace traybar::core
