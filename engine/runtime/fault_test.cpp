#include "engine/runtime/fault.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine::runtime {
namespace {

// Records the order in which hooks see a fault.
struct Recorder {
  std::vector<std::string> calls;
  FaultHook hook(std::string name, bool pass_on = true) {
    return [this, name, pass_on](const FaultInfo& info, const FaultReport& previous) {
      calls.push_back(name + ":" + std::string(info.text));
      if (pass_on) previous(info);
    };
  }
};

TEST(FaultTest, HooksRunNewestFirstEachHandingOnToThePrevious) {
  Recorder r;
  FaultHookScope scope([&](const FaultInfo& info) { r.calls.push_back("base:" + std::string(info.text)); });
  install_fault_hook(r.hook("first"));
  install_fault_hook(r.hook("second"));
  EXPECT_THROW(fault("broken"), Fault);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"second:broken", "first:broken", "base:broken"}));

  // A hook that does not hand on ends the chain there.
  r.calls.clear();
  install_fault_hook(r.hook("stopper", false));
  EXPECT_THROW(fault("again"), Fault);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"stopper:again"}));
}

TEST(FaultTest, FaultThrowsAReportedFaultWithItsTextAndPlace) {
  FaultHookScope quiet;
  auto here = std::source_location::current();
  try {
    fault("invariant broken", here);
    FAIL();
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "invariant broken");
    EXPECT_EQ(f.where().line(), here.line());
    EXPECT_TRUE(f.reported());
  }
  EXPECT_FALSE(Fault("plain", here).reported());
}

TEST(FaultTest, DescriptionIsPlaceThenTextOnItsOwnLine) {
  auto here = std::source_location::current();
  auto place = std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" + std::to_string(here.column());
  EXPECT_EQ(describe_fault({"", here}), place);
  EXPECT_EQ(describe_fault({"app is not initialized", here}), place + "\napp is not initialized");
}

TEST(FaultTest, ThrowingHookDoesNotEscape) {
  std::vector<std::string> calls;
  FaultHookScope scope([&](const FaultInfo&) { calls.push_back("base"); });
  install_fault_hook([](const FaultInfo&, const FaultReport&) { throw std::runtime_error("hook broke"); });
  EXPECT_THROW(fault("x"), Fault);  // the Fault, not the hook's exception
}

// With no hook installed, the process default writes the report to standard error, with a stack
// trace when the switch is on.
TEST(FaultTest, DefaultReportGoesToStandardError) {
  for (const char* sw : {"0", "1"}) {
    SCOPED_TRACE(sw);
    ::setenv(stack_trace_switch, sw, 1);
    ::testing::internal::CaptureStderr();
    auto here = std::source_location::current();
    EXPECT_THROW(fault("to standard error", here), Fault);
    auto out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("fault at " + describe_fault({"to standard error", here})), std::string::npos) << out;
    EXPECT_EQ(out.find("stack backtrace:") != std::string::npos, std::string(sw) == "1") << out;
  }
  ::unsetenv(stack_trace_switch);
}

// A hook that wrote the trace to the log says so; the report on standard error then leaves it out.
TEST(FaultTest, DefaultReportLeavesOutATraceTheLogHas) {
  ::setenv(stack_trace_switch, "1", 1);
  install_fault_hook([](const FaultInfo& info, const FaultReport& previous) {
    FaultInfo logged = info;
    logged.trace_logged = true;
    previous(logged);
  });
  ::testing::internal::CaptureStderr();
  auto here = std::source_location::current();
  EXPECT_THROW(fault("logged elsewhere", here), Fault);
  auto out = ::testing::internal::GetCapturedStderr();
  ::unsetenv(stack_trace_switch);
  EXPECT_EQ(out, "fault at " + describe_fault({"logged elsewhere", here}) + "\n");
}

// A refused argument is thrown as a Fault that needs no report, and runs no hook.
TEST(FaultTest, RefusalRunsNoHook) {
  int hooks = 0;
  FaultHookScope scope([&](const FaultInfo&) { ++hooks; });
  try {
    refuse("base url doesn't support query");
    ADD_FAILURE() << "nothing thrown";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "base url doesn't support query");
    EXPECT_TRUE(f.reported());
    EXPECT_NE(dynamic_cast<const Refusal*>(&f), nullptr);
  }
  EXPECT_EQ(hooks, 0);
}

TEST(FaultTest, HooksMayRunOnSeveralThreadsAtOnce) {
  std::atomic<int> seen{0};
  FaultHookScope scope([&](const FaultInfo&) { ++seen; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) EXPECT_THROW(fault("concurrent"), Fault);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.load(), 200);
}

}  // namespace
}  // namespace engine::runtime
