/*
 * Tests the user-state merge and mutation as plain functions, then the login, refresh and logout
 * tasks against a test back-end. The task tests hold the member answer behind a gate, wait until
 * the request has reached the server, act in between, and only then open the gate, so the
 * interleaving is fixed rather than left to timing. Results are read from snapshots of the state
 * cell and from a watcher that tells whether a write woke it.
 */
#include "engine-signal/app/user_tasks.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine-signal/app/app_test_support.h"
#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::app {
namespace {

using mc::testing::HttpReply;
using testing::AppFixture;
using testing::eventually;
using testing::TestBackend;
namespace user = engine::components::user;

// Runs a task without a result to its end by wrapping it in one that returns 0. `make` is passed
// as a parameter, so it lives in the coroutine frame until the awaited task is done; a capture
// would live only in the lambda object.
template <class F>
void run_task(F make) {
  rt::run([](F make) -> rt::Task<int> {
    co_await make();
    co_return 0;
  }(std::move(make)));
}

// An otherwise empty state with a member uuid and one "zq" account per aaid, keyed by the pair of
// channel and aaid.
UserState state_with(std::string uuid, std::vector<std::string> aaids) {
  UserState s = user::empty_user_state();
  s.member.uuid = std::move(uuid);
  for (auto& aaid : aaids) {
    user::Account a;
    a.account_channel = "zq";
    a.aaid = aaid;
    s.accounts.emplace(user::AccountKey{"zq", aaid}, a);
  }
  return s;
}

TEST(MergeTest, OnlyMemberAndSettingsCountAsChanges) {
  struct Case {
    const char* name;
    UserState current;
    UserState loaded;
    bool changed;
    std::vector<std::string> accounts_after;
  };
  auto with_setting = [](UserState s) {
    s.setting.lang = "zh-HK";
    return s;
  };
  // Row two: accounts a2 against a1 are no change, so a1 stays. Row three: the member changes, but
  // the empty loaded map leaves a1 in place. Row four: the changed settings bring a2 along.
  std::vector<Case> cases = {
      {"equal", state_with("u", {"a1"}), state_with("u", {"a1"}), false, {"a1"}},
      {"accounts alone differ", state_with("u", {"a1"}), state_with("u", {"a2"}), false, {"a1"}},
      {"member differs, no accounts loaded", state_with("u", {"a1"}), state_with("v", {}), true, {"a1"}},
      {"settings differ", state_with("u", {"a1"}), with_setting(state_with("u", {"a2"})), true, {"a2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on the current state only, so a merge that copied the loaded state whole would lose it.
    c.current.account_context.aaid = "kept";
    UserState before = c.current;
    EXPECT_EQ(merge_user_state(c.current, c.loaded), c.changed);
    std::vector<std::string> aaids;
    for (const auto& [key, _] : c.current.accounts) aaids.push_back(key.second);
    EXPECT_EQ(aaids, c.accounts_after);
    EXPECT_EQ(c.current.account_context.aaid, std::optional<std::string>("kept"));
    if (!c.changed) EXPECT_EQ(c.current, before);
    else EXPECT_EQ(c.current.member, c.loaded.member);
  }
}

TEST(MutationTest, ChangesOnlyWhatDiffers) {
  struct Case {
    std::string_view json;
    bool changed;
    std::function<void(const UserState&)> check;
  };
  // The rows start from the empty user state, so false in the second row also shows that "zq" and
  // "--" are its starting values. An empty aaid is no change there either, as the aaid is already
  // none.
  std::vector<Case> cases = {
      {"{}", false, nullptr},
      {R"({"account_channel": "zq", "currency": "--"})", false, nullptr},
      {R"({"aaid": "a1", "currency": "HKD"})", true,
       [](const UserState& s) {
         EXPECT_EQ(s.account_context.aaid, std::optional<std::string>("a1"));
         EXPECT_EQ(s.account_context.base_currency, engine::components::markets::parse_currency("HKD"));
       }},
      {R"({"aaid": ""})", false, [](const UserState& s) { EXPECT_FALSE(s.account_context.aaid.has_value()); }},
      {R"({"cost_type": "2", "asset_us_pretrade_close_on": true, "asset_us_overnightprice": true})", true,
       [](const UserState& s) {
         EXPECT_EQ(s.setting.cost_type, engine::helper::decode::CostType::dilute);
         EXPECT_TRUE(s.setting.asset_us_prepostprice);
         EXPECT_TRUE(s.account_context.asset_us_overnightprice);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = parse_user_mutation(c.json);
    ASSERT_TRUE(m.has_value()) << m.error();
    UserState s = user::empty_user_state();
    EXPECT_EQ(apply_user_mutation(s, *m), c.changed);
    if (c.check) c.check(s);
  }
  // "currency" is an alias of "base_currency", so giving both fills one field twice and the parse
  // fails.
  EXPECT_FALSE(parse_user_mutation(R"({"currency": "HKD", "base_currency": "USD"})").has_value());
}

class UserTasksTest : public AppFixture {
 protected:
  // The tests here share one successful logout answer; the member and account routes are added by
  // `serve_member`.
  UserTasksTest() { backend.server.on("/v1/auth/logout", TestBackend::ok("null")); }

  // The member route answers once the gate opens.
  void serve_member(std::optional<mc::testing::Gate> hold = std::nullopt, std::string uuid = "u-1") {
    // The handler keeps its own copies of the gate and the uuid, since it runs after this call has
    // returned. Without a gate the answer goes out at once.
    backend.server.on("/v1/member/info", [hold, uuid](const mc::testing::HttpRequest&) {
      HttpReply reply = TestBackend::ok(R"({"member": {"uuid": ")" + uuid +
                                        R"(", "member_id": "m-1", "nickname": "n", "email": "e", "mobile": "p", "country_code": 1}, "setting": null})");
      reply.hold_head = hold;
      return reply;
    });
    // The account list is never held, so the member answer alone decides when a gated load can
    // finish.
    backend.server.on("/v3/account/list", TestBackend::ok(std::string(user::testing::account_list_json)));
  }
};

TEST_F(UserTasksTest, AMutationMadeDuringASlowRefreshIsKept) {
  mc::testing::Gate late;
  serve_member(late);
  auto app = create_app();
  auto refreshing = rt::start([](std::shared_ptr<App> app) -> rt::Task<int> {
    co_await refresh_task(std::move(app), Refresh{});
    co_return 0;
  }(app));
  // Once the request has arrived the load is surely under way, so the mutation below falls between
  // its start and its merge.
  ASSERT_TRUE(backend.server.wait_for_requests(1));
  mutate_user_state(app->signal(), *parse_user_mutation(R"({"aaid": "a1", "account_channel": "lb"})"));
  late.open();
  ASSERT_EQ(refreshing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto state = snapshot_user_state(app->signal());
  EXPECT_EQ(state.member.uuid, "u-1");
  EXPECT_EQ(state.accounts.size(), 1u);
  // The merge takes member, settings and accounts but never the account context, so both mutated
  // values survive.
  EXPECT_EQ(state.account_context.aaid, std::optional<std::string>("a1"));
  EXPECT_EQ(state.account_context.account_channel, "lb");
}

TEST_F(UserTasksTest, AMemberAnswerHeldAcrossALogoutLeavesTheStateEmpty) {
  mc::testing::Gate late;
  serve_member(late);
  auto app = create_app();
  // Gives the account context a value, so the end of the test can tell a reset that keeps it from
  // one that clears everything.
  mutate_user_state(app->signal(), *parse_user_mutation(R"({"aaid": "a1"})"));
  auto logging_in = rt::start([](std::shared_ptr<App> app) -> rt::Task<int> {
    co_await logged_in_task(std::move(app));
    co_return 0;
  }(app));
  // The load records the generation before it sends anything, so at this point it holds the value
  // from before the logout.
  ASSERT_TRUE(backend.server.wait_for_requests(1));
  // The logout runs to its end while the member answer is still held; the generation it raised
  // makes the late merge drop out.
  run_task([app] { return logout_task(app); });
  late.open();
  ASSERT_EQ(logging_in.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto state = snapshot_user_state(app->signal());
  EXPECT_EQ(state.member, user::Member{});
  EXPECT_TRUE(state.accounts.empty());
  EXPECT_EQ(state.account_context.aaid, std::optional<std::string>("a1"));
  // The logout left nothing in the session store, and the late answer put nothing back.
  EXPECT_TRUE(backend.store->values.empty());
}

TEST_F(UserTasksTest, LoginRefreshAndLogoutWakeWatchersOnlyOnChanges) {
  serve_member();
  auto app = create_app();
  boost::asio::io_context ctx;
  // A new watcher yields the current value first. Taking it here leaves only later writes for
  // `woken` to report.
  auto watch = app->signal().user_state().watch();
  (void)rt::block_on(ctx, watch.next());
  // Looks without waiting. A look that finds a change also uses it up, so each check covers the
  // writes since the last one.
  auto woken = [&] { return watch.poll_select(nullptr).has_value(); };

  run_task([app] { return logged_in_task(app); });
  EXPECT_TRUE(woken());
  EXPECT_EQ(snapshot_user_state(app->signal()).member.uuid, "u-1");
  // The same user again: nothing written, nobody woken; the refresh still runs the components.
  run_task([app] { return refresh_task(app, Refresh{}); });
  EXPECT_FALSE(woken());

  // Logout: the empty state with the context kept, twice (each wakes the watchers).
  mutate_user_state(app->signal(), *parse_user_mutation(R"({"aaid": "a9", "currency": "USD"})"));
  // Also clears this wake-up; left pending, it would pass for the first logout's.
  EXPECT_TRUE(woken());
  // The second logout writes an equal state but still wakes the watchers, because its update
  // reports a change regardless.
  for (int i = 0; i < 2; ++i) {
    run_task([app] { return logout_task(app); });
    EXPECT_TRUE(woken());
    auto state = snapshot_user_state(app->signal());
    EXPECT_EQ(state.member, user::Member{});
    // Settings go back to their defaults, while the aaid and the currency set above belong to the
    // account context and stay.
    EXPECT_EQ(state.setting, user::default_user_setting());
    EXPECT_EQ(state.account_context.aaid, std::optional<std::string>("a9"));
    EXPECT_EQ(engine::components::markets::currency_name(state.account_context.base_currency), "USD");
  }
  // An edit through the write guard wakes only when it replaced the value.
  user_state_write_unlock(user_state_write_lock(app->signal()));
  EXPECT_FALSE(woken());
  {
    // The inner scope releases the write lock before the watcher is looked at.
    auto guard = user_state_write_lock(app->signal());
    guard->account_context.asset_us_overnightprice = true;
    guard.mark_replaced();
  }
  EXPECT_TRUE(woken());

  // A load after the logout finds no session.
  engine::log::LogCapture capture;
  run_task([app] { return logged_in_task(app); });
  EXPECT_TRUE(capture.contains("fail to fetch user: empty session (code General)"));
  // A failed load returns before it reaches the state cell, so there is nothing to wake for.
  EXPECT_FALSE(woken());
}

// Creation, login, a mount, a poll, a logout and the release, against the loopback back-end.
TEST_F(UserTasksTest, AnAppFromCreationToRelease) {
  serve_member();
  auto app = create_app();
  run_task([app] { return logged_in_task(app); });
  EXPECT_EQ(snapshot_user_state(app->signal()).accounts.size(), 1u);

  auto message = parse_mount_message(R"({"uuid": "c1", "component": "portfolio", "account_channel": "zq", "aaid": "a1"})");
  ASSERT_TRUE(message.has_value());
  auto ticket = begin_mount(app->signal());
  // Started in the background so that the poll below can run while the mount is in progress.
  auto mounting = rt::start([](std::shared_ptr<App> app, MountComponent m, std::uint64_t t) -> rt::Task<int> {
    co_await mount_app_component(std::move(app), std::move(m), t);
    co_return 0;
  }(app, *message, ticket));
  auto batch = rt::run(poll_app_messages(app));
  EXPECT_EQ(join_poll_result(batch), R"([{"portfolio":{"a1":{"run":1}}}])");
  ASSERT_EQ(mounting.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Puts an aaid into the user state itself, so the check after the logout has a value to find
  // kept.
  mutate_user_state(app->signal(), *parse_user_mutation(R"({"aaid": "a1"})"));
  run_task([app] { return logout_task(app); });
  auto state = snapshot_user_state(app->signal());
  EXPECT_TRUE(state.accounts.empty());
  EXPECT_EQ(state.member, user::Member{});
  EXPECT_EQ(state.account_context.aaid, std::optional<std::string>("a1"));

  // Taken before the release, because the app cannot be asked for it afterwards.
  auto component_sender = app->signal().message_sender();
  // Drops the test's own reference; the login, mount and logout tasks that held copies have
  // finished by now.
  app.reset();
  // The component winds down in the background after the release, so its end is waited for rather
  // than checked at once.
  ASSERT_TRUE(eventually([&] { return stub->live == 0; }));
  EXPECT_TRUE(component_sender.is_closed());
}

}  // namespace
}  // namespace engine_signal::app
