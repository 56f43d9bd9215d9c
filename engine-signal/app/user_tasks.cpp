/*
 * Changes the App's user state in single `update` calls whose callback returns whether watchers
 * should wake. Login and refresh share one path: note the logout generation, fetch without holding
 * the lock, then merge under it if the generation has not moved. Logout ends the session first,
 * then raises the generation and resets the state in one write.
 */
#include "engine-signal/app/user_tasks.h"

#include "engine/app/app_info.h"
#include "engine/components/markets/markets_json.h"
#include "engine/components/user/load.h"
#include "engine/helper/decode/de.h"
#include "engine/log/log.h"

namespace engine_signal::app {

namespace http = engine::api::http;
namespace user = engine::components::user;

namespace {
constexpr std::string_view target = "marketcore::app";
}

bool merge_user_state(UserState& current, const UserState& loaded) {
  bool member_changed = current.member != loaded.member;
  bool setting_changed = current.setting != loaded.setting;
  if (!member_changed && !setting_changed) return false;
  if (member_changed) current.member = loaded.member;
  if (setting_changed) current.setting = loaded.setting;
  // Reached only after a change, so accounts that differ alone are not taken; an empty loaded map
  // keeps the current ones.
  if (!loaded.accounts.empty()) current.accounts = loaded.accounts;
  return true;
}

std::expected<UserMutation, std::string> parse_user_mutation(std::string_view text) {
  return json::read_text<UserMutation>(text);
}

bool apply_user_mutation(UserState& state, const UserMutation& m) {
  bool changed = false;
  // Writes and flags a change only when the value differs, so repeating a mutation wakes nobody.
  auto assign = [&](auto& slot, const auto& value) {
    if (slot == value) return;
    slot = value;
    changed = true;
  };
  auto& context = state.account_context;
  if (m.aaid) assign(context.aaid, m.aaid->empty() ? std::optional<std::string>() : std::optional<std::string>(*m.aaid));
  if (m.account_channel) assign(context.account_channel, *m.account_channel);
  if (m.base_currency) assign(context.base_currency, *m.base_currency);
  if (m.asset_us_overnightprice) assign(context.asset_us_overnightprice, *m.asset_us_overnightprice);
  if (m.cost_type) assign(state.setting.cost_type, *m.cost_type);
  // This lands in the settings, which a logout resets; the overnight flag above lands in the
  // account context, which a logout keeps.
  if (m.asset_us_pretrade_close_on) assign(state.setting.asset_us_prepostprice, *m.asset_us_pretrade_close_on);
  return changed;
}

void mutate_user_state(SignalApp& app, const UserMutation& mutation) {
  app.user_state().update([&](UserState& state) { return apply_user_mutation(state, mutation); });
}

rt::Task<std::optional<LoadOutcome>> load_and_merge(SignalApp& app, http::HttpClientPtr client, bool qrn_edition) {
  // Read before the first suspension; read after the fetch, it would already include a logout made
  // meanwhile and the stale answer would be merged.
  const std::uint64_t generation = app.user_generation().load();
  auto loaded = co_await user::fetch_user_and_accounts(std::move(client), qrn_edition);
  if (!loaded) {
    LOG_ERROR(target, "fail to fetch user: {}", http::api_error_display(loaded.error()));
    co_return std::nullopt;
  }
  LoadOutcome outcome{std::move(*loaded), false};
  app.user_state().update([&](UserState& state) {
    // Checked under the write lock a logout raises the generation in.
    if (app.user_generation().load() != generation) return false;
    // Set even when the merge finds nothing new, so logging in again as the same member still tags
    // it.
    outcome.kept = true;
    return merge_user_state(state, outcome.loaded);
  });
  co_return outcome;
}

rt::Task<void> logged_in_task(std::shared_ptr<App> app) {
  auto outcome = co_await load_and_merge(app->signal(), http::global_http_client(), engine::app::is_qrn_edition());
  if (!outcome || !outcome->kept) co_return;
  user::tag_member(outcome->loaded.member.uuid, outcome->loaded.member.member_id);
}

rt::Task<void> refresh_task(std::shared_ptr<App> app, Refresh refresh) {
  {
    auto outcome = co_await load_and_merge(app->signal(), http::global_http_client(), engine::app::is_qrn_edition());
    (void)outcome;
  }
  co_await refresh_app(std::move(app), std::move(refresh));
}

rt::Task<void> logout_task(std::shared_ptr<App> app) {
  co_await user::end_session(engine::app::is_qrn_edition());
  SignalApp& signal = app->signal();
  signal.user_state().update([&](UserState& state) {
    signal.user_generation().fetch_add(1);
    UserState empty = user::empty_user_state();
    // Copied out before the assignment below overwrites `state`.
    empty.account_context = state.account_context;
    state = std::move(empty);
    return true;  // a second logout wakes the watchers again
  });
  user::untag_member();
}

}  // namespace engine_signal::app
