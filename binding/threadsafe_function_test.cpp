#include "binding/threadsafe_function.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binding/fake_node_api.h"

namespace binding {
namespace {

// A host that queues every call of the function and lets the test run the queue (as the
// JavaScript thread would) or drop it (as a teardown does: the call runs without an environment).
struct Host {
  napi_threadsafe_function_call_js call_js = nullptr;
  void* context = nullptr;
  napi_finalize finalize = nullptr;
  void* finalize_data = nullptr;
  std::vector<void*> queued;
  napi_status answer = napi_ok;
};
Host* g_host = nullptr;

NodeApi queuing_host() {
  NodeApi t = testing::stub_node_api();
  t.napi_create_string_utf8 = [](napi_env, const char*, std::size_t, napi_value* out) {
    *out = reinterpret_cast<napi_value>(1);
    return napi_ok;
  };
  t.napi_create_string_latin1 = t.napi_create_string_utf8;  // an ASCII text is made either way
  t.napi_create_threadsafe_function = [](napi_env, napi_value, napi_value, napi_value, std::size_t, std::size_t,
                                         void* finalize_data, napi_finalize finalize, void* context,
                                         napi_threadsafe_function_call_js call_js, napi_threadsafe_function* out) {
    g_host->finalize = finalize;
    g_host->finalize_data = finalize_data;
    g_host->call_js = call_js;
    g_host->context = context;
    *out = reinterpret_cast<napi_threadsafe_function>(1);
    return napi_ok;
  };
  t.napi_call_threadsafe_function = [](napi_threadsafe_function, void* data, napi_threadsafe_function_call_mode) {
    if (g_host->answer != napi_ok) return g_host->answer;
    g_host->queued.push_back(data);
    return napi_ok;
  };
  t.napi_release_threadsafe_function = [](napi_threadsafe_function, napi_threadsafe_function_release_mode) { return napi_ok; };
  // What the JavaScript thread's run of a closure asks: a live environment, no pending exception.
  t.napi_get_undefined = [](napi_env, napi_value* out) {
    *out = reinterpret_cast<napi_value>(2);
    return napi_ok;
  };
  t.napi_strict_equals = [](napi_env, napi_value, napi_value, bool* out) {
    *out = true;
    return napi_ok;
  };
  t.napi_is_exception_pending = [](napi_env, bool* out) {
    *out = false;
    return napi_ok;
  };
  return t;
}

napi_env const live_env = reinterpret_cast<napi_env>(0x10);

struct ThreadsafeFunctionTest : ::testing::Test {
  Host host;
  testing::ScopedNodeApi api{queuing_host()};
  std::shared_ptr<ThreadsafeFunction> function;
  std::vector<std::string> ran;

  ThreadsafeFunctionTest() {
    g_host = &host;
    function = ThreadsafeFunction::create(live_env);
  }
  ~ThreadsafeFunctionTest() override {
    drain(nullptr);
    function.reset();
    host.finalize(nullptr, host.finalize_data, nullptr);  // the host is done with the function
    g_host = nullptr;
  }

  // Hands every queued host call to the function: with an environment they run, without one they
  // are dropped.
  void drain(napi_env env) {
    std::vector<void*> calls;
    calls.swap(host.queued);
    for (void* data : calls) host.call_js(env, nullptr, host.context, data);
  }
  JsClosure note(std::string name) {
    return [this, name = std::move(name)](napi_env) { ran.push_back(name); };
  }
};

// Settles sent while a batch waits share its one host call and run in the order sent; a plain send
// behind a waiting batch joins it (so it cannot overtake what came before); once the batch ran, the
// next send starts a new one, and a plain send with no batch waiting is a host call of its own.
TEST_F(ThreadsafeFunctionTest, BatchesShareOneHostCallAndKeepTheOrderSent) {
  ASSERT_TRUE(function->send_batched(note("a")));
  ASSERT_TRUE(function->send_batched(note("b")));
  ASSERT_TRUE(function->send(note("plain behind the batch")));
  ASSERT_TRUE(function->send_batched(note("c")));
  EXPECT_EQ(host.queued.size(), 1u);
  drain(live_env);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "plain behind the batch", "c"}));

  ran.clear();
  ASSERT_TRUE(function->send(note("plain alone")));
  ASSERT_TRUE(function->send_batched(note("d")));
  ASSERT_TRUE(function->send_batched(note("e")));
  EXPECT_EQ(host.queued.size(), 2u);
  drain(live_env);
  EXPECT_EQ(ran, (std::vector<std::string>{"plain alone", "d", "e"}));
}

