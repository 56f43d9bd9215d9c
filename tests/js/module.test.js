'use strict';
// Loading the module: its export table, its names, what registration does and does not do.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { modulePath, runScript } = require('./helpers');

// The table in registration order; exports whose subsystem is not built yet are absent, and every
// present one keeps its place and its native name.
const table = [
  ['initEngine', 'marketcore::init_engine'],
  ['initLogger', 'marketcore::init_logger'],
  ['setConfig', 'marketcore::set_config'],
  ['sha256', 'marketcore::sha256'],
  ['encrypt', 'marketcore::encrypt'],
  ['version', 'marketcore::version'],
  ['engineNew', 'marketcore::app::App::js_new'],
  ['engineStateMutate', 'marketcore::app::App::js_mutate'],
  ['enginePoll', 'marketcore::app::App::js_poll'],
  ['engineRefresh', 'marketcore::app::App::js_refresh'],
  ['engineMount', 'marketcore::app::App::js_mount'],
  ['engineUnmount', 'marketcore::app::App::js_unmount'],
  ['engineLoggedIn', 'marketcore::app::App::js_logged_in'],
  ['engineLogout', 'marketcore::app::App::js_logout'],
  ['engineSetLanguage', 'marketcore::app::App::js_set_language'],
  ['httpNew', 'marketcore::http::JsHttp::js_new'],
  ['httpRequest', 'marketcore::http::JsHttp::js_request'],
  ['httpGetFile', 'marketcore::http::JsHttp::js_get_file'],
  ['httpIsCN', 'marketcore::http::JsHttp::js_is_cn'],
  ['httpSetURL', 'marketcore::http::JsHttp::js_set_url'],
  ['httpSetHeader', 'marketcore::http::JsHttp::js_set_header'],
  ['httpGetSession', 'marketcore::http::JsHttp::js_get_session'],
  ['httpSetSession', 'marketcore::http::JsHttp::js_set_session'],
  ['httpRenewToken', 'marketcore::http::JsHttp::js_renew_token'],
  ['httpRenewTradeToken', 'marketcore::http::JsHttp::js_renew_trade_token'],
  ['httpRenewQrnToken', 'marketcore::http::JsHttp::js_renew_qrn_token'],
  ['httpRotateBeacon', 'marketcore::http::JsHttp::js_rotate_beacon'],
  ['httpUpdateBeacon', 'marketcore::http::JsHttp::js_update_beacon'],
  ['searchPrepare', 'marketcore::search::prepare'],
  ['searchSecurities', 'marketcore::search::securities'],
  ['getDeviceId', 'marketcore::system_info::get_device_id'],
  ['getDeviceModel', 'marketcore::system_info::get_device_model'],
  ['getDeviceName', 'marketcore::system_info::get_device_name'],
  ['getPlatformName', 'marketcore::system_info::get_platform_name'],
  ['getSystemVersion', 'marketcore::system_info::get_system_version'],
  ['wsClient', 'marketcore::ws::ws_client'],
  ['wsState', 'marketcore::ws::ws_state'],
  ['wsClose', 'marketcore::ws::ws_close'],
  ['wsReconnect', 'marketcore::ws::ws_reconnect'],
  ['wsSetURL', 'marketcore::ws::ws_set_url'],
  ['wsSubscribe', 'marketcore::ws::ws_subscribe'],
  ['wsSubscribeV2', 'marketcore::ws::ws_subscribe_v2'],
  ['wsUnsubscribe', 'marketcore::ws::ws_unsubscribe'],
  ['wsUnsubscribeV2', 'marketcore::ws::ws_unsubscribe_v2'],
  ['wsResubscribe', 'marketcore::ws::ws_resubscribe'],
  ['optionList', 'marketcore::ws_api::option_list'],
  ['quoteList', 'marketcore::ws_api::quote_list'],
  ['quoteDetail', 'marketcore::ws_api::quote_detail'],
  ['quoteKline', 'marketcore::ws_api::quote_kline'],
  ['quoteTrade', 'marketcore::ws_api::quote_trade'],
  ['quoteOrderBook', 'marketcore::ws_api::quote_order_book'],
  ['userQuote', 'marketcore::ws_api::user_quote'],
];

// Every row of the table is built: the module must have them all.
const notYetRequired = new Set([]);
const required = table.map(([js]) => js).filter((js) => !notYetRequired.has(js));

test('exports follow the table order, each named with its native name', () => {
  const m = require(modulePath);
  const names = Object.keys(m);
  const expectedOrder = table.map(([js]) => js).filter((js) => names.includes(js));
  assert.deepEqual(names, expectedOrder, 'no export outside the table, none out of order');
  for (const js of required) assert.ok(names.includes(js), `${js} is exported`);
  for (const [js, native] of table) {
    if (!(js in m)) continue;
    assert.equal(typeof m[js], 'function');
    assert.equal(m[js].name, native);
  }
});

test('every required export is called by some suite', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const suites = fs.readdirSync(__dirname).filter((f) => f.endsWith('.test.js') && f !== path.basename(__filename));
  const sources = suites.map((f) => fs.readFileSync(path.join(__dirname, f), 'utf8')).join('\n');
  for (const js of required)
    assert.match(sources, new RegExp(`\\.${js}(\\.call)?\\(|\\[['"]${js}['"]|['"]${js}['"],`), `${js} is called by a suite`);
});

test('the library exports one symbol, the registration entry', (t) => {
  let out;
  try {
    out = execFileSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' });
  } catch {
    t.skip('nm is not available');
    return;
  }
  const symbols = out.trim().split('\n').map((line) => line.trim().split(/\s+/).pop());
  assert.deepEqual(symbols, ['napi_register_module_v1']);
});

test('the stack-trace switch is set to "1" when unset and left alone otherwise', () => {
  const script = `require(process.env.MODULE); console.log(JSON.stringify(process.env.MARKETCORE_BACKTRACE ?? null));`;
  const unset = runScript(script, { env: { MARKETCORE_BACKTRACE: undefined } });
  assert.equal(unset.json, '1');
  assert.equal(runScript(script, { env: { MARKETCORE_BACKTRACE: '0' } }).json, '0');
  assert.equal(runScript(script, { env: { MARKETCORE_BACKTRACE: 'full' } }).json, 'full');
});

test('registration and the utility exports start no thread; initEngine builds the runtime', () => {
  const script = `
    const fs = require('node:fs');
    const threads = () => fs.readdirSync('/proc/self/task').length;
    const before = threads();
    const m = require(process.env.MODULE);
    m.sha256('x'); m.encrypt('x'); m.version(); m.getDeviceId(); m.getDeviceModel(); m.getDeviceName();
    m.getPlatformName(); m.getSystemVersion(); m.setConfig('{}');
    const afterUtility = threads();
    m.initEngine(JSON.stringify({ app_id: 'Unknown' }));
    console.log(JSON.stringify({ before, afterUtility, afterInit: threads() }));`;
  const { json, stderr } = runScript(script);
  assert.ok(json, stderr);
  assert.equal(json.afterUtility, json.before);
  assert.ok(json.afterInit > json.afterUtility, 'the engine runtime has worker threads');
});
