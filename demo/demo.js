'use strict';
// Runs the engine the way the desktop application does: configuration first, then the log files,
// then the facts the application shows about the engine and the machine. With GATEWAY_URL set (by
// demo/run, which starts tools/gateway-sim) it also talks to the local back-end: a signed request,
// a login, a token renewal, a session round trip, security search and a portfolio view collected
// with enginePoll, and live quotes over the quote gateway's two sockets.
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');

const modulePath = process.env.MARKETCORE_NODE || path.join(__dirname, '..', 'build', 'release', 'marketcore.node');
const engine = require(path.resolve(modulePath));

// Logs and the session file of the demo go to a folder of its own unless the caller chose one.
if (!process.env.XDG_STATE_HOME) {
  process.env.XDG_STATE_HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'marketcore-demo-'));
}
if (!process.env.XDG_DATA_HOME) process.env.XDG_DATA_HOME = path.join(process.env.XDG_STATE_HOME, "data");

engine.initEngine(JSON.stringify({
  app_id: 'global.tessaro.app.desktop',
  env: 'sit',
  version: '1.0.0',
  build: '1',
  language: 'en',
  beacon: { type: 'noop' },
  portfolio: { server_achieves_pl: false },
}));
engine.initLogger(false);

function table(rows) {
  const width = Math.max(...rows.map(([label]) => label.length));
  for (const [label, value] of rows) console.log(`  ${label.padEnd(width)}  ${value}`);
}

console.log('engine');
table([
  ['engine version', engine.version()],
  ['platform', engine.getPlatformName()],
  ['system version', engine.getSystemVersion()],
  ['device name', engine.getDeviceName()],
  ['device model', engine.getDeviceModel() || '(not reported)'],
  ['device id', engine.getDeviceId() || '(not reported)'],
  ['sha256("marketcore")', engine.sha256('marketcore')],
  ['log folder', path.join(process.env.XDG_STATE_HOME, 'Tessaro Pro', 'logs')],
]);

// Shortens tokens for display: the demo never prints a whole secret.
const short = (text) => (typeof text === 'string' && text.length > 14 ? `${text.slice(0, 10)}…` : String(text));