// A closure of a batch that sends again starts the next batch: it runs in a later turn, never
// inside the batch being run.
TEST_F(ThreadsafeFunctionTest, ASendFromARunningBatchGoesToTheNextOne) {
  ASSERT_TRUE(function->send_batched([this](napi_env) {
    ran.push_back("first");
    EXPECT_TRUE(function->send_batched(note("sent while running")));
  }));
  drain(live_env);
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
  EXPECT_EQ(host.queued.size(), 1u);
  drain(live_env);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "sent while running"}));
}

// A batch the host drops unrun (teardown) drops its closures unrun, and the function batches anew
// afterwards; a host that refuses the call fails the send and drops the closure at once.
TEST_F(ThreadsafeFunctionTest, DroppedAndRefusedBatchesDropTheirClosuresUnrun) {
  struct Case {
    const char* name;
    napi_status answer;
    bool sent;
  };
  const Case cases[] = {{"dropped by the host", napi_ok, true}, {"refused, the function closing", napi_closing, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> alive = owned;
    host.answer = c.answer;
    EXPECT_EQ(static_cast<bool>(function->send_batched([this, owned = std::move(owned)](napi_env) { ran.push_back("x"); })),
              c.sent);
    if (c.sent) {
      EXPECT_FALSE(alive.expired());
      drain(nullptr);
    }
    EXPECT_TRUE(alive.expired()) << "the closure is gone";
    EXPECT_TRUE(ran.empty());
  }
  // The refused call closed the function: nothing is queued any more.
  EXPECT_FALSE(function->send_batched(note("after closing")));
  EXPECT_FALSE(function->send(note("after closing")));
  EXPECT_TRUE(host.queued.empty());
}

// After a dropped batch the next one is queued and runs.
TEST_F(ThreadsafeFunctionTest, ABatchAfterADroppedOneRuns) {
  ASSERT_TRUE(function->send_batched(note("dropped")));
  drain(nullptr);
  ASSERT_TRUE(function->send_batched(note("runs")));
  EXPECT_EQ(host.queued.size(), 1u);
  drain(live_env);
  EXPECT_EQ(ran, (std::vector<std::string>{"runs"}));
}

// Idle means no host call waits: a plain closure or a batch queued keeps it busy until the host has
// run or dropped that call (the channel's last release unreferences at once only when idle).
TEST_F(ThreadsafeFunctionTest, IdleOnlyWhenNoHostCallWaits) {
  struct Case {
    const char* name;
    bool batched;
    bool run;
  };
  const Case cases[] = {{"plain, run", false, true},
                        {"plain, dropped", false, false},
                        {"batch, run", true, true},
                        {"batch, dropped", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(function->idle());
    ASSERT_TRUE(c.batched ? function->send_batched(note("one")) : function->send(note("one")));
    if (c.batched) ASSERT_TRUE(function->send_batched(note("two")));
    EXPECT_FALSE(function->idle());
    drain(c.run ? live_env : nullptr);
    EXPECT_TRUE(function->idle());
  }
  host.answer = napi_closing;
  EXPECT_FALSE(function->send(note("refused")));
  EXPECT_TRUE(function->idle()) << "a refused call is not waiting";
}

}  // namespace
}  // namespace binding
