// The tasks that write the App's user state: login, refresh, logout and the "user" mutation.
//
// Every change is one `update` of the user-state cell (one write lock from read to write), so a
// change another writer makes meanwhile is never lost, and the watchers wake only on a change.
// A load records the logout generation at its start; a logout raises it in the same write as its
// reset, and a load whose generation moved drops its merge: an answer that arrives after a logout
// never brings the logged-out user back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine-signal/app/app.h"
#include "engine/api/http/client.h"
#include "engine/components/markets/markets_json.h"
#include "engine/helper/decode/de.h"

namespace engine_signal::app {

// Merges a freshly loaded state into `current`: the member and the settings are taken when they
// differ (a change); the accounts are taken when the loaded map is not empty, but only together
// with a change (they never count as one). Without a change `current` is left untouched.
bool merge_user_state(UserState& current, const UserState& loaded);

// The "user" record of the state mutation; every member optional.
struct UserMutation {
  std::optional<std::string> aaid;  // an empty text makes the aaid none
  std::optional<std::string> account_channel;
  std::optional<engine::components::markets::Currency> base_currency;  // also "currency"
  std::optional<engine::helper::decode::CostType> cost_type;
  std::optional<bool> asset_us_pretrade_close_on;
  std::optional<bool> asset_us_overnightprice;
};
// Fields in this order; the array form gives them by position.
constexpr auto json_record(const UserMutation*) {
  using json::field;
  using M = UserMutation;
  return json::record<M>("UserMutation", field("aaid", &M::aaid), field("account_channel", &M::account_channel),
                         field("base_currency", &M::base_currency).alias("currency"), field("cost_type", &M::cost_type),
                         field("asset_us_pretrade_close_on", &M::asset_us_pretrade_close_on),
                         field("asset_us_overnightprice", &M::asset_us_overnightprice));
}

std::expected<UserMutation, std::string> parse_user_mutation(std::string_view text);
// Applies the mutation; true when a value changed.
bool apply_user_mutation(UserState& state, const UserMutation& mutation);
// One update of the cell: the watchers wake only when a value changed.
void mutate_user_state(SignalApp& app, const UserMutation& mutation);

// Loads the user with `client` and merges it into the cell. The loaded state (before the merge),
// or nothing after the error line "fail to fetch user: {}" (target "marketcore::app"); `merged`
// tells whether the merge was kept (false when a logout came in between).
struct LoadOutcome {
  UserState loaded;
  bool kept = false;
};
rt::Task<std::optional<LoadOutcome>> load_and_merge(SignalApp& app, engine::api::http::HttpClientPtr client,
                                                    bool qrn_edition);

// `engineLoggedIn`: load and merge, then tag crash reports and telemetry with the member.
rt::Task<void> logged_in_task(std::shared_ptr<App> app);
// `engineRefresh`: load and merge, then (whatever the load gave) run the selected components.
rt::Task<void> refresh_task(std::shared_ptr<App> app, Refresh refresh);
// `engineLogout`: the logout request, the session cleared, the user state emptied (the account
// context kept, the watchers woken), the member removed from crash reports and telemetry.
rt::Task<void> logout_task(std::shared_ptr<App> app);

}  // namespace engine_signal::app