async function backEnd(url) {
  console.log(`\nback-end ${url}`);
  const http = engine.httpNew(JSON.stringify({ base_url: url, headers: { 'x-demo': 'yes' } }));
  const request = (method, route, body, options = {}) =>
    engine.httpRequest.call(http, method, route, JSON.stringify(body), JSON.stringify(options)).then(JSON.parse);

  const echo = await request('GET', '/v1/echo', { symbol: '700.HK', count: 2 });
  console.log('signed GET /v1/echo');
  table([
    ['query sent', JSON.stringify(echo.data.query)],
    ['x-api-key', short(echo.data.headers['x-api-key'])],
    ['x-timestamp', echo.data.headers['x-timestamp']],
    ['x-api-signature', short(echo.data.headers['x-api-signature'])],
    ['signature checked', echo.data.signed ? 'valid' : 'INVALID'],
  ]);

  const login = await request('POST', '/auth/password_login', { account: 'demo', password: 'demo-password' });
  console.log('login POST /auth/password_login');
  table([
    ['session token', short(login.data.credentials.token)],
    ['stored refresh token', short(await engine.httpGetSession.call(http, 'refresh_token'))],
  ]);
  const me = await request('GET', '/v1/me', null);
  table([['GET /v1/me with the token', JSON.stringify(me.data)]]);

  const renewed = JSON.parse(await engine.httpRenewToken.call(http));
  console.log('token renewal httpRenewToken');
  table([
    ['new session token', short(renewed.data.credentials.token)],
    ['new refresh token', short(renewed.data.credentials.refresh_token)],
  ]);

  engine.httpSetSession.call(http, 'demo_note', 'kept in the session store');
  // The write runs as a task; the read after a short pause sees it.
  await new Promise((resolve) => setTimeout(resolve, 50));
  console.log('session round trip');
  table([
    ['httpGetSession("demo_note")', await engine.httpGetSession.call(http, 'demo_note')],
    ['httpGetSession("missing")', await engine.httpGetSession.call(http, 'missing').catch((e) => `rejected: ${e}`)],
  ]);

  const failure = await request('GET', '/sim/error', { status: 503, code: 500001, message: 'busy', detail: 'try later' })
    .catch((text) => JSON.parse(text));
  console.log('error answer on demand');
  table([['rejection', `${failure.type} ${failure.status} code ${failure.code}: ${failure.detail}`]]);

  // The first httpNew started the quote configuration fetch in the background; it ends with a
  // "_ping" for the server clock.
  let seen;
  for (const giveUp = Date.now() + 10000; Date.now() < giveUp; await new Promise((r) => setTimeout(r, 20))) {
    seen = (await request('GET', '/sim/quote_config/seen', null)).data;
    if (seen.ping > 0) break;
  }
  const cached = await engine.httpGetSession.call(http, 'app:quote_config::value').then(JSON.parse, () => null);
  console.log('quote configuration fetched by the first httpNew');
  table([
    ['GET /v2/quote/app_config', `${seen.app_config.length} request(s), query ${JSON.stringify(seen.app_config[0] ?? '')}`],
    ['GET _ping', `${seen.ping} request(s)`],
    ['cached hash', await engine.httpGetSession.call(http, 'app:quote_config::hash').catch(() => 'none')],
    ['cached interest rate', cached ? cached.extra_config.interest_rate : 'none'],
  ]);

  // Security search: the back-end's flag switches local search on, the list comes as a Parquet
  // file, and the searches below answer from the index built from it.
  const { parquetWriteBuffer } = await import('hyparquet-writer');
  const list = [
    ['ST/HK/700', 5000, 'ST', '腾讯控股', 'Tencent Holdings', '腾讯控股', '騰訊控股', 'teng xun kong gu'],
    ['ST/US/AAPL', 9000, 'ST', 'Apple', 'Apple Inc', '苹果', '蘋果', 'ping guo'],
    ['ETF/HK/2800', 3000, 'ETF', '盈富基金', 'Tracker Fund', '盈富基金', '盈富基金', 'ying fu ji jin'],
    ['ST/HK/7000', 10, 'ST', 'Other 7000', 'Other Holdings', '', '', ''],
  ];
  const names = ['counter_id', 'score', 'type', 'name', 'name_en', 'name_cn', 'name_hk', 'name_cn_pinyin'];
  const columnData = names.map((name, i) => (name === 'score'
    ? { name, data: Float64Array.from(list.map((r) => r[i])) }
    : { name, data: list.map((r) => r[i]), type: 'STRING' }));
  await request('POST', '/sim/search/set', { flags: 'false', list: Buffer.from(parquetWriteBuffer({ columnData })).toString('base64'), file_time: '1' });
  console.log(`security search searchPrepare: ${await engine.searchPrepare(JSON.stringify({ tick: 600000 }))}`);
  const rows = [];
  for (const term of ['700', 'aapl', '腾讯']) {
    const answer = JSON.parse(await engine.searchSecurities(JSON.stringify({ markets: ['HK', 'US'], products: ['ST', 'ETF'], term })));
    rows.push([`"${term}" (${answer.type})`, answer.data.map((r) => `${r.counter_id} ${r.name}`).join(', ') || '(none)']);
  }
  table(rows);

  await portfolio(request, http);
  await liveQuotes(url);
}

