/*
 * Lists what the module offers to JavaScript, pairing each exported name with its native name and
 * the callback behind it. The native functions come from the included binding headers and are
 * wrapped at compile time, so the table needs no setup before it is read. Control enters through
 * export_table, which hands out a view of the rows; nothing here registers them or calls into
 * Node-API.
 */
#include "binding/export_table.h"

#include "binding/app_js.h"
#include "binding/http_js.h"
#include "binding/js.h"
#include "binding/lib.h"
#include "binding/quote_js.h"
#include "binding/search_js.h"
#include "binding/system_info.h"
#include "binding/utility.h"
#include "binding/ws_js.h"

namespace binding {
namespace {

// Each Body gives its own instantiation of export_callback, so the native function is fixed in the
// type and the result is a plain function pointer with nothing captured. That is the form a
// napi_callback takes, and being constexpr it can sit in the constant table below.
template <ExportBody Body>
constexpr napi_callback cb = &export_callback<Body>;

// Row order is registration order. The two names need not match in form: httpSetURL goes with
// js_set_url, and quoteList sits under ws_api. Nothing ties a name to its callback except standing
// in the same row, so change the three together. The names are views of string literals, which
// live as long as the process.
constexpr ExportRow rows[] = {
    {"initEngine", "marketcore::init_engine", cb<init_engine>},
    {"initLogger", "marketcore::init_logger", cb<init_logger>},
    {"setConfig", "marketcore::set_config", cb<set_config>},
    {"sha256", "marketcore::sha256", cb<sha256>},
    {"encrypt", "marketcore::encrypt", cb<encrypt>},
    {"version", "marketcore::version", cb<version>},
    {"engineNew", "marketcore::app::App::js_new", cb<engine_new>},
    {"engineStateMutate", "marketcore::app::App::js_mutate", cb<engine_state_mutate>},
    {"enginePoll", "marketcore::app::App::js_poll", cb<engine_poll>},
    {"engineRefresh", "marketcore::app::App::js_refresh", cb<engine_refresh>},
    {"engineMount", "marketcore::app::App::js_mount", cb<engine_mount>},
    {"engineUnmount", "marketcore::app::App::js_unmount", cb<engine_unmount>},
    {"engineLoggedIn", "marketcore::app::App::js_logged_in", cb<engine_logged_in>},
    {"engineLogout", "marketcore::app::App::js_logout", cb<engine_logout>},
    {"engineSetLanguage", "marketcore::app::App::js_set_language", cb<engine_set_language>},
    {"httpNew", "marketcore::http::JsHttp::js_new", cb<http_new>},
    {"httpRequest", "marketcore::http::JsHttp::js_request", cb<http_request>},
    {"httpGetFile", "marketcore::http::JsHttp::js_get_file", cb<http_get_file>},
    {"httpIsCN", "marketcore::http::JsHttp::js_is_cn", cb<http_is_cn>},
    {"httpSetURL", "marketcore::http::JsHttp::js_set_url", cb<http_set_url>},
    {"httpSetHeader", "marketcore::http::JsHttp::js_set_header", cb<http_set_header>},
    {"httpGetSession", "marketcore::http::JsHttp::js_get_session", cb<http_get_session>},
    {"httpSetSession", "marketcore::http::JsHttp::js_set_session", cb<http_set_session>},
    {"httpRenewToken", "marketcore::http::JsHttp::js_renew_token", cb<http_renew_token>},
    {"httpRenewTradeToken", "marketcore::http::JsHttp::js_renew_trade_token", cb<http_renew_trade_token>},
    {"httpRenewQrnToken", "marketcore::http::JsHttp::js_renew_qrn_token", cb<http_renew_qrn_token>},
    {"httpRotateBeacon", "marketcore::http::JsHttp::js_rotate_beacon", cb<http_rotate_beacon>},
    {"httpUpdateBeacon", "marketcore::http::JsHttp::js_update_beacon", cb<http_update_beacon>},
    {"searchPrepare", "marketcore::search::prepare", cb<search_prepare>},
    {"searchSecurities", "marketcore::search::securities", cb<search_securities>},
    {"getDeviceId", "marketcore::system_info::get_device_id", cb<system_info::get_device_id>},
    {"getDeviceModel", "marketcore::system_info::get_device_model", cb<system_info::get_device_model>},
    {"getDeviceName", "marketcore::system_info::get_device_name", cb<system_info::get_device_name>},
    {"getPlatformName", "marketcore::system_info::get_platform_name", cb<system_info::get_platform_name>},
    {"getSystemVersion", "marketcore::system_info::get_system_version", cb<system_info::get_system_version>},
    {"wsClient", "marketcore::ws::ws_client", cb<ws_client>},
    {"wsState", "marketcore::ws::ws_state", cb<ws_state>},
    {"wsClose", "marketcore::ws::ws_close", cb<ws_close>},
    {"wsReconnect", "marketcore::ws::ws_reconnect", cb<ws_reconnect>},
    {"wsSetURL", "marketcore::ws::ws_set_url", cb<ws_set_url>},
    {"wsSubscribe", "marketcore::ws::ws_subscribe", cb<ws_subscribe>},
    {"wsSubscribeV2", "marketcore::ws::ws_subscribe_v2", cb<ws_subscribe_v2>},
    {"wsUnsubscribe", "marketcore::ws::ws_unsubscribe", cb<ws_unsubscribe>},
    {"wsUnsubscribeV2", "marketcore::ws::ws_unsubscribe_v2", cb<ws_unsubscribe_v2>},
    {"wsResubscribe", "marketcore::ws::ws_resubscribe", cb<ws_resubscribe>},
    {"optionList", "marketcore::ws_api::option_list", cb<option_list>},
    {"quoteList", "marketcore::ws_api::quote_list", cb<quote_list>},
    {"quoteDetail", "marketcore::ws_api::quote_detail", cb<quote_detail>},
    {"quoteKline", "marketcore::ws_api::quote_kline", cb<quote_kline>},
    {"quoteTrade", "marketcore::ws_api::quote_trade", cb<quote_trade>},
    {"quoteOrderBook", "marketcore::ws_api::quote_order_book", cb<quote_order_book>},
    {"userQuote", "marketcore::ws_api::user_quote", cb<user_quote>},
};

// Adding or removing a row must change this number too, so a row lost in an edit stops the build.
// It checks the count alone: two swapped callbacks or a misspelt name still compile.
static_assert(std::size(rows) == 52);

}  // namespace

// The span refers to static constant storage, so it stays valid for the life of the process and
// can be read from several threads without a lock.
std::span<const ExportRow> export_table() noexcept { return rows; }

}  // namespace binding
