'use strict';
// The App against gateway-sim: login, mounting the portfolio component, the views and error
// events collected with enginePoll, refresh, unmount, logout and the language. Driven through the
// test module (it carries every product export), whose clock control moves the engine's time.
//
// A pending poll keeps the process alive: every test leaves none behind (a marker event queued
// with queueErrorEvents settles the one a test left waiting on purpose).
const test = require('node:test');
const assert = require('node:assert/strict');
const { testkitPath, hasTestkit, runScript, engineConfig, sessionReaders, startEngineWithSim } = require('./helpers');

const skip = hasTestkit ? false : 'needs the test module (a build with tests)';
const t = hasTestkit ? require(testkitPath) : null;
const { get, settled } = hasTestkit ? sessionReaders(t) : {};

let sim;
let client; // the first JsHttp: the engine's shared client

const mountText = (uuid, aaid, extra = {}) =>
  JSON.stringify({ uuid, component: 'portfolio', account_channel: 'zq', aaid, ...extra });

const simGet = async (path) => JSON.parse(await t.httpRequest.call(client, 'GET', path, 'null', '{}')).data;
const simPost = async (path, body) => JSON.parse(await t.httpRequest.call(client, 'POST', path, JSON.stringify(body), '{}')).data;
const counts = async () => (await simGet('/sim/routes/seen')).counts;
const count = (c, path) => c[path] || 0;

