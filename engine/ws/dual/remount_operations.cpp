/*
 * Carries out the remount operations over the dual connection. The fetches and the unsubscribe
 * requests go through its current binary client, while subscribing is handed the whole connection.
 * What the fetches and the subscribe return is dropped, so only an exception from them reaches the
 * caller.
 */
#include "engine/components/stock/store/stock_store.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/client/quote_requests.h"
#include "engine/ws/binary/client/request.h"
#include "engine/ws/dual/dual_ws.h"
#include "engine/ws/state/unsubscribe.h"

namespace engine::ws::dual {

runtime::Task<void> DualRemountOperations::fetch_stock_list(std::vector<Counter> counters) {
  BinaryClientPtr client = dual_.binary();
  (void)co_await binary::client::fetch_stock_list(*client, std::move(counters), SubTypes(),
                                                  components::stock::ensure_stock_store());
}

runtime::Task<void> DualRemountOperations::fetch_option_list(std::vector<Counter> counters) {
  BinaryClientPtr client = dual_.binary();
  (void)co_await binary::client::fetch_option_list(*client, std::move(counters), SubTypes(),
                                                   components::stock::ensure_stock_store());
}

runtime::Task<void> DualRemountOperations::subscribe(std::vector<SubscriptionEntry> entries) {
  (void)co_await ws_state_subscribe(dual_, std::move(entries));
}

runtime::Task<void> DualRemountOperations::unsubscribe(std::vector<SubscriptionEntry> entries) {
  // The lambda copies this pointer, so the connection must outlive every run of the request. The
  // copy lives in the closure, not in the coroutine frame, so the closure must also stay alive
  // until the task it returned has ended.
  DualWs* dual = &dual_;
  state::BinaryRequest request = [dual](std::uint32_t command, std::string body,
                                        state::SendTurn turn) -> runtime::Task<std::expected<void, std::string>> {
    // Looked up on each call, so a request uses the client the connection has at that moment.
    BinaryClientPtr client = dual->binary();
    auto answer = co_await binary::client::binary_client_request(*client, binary::Command::from_number(command),
                                                                 std::nullopt, std::move(body), std::nullopt,
                                                                 std::move(turn));
    // The error becomes text to fit the request's result type; on success the answer's content is
    // dropped.
    if (!answer) co_return std::unexpected(api::http::api_error_display(answer.error()));
    co_return std::expected<void, std::string>();
  };
  co_await state::stock_store_unsubscribe(dual_.subscription_state, std::move(entries), std::move(request),
                                          components::stock::ensure_stock_store());
}

}  // namespace engine::ws::dual
