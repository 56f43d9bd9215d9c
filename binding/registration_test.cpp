// Registration and the fault guard against a fake host table: which functions are created, in what
// order, where a pending exception stops registration, and what a fault inside an export throws.
#include "binding/registration.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "binding/fake_node_api.h"
#include "binding/js.h"
#include "engine/runtime/fault.h"

namespace binding {
namespace {

// What the fake host saw. Values are small integers cast to napi_value; strings are kept by id.
struct Host {
  // One Host is the record of one test. The fakes append to it in call order, so comparing the
  // vectors checks order as well as content.
  std::vector<std::string> created;    // native names passed to create_function
  std::vector<std::string> set_keys;   // keys passed to set_property
  std::vector<std::string> strings;    // every string created; a napi_value is 1 + its index
  int finalizers = 0;
  int fail_create_at = -1;             // create_function returns pending-exception at this call
  bool exception_pending = false;
  std::vector<std::pair<std::string, std::string>> thrown;  // (kind, message)
  int cleared = 0;
};
// The table entries are lambdas without captures, as plain function pointers require, so they
// reach the test's state through this pointer. The fixture sets it; a fake called outside a
// fixture's lifetime would dereference null.
Host* host = nullptr;

// The offset of one keeps the first string from being a null napi_value.
napi_value string_value(std::size_t index) { return reinterpret_cast<napi_value>(index + 1); }
// A null handle wraps to the largest index, so at() throws instead of reading outside the vector.
const std::string& string_of(napi_value v) { return host->strings.at(reinterpret_cast<std::size_t>(v) - 1); }

// Starts from the stub table and replaces just the entries these tests reach, so an unexpected
// host call shows up as a fault.
NodeApi fake_table() {
  NodeApi t = testing::stub_node_api();
  t.napi_create_function = [](napi_env, const char* name, std::size_t length, napi_callback, void*, napi_value* out) {
    // The size of created is the number of creations that succeeded so far. With fail_create_at =
    // 1 the first function is made and the second attempt fails; -1 matches no size, so nothing
    // fails.
    if (static_cast<int>(host->created.size()) == host->fail_create_at) return napi_pending_exception;
    host->created.emplace_back(name, length);
    *out = reinterpret_cast<napi_value>(0x100 + host->created.size());
    return napi_ok;
  };
  t.napi_add_finalizer = [](napi_env, napi_value, void*, node_api_nogc_finalize, void*, napi_ref*) {
    ++host->finalizers;
    return napi_ok;
  };
  t.napi_create_string_utf8 = [](napi_env, const char* text, std::size_t length, napi_value* out) {
    host->strings.emplace_back(text, length);
    *out = string_value(host->strings.size() - 1);
    return napi_ok;
  };
  t.napi_create_string_latin1 = t.napi_create_string_utf8;  // an ASCII text is made either way
  t.napi_set_property = [](napi_env, napi_value, napi_value key, napi_value) {
    host->set_keys.push_back(string_of(key));
    return napi_ok;
  };
  // Exports run as if called with no arguments and no bound data.
  t.napi_get_cb_info = [](napi_env, napi_callback_info, std::size_t* argc, napi_value*, napi_value*, void** data) {
    if (argc) *argc = 0;
    if (data) *data = nullptr;
    return napi_ok;
  };
  t.napi_is_exception_pending = [](napi_env, bool* result) {
    *result = host->exception_pending;
    return napi_ok;
  };
  // The handle given back is a fixed marker, not a string handle, so it must not go through
  // string_of.
  t.napi_get_and_clear_last_exception = [](napi_env, napi_value* out) {
    host->exception_pending = false;
    ++host->cleared;
    *out = reinterpret_cast<napi_value>(0x999);
    return napi_ok;
  };
  // An error is represented by its message's own handle, which lets napi_throw find the text
  // again.
  t.napi_create_error = [](napi_env, napi_value, napi_value message, napi_value* out) {
    *out = message;
    return napi_ok;
  };
  // A type error is the message handle with bit 0x10000 set. Message handle 0x1 becomes 0x10001,
  // and napi_throw reads the bit as the kind and the low 16 bits as the handle. This holds while a
  // test makes fewer than 0x10000 strings.
  t.napi_create_type_error = [](napi_env, napi_value, napi_value message, napi_value* out) {
    *out = reinterpret_cast<napi_value>(reinterpret_cast<std::uintptr_t>(message) | 0x10000);
    return napi_ok;
  };
  t.napi_throw = [](napi_env, napi_value error) {
    auto bits = reinterpret_cast<std::uintptr_t>(error);
    bool type_error = bits & 0x10000;
    host->thrown.emplace_back(type_error ? "TypeError" : "Error", string_of(reinterpret_cast<napi_value>(bits & 0xFFFF)));
    // As in a real host, a throw leaves the exception pending, which is what makes the guard clear
    // it before throwing another.
    host->exception_pending = true;
    return napi_ok;
  };
  return t;
}

// Installs the fake table for one test and points host at this test's own state. The destructor
// body runs before the members are destroyed, so host is already null when scope_ is torn down;
// nothing may call a fake from there.
class FakeRegistrationTest : public ::testing::Test {
 protected:
  FakeRegistrationTest() : scope_(fake_table()) { host = &state_; }
  ~FakeRegistrationTest() override { host = nullptr; }
  Host state_;
  engine::runtime::FaultHookScope quiet_faults_;
  testing::ScopedNodeApi scope_;
};

napi_value noop(CallContext& cx) { return js_new_string(cx.env(), "ok"); }

// The row without a callback sits between others, so the order test also shows that skipping it
// neither stops registration nor shifts the later names.
constexpr ExportRow rows[] = {
    {"first", "mod::first", &export_callback<noop>},
    {"absent", "mod::absent", nullptr},
    {"second", "mod::second", &export_callback<noop>},
    {"third", "mod::third", &export_callback<noop>},
};

TEST_F(FakeRegistrationTest, CreatesRowsWithCallbacksInOrder) {
  EXPECT_TRUE(register_module(nullptr, nullptr, rows));
  EXPECT_EQ(state_.created, (std::vector<std::string>{"mod::first", "mod::second", "mod::third"}));
  EXPECT_EQ(state_.set_keys, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(state_.finalizers, 3);
}

// The row without a callback makes no create call, so call 1 is mod::second. It fails, mod::third
// is never tried, and the empty thrown list shows that registration adds no error of its own to
// the pending one.
TEST_F(FakeRegistrationTest, PendingExceptionStopsQuietlyKeepingEarlierExports) {
  state_.fail_create_at = 1;
  EXPECT_FALSE(register_module(nullptr, nullptr, rows));
  EXPECT_EQ(state_.set_keys, (std::vector<std::string>{"first"}));
  EXPECT_TRUE(state_.thrown.empty());
}

// The last case is not valid UTF-8, so it counts as unreadable and is replaced; a readable value
// stays, even 0.
TEST_F(FakeRegistrationTest, StackTraceSwitchIsSetOnlyWhenUnsetOrUnreadable) {
  const char* name = engine::runtime::stack_trace_switch;
  struct Case {
    const char* before;  // null: unset
    const char* after;
  } cases[] = {{nullptr, "1"}, {"0", "0"}, {"full", "full"}, {"\xff\xfe", "1"}};
  // Each round sets its own starting value, because the call in the previous round may have
  // changed the process environment. The empty table leaves just the setup steps to run.
  for (const auto& c : cases) {
    if (c.before) ::setenv(name, c.before, 1);
    else ::unsetenv(name);
    register_module(nullptr, nullptr, std::span<const ExportRow>{});
    EXPECT_STREQ(std::getenv(name), c.after) << (c.before ? c.before : "(unset)");
  }
}

// engine::fault does not return, so these bodies need no return statement.
napi_value faults_with_text(CallContext&) { engine::fault("broken invariant"); }
napi_value faults_without_text(CallContext&) { engine::fault(""); }
// Faults while a JavaScript exception is already pending, the one case where the guard has to
// clear before it can throw.
napi_value throws_then_faults(CallContext& cx) {
  js_throw_type_error(cx.env(), "first");
  engine::fault("second");
}
napi_value throws_other(CallContext&) { throw std::runtime_error("not a fault"); }
napi_value throws_unknown(CallContext&) { throw 42; }

// Each body must end in a null result and a thrown error. A fault or exception without usable text
// gets the fixed message, and for throws_then_faults both throws are recorded with one clear
// between them.
TEST_F(FakeRegistrationTest, FaultGuardThrowsOneErrorWithTheFaultText) {
  struct Case {
    ExportBody body;
    std::vector<std::pair<std::string, std::string>> thrown;
    int cleared;
  } cases[] = {
      {faults_with_text, {{"Error", "broken invariant"}}, 0},
      {faults_without_text, {{"Error", "internal error in Lumo module"}}, 0},
      {throws_then_faults, {{"TypeError", "first"}, {"Error", "second"}}, 1},
      {throws_other, {{"Error", "not a fault"}}, 0},
      {throws_unknown, {{"Error", "internal error in Lumo module"}}, 0},
  };
  for (const auto& c : cases) {
    // Resets the record in place; host still points at state_, so the fakes need no new wiring.
    state_ = Host{};
    EXPECT_EQ(run_export(nullptr, nullptr, c.body), nullptr);
    EXPECT_EQ(state_.thrown, c.thrown);
    EXPECT_EQ(state_.cleared, c.cleared);
  }
}

TEST_F(FakeRegistrationTest, EntryNeverLetsAFaultEscape) {
  // The stubbed table faults on the first call the entry makes; the entry still returns exports.
  testing::ScopedNodeApi stubs(testing::stub_node_api());
  auto exports = reinterpret_cast<napi_value>(0x42);
  EXPECT_EQ(register_entry(nullptr, exports, rows), exports);
}

}  // namespace
}  // namespace binding