// Live quotes: wsClient opens the binary and the text socket and pumps their states and pushes
// into one callback; quoteDetail asks for two counters with sub types, which also subscribes them,
// so their pushes follow.
async function liveQuotes(url) {
  const socketBase = url.replace(/^http/, 'ws');
  console.log(`\nlive quotes wsClient(${socketBase}/ws/quote, ${socketBase}/ws/text)`);
  const pushes = [];
  const states = [];
  const ws = engine.wsClient(`${socketBase}/ws/quote`, `${socketBase}/ws/text`, (kind, event) => {
    if (kind === 'message') pushes.push(event);
    else states.push(`${kind} ${event.type}`);
  });
  for (const giveUp = Date.now() + 10000; !states.includes('open dual'); await new Promise((r) => setTimeout(r, 20))) {
    if (Date.now() > giveUp) throw new Error(`the sockets did not open: ${states.join(', ')}`);
  }
  table([['states', states.join(', ')], ['wsState()', `${engine.wsState()} (1 = both open)`]]);

  const counters = [['ST/HK/700', 2 | 8], ['ETF/HK/2800', 2]];
  for (const [counter, subtypes] of counters) {
    const answer = JSON.parse(await engine.quoteDetail(JSON.stringify({ counter_id: counter, subtypes })));
    const detail = answer.data;
    table([[`quoteDetail ${counter} (sub types ${subtypes})`, `${detail.type}: last ${detail.last_done}, prev close ${detail.prev_close}, amount ${detail.amount}`]]);
  }

  const since = pushes.length;
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const live = pushes.slice(since).filter((p) => p.counter_id);
  console.log(`pushes in 3 s: ${live.length}`);
  for (const push of live.slice(0, 8)) {
    const price = push.data?.last_done ?? push.data?.trades?.[0]?.price ?? '';
    console.log(`  ${push.command.padEnd(12)} ${push.type.padEnd(18)} ${push.counter_id.padEnd(12)} subtype ${push.subtype ?? '-'} ${price}`);
  }
  engine.wsClose();
  // The close is a task: the states it reports reach the callback shortly.
  await new Promise((resolve) => setTimeout(resolve, 200));
  console.log(`wsClose: wsState() ${engine.wsState()} (3 = closed)`);
  void ws;
}

// The App: the signed-in user, a mounted portfolio component and its views, collected with
// enginePoll as the application's view layer does.
async function portfolio(request, http) {
  const app = engine.engineNew();
  engine.engineLoggedIn.call(app);
  engine.engineMount.call(app, JSON.stringify({ uuid: 'demo-portfolio', component: 'portfolio', account_channel: 'zq', aaid: '20001' }));

  // Polls until a view of the account satisfies `wanted`; a pending poll is never left behind.
  const viewOf = async (wanted) => {
    for (;;) {
      const batch = JSON.parse(await engine.enginePoll.call(app));
      for (const element of batch) {
        if (element.error) console.log(`  error event ${JSON.stringify(element.error)}`);
        const view = element.portfolio?.['20001'];
        if (view && wanted(view)) return view;
      }
    }
  };
  const show = (view) => {
    const holdings = [...Object.values(view.stock_hold).flat(), ...view.fund_hold];
    table([
      ...holdings.map((h) => [h.counter_id, `qty ${h.quantity}, last ${h.last_done ?? h.close_price}, value ${h.market_value} ${h.currency}`]),
      ['base currency', view.props.currency],
      ['HK market value', `${view.market_portfolio.HK.all_market_value} ${view.market_portfolio.HK.currency}`],
      ['buying power', view.leverage.available_buy_limit],
    ]);
  };

  console.log('\nportfolio engineNew, engineLoggedIn, engineMount, enginePoll');
  const first = await viewOf(() => true);
  console.log('first view (the overview is in)');
  show(first);
  const full = await viewOf((v) => v.leverage.main_currency !== '');
  console.log('full view (finance records in)');
  show(full);

  // The user's base currency changes: the mounted component renders again in it.
  engine.engineStateMutate.call(app, JSON.stringify({ type: 'user', currency: 'USD' }));
  const usd = await viewOf((v) => v.props.currency === 'USD');
  console.log('after engineStateMutate {"currency": "USD"}');
  show(usd);

  engine.engineUnmount.call(app);
  engine.engineLogout.call(app);
  let gone;
  for (const giveUp = Date.now() + 10000; Date.now() < giveUp; await new Promise((r) => setTimeout(r, 20))) {
    gone = await engine.httpGetSession.call(http, 'token').then(() => false, () => true);
    if (gone) break;
  }
  const seen = (await request('GET', '/sim/routes/seen', null)).data.counts;
  console.log('engineLogout');
  table([
    ['GET /v1/auth/logout', `${seen['/v1/auth/logout'] ?? 0} request(s)`],
    ['session token', gone ? 'cleared' : 'still stored'],
  ]);
}

// The WebSocket event pump holds the process open for good once wsClient has run, so the demo
// ends itself.
if (process.env.GATEWAY_URL) {
  backEnd(process.env.GATEWAY_URL).then(() => process.exit(0), (e) => {
    console.error('demo failed:', e);
    process.exit(1);
  });
}
