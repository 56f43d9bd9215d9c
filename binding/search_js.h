// The search exports `searchPrepare` and `searchSecurities`, their tasks on the engine runtime and
// the records they read and write. Log target "marketcore::search".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "binding/js.h"
#include "engine-search/request/security_item.h"
#include "engine-search/stock/search.h"
#include "engine/helper/decode/duration.h"
#include "engine/log/log.h"
#include "engine/util/json/value.h"

namespace binding {

napi_value search_prepare(CallContext& cx);
napi_value search_securities(CallContext& cx);

// The options of `searchSecurities` / `searchPrepare` from their JSON text, or the reader's text.
std::expected<engine_search::stock::StockFilter, std::string> read_stock_filter(std::string_view text);
std::expected<std::chrono::nanoseconds, std::string> read_search_options(std::string_view text);

// One row per item: counter_id, prefix, market, code, region, type, name.
engine::util::json::Value security_rows_to_json(const std::vector<engine_search::request::SecurityItem>& items);
// {"type": kind, "data": rows}, compact.
std::string search_answer_text(std::string_view kind, const std::vector<engine_search::request::SecurityItem>& items);

// The query members of "/v4/search".
engine::util::json::Value remote_search_query(const engine_search::stock::StockFilter& filter);
// The "/v4/search" answer's list: bad elements skipped; an unreadable answer is the reader's text.
std::expected<std::vector<engine_search::request::SecurityItem>, std::string> read_search_result(const engine::util::json::Value& data);
// The value of "engine.search.remote" in a feature-flag answer; nothing when absent or unreadable.
std::optional<bool> read_remote_flag(const engine::util::json::Value& data);

// The level of a search's cost line and the duration's display text ("1.5ms").
engine::log::Level search_cost_level(std::chrono::nanoseconds cost) noexcept;
using engine::helper::decode::duration::duration_display;

// Tests: forget the flag decision and stop the reload task.
void reset_search_state_for_tests();

}  // namespace binding