// Checks `probe` until it gives a value (a busy machine may take a while), then returns it.
async function eventually(probe, what) {
  const giveUp = Date.now() + 30000;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > giveUp) assert.fail(`never: ${typeof what === 'function' ? await what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Resolves with 'pending' when `promise` has not settled after a few turns of the event loop and
// a short pause (long enough for a message already queued to arrive).
async function stillPending(promise) {
  const marker = Symbol('pending');
  const result = await Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve(marker), 100))]);
  return result === marker;
}

// Polls `app` until `done(elements)` holds for every element received so far; returns them all.
async function pollUntil(app, done) {
  const elements = [];
  while (!done(elements)) {
    const batch = JSON.parse(await t.enginePoll.call(app));
    assert.ok(Array.isArray(batch) && batch.length > 0, 'a batch is a non-empty array');
    // Within a batch the error events come first and the portfolio element, at most one, last.
    const portfolioAt = batch.findIndex((e) => 'portfolio' in e);
    if (portfolioAt >= 0) assert.equal(portfolioAt, batch.length - 1, JSON.stringify(batch).slice(0, 300));
    elements.push(...batch);
  }
  return elements;
}

const views = (elements) => elements.filter((e) => 'portfolio' in e).map((e) => e.portfolio);
const errors = (elements) => elements.filter((e) => 'error' in e).map((e) => e.error);
// The full view of an account (the finance records in): the first view of a run lacks them.
const full = (view) => view !== undefined && view.leverage.main_currency !== '';
const viewed = (aaid) => (elements) => views(elements).some((v) => full(v[aaid]));

// A fresh App with one component per aaid mounted and its view collected.
async function mountedApp(components) {
  const app = t.engineNew();
  for (const [uuid, aaid] of components) t.engineMount.call(app, mountText(uuid, aaid));
  await pollUntil(app, (els) => components.every(([, aaid]) => viewed(aaid)(els)));
  return app;
}

test.before(async () => {
  if (skip) return;
  t.controlClock();
  sim = await startEngineWithSim(t, 'app-test');
  client = t.httpNew(JSON.stringify({ base_url: sim.url }));
  const answer = JSON.parse(await t.httpRequest.call(client, 'POST', '/auth/password_login', '{"account":"a","password":"p"}', '{}'));
  await settled(client, 'token', { value: answer.data.credentials.token });
});

test.after(async () => {
  await sim?.stop();
});

test('login, engineLoggedIn and engineMount give one portfolio element; a held security\'s push a new view', { skip, timeout: 120000 }, async () => {
  const app = t.engineNew();
  t.engineLoggedIn.call(app);
  t.engineMount.call(app, mountText('c1', '20001'));
  const first = JSON.parse(await t.enginePoll.call(app));
  assert.equal(first.length, 1, 'one element');
  assert.deepEqual(Object.keys(first[0]), ['portfolio']);
  assert.deepEqual(Object.keys(first[0].portfolio), ['20001'], 'keyed by the aaid of the props');
  const view = first[0].portfolio['20001'];
  // The currency is the user's once engineLoggedIn's load is in ("--" before it).
  assert.deepEqual([view.props.account_channel, view.props.aaid], ['zq', '20001']);
  assert.equal(view.stock_hold.HK[0].counter_id, 'ST/HK/700');
  assert.equal(view.stock_hold.US[0].counter_id, 'OP/US/AAPL240119C150000');
  assert.equal(view.fund_hold[0].counter_id, 'UT/HK/X1');
  assert.equal(view.stock_hold.HK[0].cost_price, '350.5', 'a decimal at its own scale, as a string');

  // engineLoggedIn loaded the member once.
  await eventually(async () => count(await counts(), '/v1/member/info') >= 1, 'the member load');

  // Once the component watches its holdings, a push of a held security gives a new view at the
  // next 300 ms tick of the engine clock.
  let poll = t.enginePoll.call(app);
  let pushed;
  for (;;) {
    t.setStockPrice('ST/HK/700', '360', '350');
    t.advanceClock(300);
    if (await stillPending(poll)) continue;
    const batch = JSON.parse(await poll);
    pushed = views(batch).find((v) => v['20001']?.stock_hold.HK[0].last_done === '360');
    if (pushed) break;
    poll = t.enginePoll.call(app);
  }
  assert.equal(pushed['20001'].stock_hold.HK[0].market_value, '36000');
  t.engineUnmount.call(app);
});

test('engineRefresh: the user reloads every time; the components by uuid, all, or none for an unknown uuid', { skip, timeout: 120000 }, async () => {
  const app = await mountedApp([['r1', '20001'], ['r2', '20002']]);
  await simPost('/sim/routes/reset', {});
  const detail = '/v5/portfolio/detail';
  const member = '/v1/member/info';

  // One after another: loads of the same user at the same time are sent as one request.
  t.engineRefresh.call(app, JSON.stringify({ component: 'portfolio', uuid: 'unknown' }));
  // The server counts the member request as it arrives, before its answer is back in the engine;
  // the account list is asked only once that answer is in, so the next load cannot join this one.
  await eventually(async () => {
    const c = await counts();
    return count(c, member) === 1 && count(c, '/v3/account/list') === 1;
  }, 'the first user load');
  t.engineRefresh.call(app, JSON.stringify({ component: 'portfolio', uuid: 'r2' }));
  await eventually(async () => {
    const c = await counts();
    return count(c, member) === 2 && count(c, detail) === 1;
  }, async () => `two user loads and one component run: ${JSON.stringify(await counts())}`);
  await pollUntil(app, viewed('20002'));

  await eventually(async () => count(await counts(), '/v2/app/risk/account_finance/query') === 1, 'the run\'s finance records');
  t.engineRefresh.call(app);  // every mounted component
  await eventually(async () => {
    const c = await counts();
    return count(c, member) === 3 && count(c, detail) === 3;
  }, async () => `a third user load and both components: ${JSON.stringify(await counts())}`);
  await pollUntil(app, (els) => viewed('20001')(els) && viewed('20002')(els));
  const c = await counts();
  assert.equal(count(c, detail), 3, 'the unknown uuid ran nothing');
  const seen = (await simGet('/sim/routes/seen')).requests.filter((r) => r.path === detail);
  assert.deepEqual(seen.map((r) => r.headers['x-target-aaid']).sort(), ['20001', '20002', '20002']);
  t.engineUnmount.call(app);
});

test('engineUnmount: one by uuid, then null, a number or nothing unmounts all', { skip, timeout: 120000 }, async () => {
  for (const all of [[], [null], [5]]) {
    const app = await mountedApp([['u1', '20001'], ['u2', '20002']]);
    await simPost('/sim/routes/reset', {});
    t.engineUnmount.call(app, 'u1');
    t.engineRefresh.call(app);
    await eventually(async () => count(await counts(), '/v5/portfolio/detail') === 1, 'the one component left runs');
    const seen = (await simGet('/sim/routes/seen')).requests.filter((r) => r.path === '/v5/portfolio/detail');
    assert.equal(seen[0].headers['x-target-aaid'], '20002');
    await pollUntil(app, viewed('20002'));

    t.engineUnmount.call(app, ...all);
    t.engineRefresh.call(app);
    await eventually(async () => count(await counts(), '/v1/member/info') === 2, 'the second user load');
    // A component still mounted would be fetched right after the user load; a new mount, started
    // only now, is fetched after that point.
    t.engineMount.call(app, mountText('u3', '20003'));
    await eventually(async () => (await simGet('/sim/routes/seen')).requests.some((r) => r.headers['x-target-aaid'] === '20003'), 'the new mount');
    const seenAfter = (await simGet('/sim/routes/seen')).requests.filter((r) => r.path === '/v5/portfolio/detail');
    // The new mount may run twice (its own start, then the user load that was still on its way);
    // nothing unmounted may run again.
    const aaids = seenAfter.map((r) => r.headers['x-target-aaid']);
    assert.deepEqual(aaids.slice(0, 2), ['20002', '20003'], JSON.stringify(all));
    assert.ok(aaids.slice(2).every((aaid) => aaid === '20003'), `${JSON.stringify(all)}: ${JSON.stringify(aaids)}`);
    await pollUntil(app, viewed('20003'));
    t.engineUnmount.call(app);
  }
});

test('error events: each back-end code gives its event, before the views; other failures give none', { skip, timeout: 120000 }, async () => {
  const detail = '/v5/portfolio/detail';
  const cases = [
    // [aaid, back-end code, message, expected error event or null]
    ['e1', 401008, 'token please', { type: 'token_required', props: { account_channel: 'zq', aaid: 'e1', disable_cashes: false } }],
    ['e2', 402001, 'trade token please',
      { type: 'trade_token_required', account_channel: 'zq', props: { account_channel: 'zq', aaid: 'e2', disable_cashes: false } }],
    ['e3', 402013, 'account "limited"\nsee the notice',
      { type: 'trade_account_limited', message: 'account "limited"\nsee the notice', props: { account_channel: 'zq', aaid: 'e3', disable_cashes: false } }],
    ['e4', 401006, 'other', null],
    // An answer that is no JSON record, and one with a server status: no event, no view.
    ['e5', 0, { raw: '{"code":0,"data":{"account_channel":' }, null],
    ['e6', 500100, { status: 503 }, null],
  ];
  await simPost('/sim/routes/reset', {});
  for (const [aaid, code, message] of cases) {
    const error = typeof message === 'string' ? { code, message, aaid } : { code, message: 'broken', aaid, ...message };
    await simPost('/sim/routes/set', { path: detail, error });
  }
  // All overviews are answered at once, so every error event is queued before the good
  // account's full view, which needs five more answers.
  await simPost('/sim/routes/set', { path: detail, hold: true });
  const app = t.engineNew();
  for (const [aaid] of cases) t.engineMount.call(app, mountText(`m-${aaid}`, aaid));
  t.engineMount.call(app, mountText('m-ok', '20001'));
  await eventually(async () => count(await counts(), detail) === cases.length + 1, 'every overview asked');
  await simPost('/sim/routes/release', { path: detail });

  const expected = cases.filter(([, , , event]) => event).map(([, , , event]) => event);
  const elements = await pollUntil(app, (els) => errors(els).length >= expected.length && viewed('20001')(els));
  const key = (e) => e.props.aaid;
  assert.deepEqual(errors(elements).sort((a, b) => key(a).localeCompare(key(b))), expected);
  assert.deepEqual([...new Set(views(elements).flatMap((v) => Object.keys(v)))], ['20001'], 'no view of a failed account');

  // Nothing more comes for the account whose code is no event: the poll waits.
  const poll = t.enginePoll.call(app);
  assert.ok(await stillPending(poll));
  t.queueErrorEvents.call(app, 1);
  const last = JSON.parse(await poll);
  assert.deepEqual(last.filter((e) => 'error' in e), [{ error: { type: 'token_required', props: null } }]);
  await simPost('/sim/routes/set', { path: detail, error: null });
  t.engineUnmount.call(app);
});

test('two Apps are independent; a poll stays pending until its own App has a message', { skip, timeout: 120000 }, async () => {
  const a = t.engineNew();
  const b = t.engineNew();
  const pollB = t.enginePoll.call(b);
  t.engineMount.call(a, mountText('a1', '20001'));
  await pollUntil(a, viewed('20001'));
  assert.ok(await stillPending(pollB), 'B has nothing mounted');
  assert.equal(t.queueErrorEvents.call(b, 1), 1);
  assert.deepEqual(JSON.parse(await pollB), [{ error: { type: 'token_required', props: null } }]);
  t.engineUnmount.call(a);
});

test('mount and unmount in a loop leave nothing mounted; an aaid with a line break is never mounted', { skip, timeout: 120000 }, async () => {
  const app = t.engineNew();
  await simPost('/sim/routes/reset', {});
  for (let i = 0; i < 50; i++) {
    t.engineMount.call(app, mountText(`loop${i}`, 'loop'));
    t.engineUnmount.call(app, `loop${i}`);
  }
  for (let i = 0; i < 20; i++) {
    t.engineMount.call(app, mountText(`all${i}`, 'loop'));
    t.engineUnmount.call(app);
  }
  t.engineMount.call(app, mountText('bad', '20001\r\nx-evil: 1'));
  t.engineMount.call(app, mountText('bad2', '20002', { account_channel: 'zq\n' }));
  t.engineMount.call(app, mountText('good', '20001'));
  const elements = await pollUntil(app, viewed('20001'));
  assert.ok(!views(elements).some((v) => '20002' in v), 'the account channel with a line break never ran');
  assert.deepEqual(errors(elements), []);

  // A mount whose task ran before its unmount may have fetched once; once unmounted, nothing of
  // them runs again: refreshing everything runs the good component alone.
  const before = await simGet('/sim/routes/seen');
  const fetched = (seen, aaid) => seen.requests.filter((r) => r.path === '/v5/portfolio/detail' && r.headers['x-target-aaid'] === aaid).length;
  assert.ok(fetched(before, 'loop') <= 70);
  t.engineRefresh.call(app);
  await eventually(async () => fetched(await simGet('/sim/routes/seen'), '20001') === 2, 'the refresh of the good component');
  await pollUntil(app, viewed('20001'));
  const seen = await simGet('/sim/routes/seen');
  assert.equal(fetched(seen, 'loop'), fetched(before, 'loop'), 'no unmounted component ran again');
  assert.equal(count(seen.counts, '/v5/portfolio/detail'), count(before.counts, '/v5/portfolio/detail') + 1);
  for (const r of seen.requests)
    for (const value of Object.values(r.headers)) assert.ok(!/[\r\n]/.test(String(value)));
  t.engineUnmount.call(app);
});

test('engineSetLanguage: the same language starts nothing; a CR or LF faults after the switch', { skip }, async () => {
  const header = async () => JSON.parse(await t.httpRequest.call(client, 'GET', '/v1/echo', '{}', '{}')).data.headers['accept-language'];
  t.engineSetLanguage('zh-CN');
  assert.equal(await header(), 'zh-CN');
  t.engineSetLanguage('ZH-cn');  // the same language in another spelling: no change, nothing sent
  assert.equal(await header(), 'zh-CN');
  t.engineSetLanguage('zh-hk');  // a change: the text as given
  assert.equal(await header(), 'zh-hk');

  // "x\n" maps to "en", a change: the language switches, then the header refuses the text.
  assert.throws(() => t.engineSetLanguage('x\n'), { name: 'Error', message: 'valid header value' });
  assert.equal(await header(), 'zh-hk', 'the clients keep what they had');
  t.engineSetLanguage('en');  // already "en": nothing happens
  assert.equal(await header(), 'zh-hk');
  t.engineSetLanguage('zh-HK');
  assert.equal(await header(), 'zh-HK');
});

test('engineSetLanguage before the first httpNew changes no client', { skip }, () => {
  const run = runScript(`
    const fs = require('node:fs'), os = require('node:os'), path = require('node:path');
    const t = require(process.env.TESTKIT);
    process.env.XDG_DATA_HOME = process.env.XDG_STATE_HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-lang-'));
    t.initEngine(process.env.CONFIG);
    t.engineSetLanguage('ZH-hk');
    const { startGatewaySim } = require(process.env.LAUNCH);
    startGatewaySim().then(async (sim) => {
      process.env.SSL_CERT_FILE = sim.ca;
      const client = t.httpNew(JSON.stringify({ base_url: sim.url }));
      const header = async () => JSON.parse(await t.httpRequest.call(client, 'GET', '/v1/echo', '{}', '{}')).data.headers['accept-language'] ?? null;
      const before = await header();
      t.engineSetLanguage('zh-HK');
      const same = await header();
      t.engineSetLanguage('en');
      const after = await header();
      await sim.stop();
      console.log(JSON.stringify({ before, same, after }));
      process.exit(0);
    });`,
  { env: { CONFIG: JSON.stringify(engineConfig), LAUNCH: require.resolve('../../tools/gateway-sim/launch') } });
  assert.equal(run.status, 0, run.stderr);
  // The client starts in the language, not with the text the earlier change was given.
  assert.equal(run.json.before, 'zh-HK');
  assert.equal(run.json.same, 'zh-HK');
  assert.equal(run.json.after, 'en');
});

test('engineStateMutate changes the user state the components read', { skip, timeout: 120000 }, async () => {
  const app = await mountedApp([['s1', '20001']]);
  // A new base currency: the component renders again in it.
  t.engineStateMutate.call(app, JSON.stringify({ type: 'user', currency: 'USD' }));
  const elements = await pollUntil(app, (els) => views(els).some((v) => v['20001']?.props.currency === 'USD'));
  assert.ok(elements.length > 0);
  t.engineStateMutate.call(app, JSON.stringify({ type: 'user', base_currency: 'HKD', account_channel: 'zq' }));
  await pollUntil(app, (els) => views(els).some((v) => v['20001']?.props.currency === 'HKD'));
  t.engineUnmount.call(app);
});

// Last: it ends the session.
test('engineLogout ends the session at the back-end and clears the session entries', { skip, timeout: 120000 }, async () => {
  const app = t.engineNew();
  t.engineLoggedIn.call(app);
  await simPost('/sim/routes/reset', {});
  t.engineLogout.call(app);
  await eventually(async () => count(await counts(), '/v1/auth/logout') === 1, 'the logout request');
  await settled(client, 'token', { rejected: 'not found' });
  assert.deepEqual(await get(client, 'refresh_token'), { rejected: 'not found' });
  const logout = (await simGet('/sim/routes/seen')).requests.find((r) => r.path === '/v1/auth/logout');
  assert.equal(logout.method, 'GET');
});

test('engineLogout in the trading-terminal edition sends the DELETE of its own route', { skip }, () => {
  const run = runScript(`
    const fs = require('node:fs'), os = require('node:os'), path = require('node:path');
    const t = require(process.env.TESTKIT);
    process.env.XDG_DATA_HOME = process.env.XDG_STATE_HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-qrn-'));
    const { startGatewaySim } = require(process.env.LAUNCH);
    startGatewaySim().then(async (sim) => {
      process.env.SSL_CERT_FILE = sim.ca;
      t.initEngine(process.env.CONFIG);
      const client = t.httpNew(JSON.stringify({ base_url: sim.url }));
      await t.httpRequest.call(client, 'POST', '/auth/password_login', '{"account":"a","password":"p"}', '{}');
      const app = t.engineNew();
      t.engineLogout.call(app);
      let seen;
      for (let i = 0; i < 3000; i++) {
        seen = JSON.parse(await t.httpRequest.call(client, 'GET', '/sim/routes/seen', 'null', '{}')).data;
        if (seen.counts['/admin-api/v2/auth/logout']) break;
        await new Promise((r) => setTimeout(r, 10));
      }
      await sim.stop();
      console.log(JSON.stringify(seen.requests.filter((r) => r.path.endsWith('/logout')).map((r) => [r.method, r.path])));
      process.exit(0);
    });`,
  { env: { CONFIG: JSON.stringify({ ...engineConfig, app_id: 'global.tessaro.pellion.desktop' }),
    LAUNCH: require.resolve('../../tools/gateway-sim/launch') } });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json, [['DELETE', '/admin-api/v2/auth/logout']]);
});
