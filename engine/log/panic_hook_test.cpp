#include "engine/log/panic_hook.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/fault.h"

namespace engine::log {
namespace {

using runtime::describe_fault;
using engine::fault;
using engine::Fault;
using runtime::FaultHookScope;
using runtime::FaultInfo;

TEST(FaultTest, PanicHookLogsThenHandsOn) {
  LogCapture capture;
  std::vector<std::string> base_calls;
  FaultHookScope scope([&](const FaultInfo& info) { base_calls.emplace_back(info.text); });
  install_panic_hook();
  auto here = std::source_location::current();
  EXPECT_THROW(fault("app is not initialized", here), Fault);

  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::error);
  EXPECT_EQ(events[0].target, "marketcore");
  auto prefix = "panic occurred: " + describe_fault({"app is not initialized", here}) + ": ";
  ASSERT_EQ(events[0].message.substr(0, prefix.size()), prefix);
  auto trace = events[0].message.substr(prefix.size());
  EXPECT_NE(trace.find("0# "), std::string::npos) << "a stack trace follows: " << trace;
  EXPECT_EQ(base_calls, std::vector<std::string>{"app is not initialized"});
}

// The next hook (the report on standard error) is told whether the log took the trace.
TEST(FaultTest, PanicHookTellsTheNextHookWhetherTheLogHasTheTrace) {
  std::vector<bool> logged;
  FaultHookScope scope([&](const FaultInfo& info) { logged.push_back(info.trace_logged); });
  install_panic_hook();
  // Without a capture, whatever an earlier test left installed decides.
  const bool written_anyway = enabled(Level::error, "marketcore");
  EXPECT_THROW(fault("maybe logged"), Fault);
  {
    LogCapture capture;
    EXPECT_THROW(fault("logged"), Fault);
  }
  EXPECT_EQ(logged, (std::vector<bool>{written_anyway, true}));
}

TEST(FaultTest, TwoPanicHooksLogTwice) {
  LogCapture capture;
  FaultHookScope quiet;
  install_panic_hook();
  install_panic_hook();
  EXPECT_THROW(fault("twice"), Fault);
  EXPECT_EQ(capture.events().size(), 2u);
}

}  // namespace
}  // namespace engine::log
