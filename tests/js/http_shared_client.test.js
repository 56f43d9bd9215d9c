'use strict';
// The process-wide side of the HTTP exports, driven through the test module (which carries every
// product export too): the region probe's answers, the changes that the language and user-state
// exports make to the first client, and the account binding layer of each client's stack.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { testkitPath, hasTestkit, runScript, engineConfig, sessionReaders, startEngineWithSim } = require('./helpers');

const skip = hasTestkit ? false : 'needs the test module (a build with tests)';
const t = hasTestkit ? require(testkitPath) : null;
const { get, settled } = hasTestkit ? sessionReaders(t) : {};

let sim;
let probe; // answers GET / with the status in its port's table
let first; // the first JsHttp of the process: the shared client
let other; // a later JsHttp, never changed by the shared-client updates
const statusFor = new Map();

test.before(async () => {
  if (skip) return;
  sim = await startEngineWithSim(t, 'http-shared-test');
  first = t.httpNew(JSON.stringify({ base_url: sim.url }));
  other = t.httpNew(JSON.stringify({ base_url: sim.url, headers: { 'accept-language': 'de' } }));

  probe = http.createServer((req, res) => {
    res.writeHead(statusFor.get(req.url) ?? 500);
    res.end();
  });
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
});

test.after(async () => {
  probe?.close();
  await sim?.stop();
});

const echoHeaders = async (client) =>
  JSON.parse(await t.httpRequest.call(client, 'GET', '/v1/echo', '{}', '{}')).data.headers;

test('region probe: 2xx or no answer counts as CN, any other status does not', { skip }, async () => {
  const base = `http://127.0.0.1:${probe.address().port}`;
  const cases = [
    ['/ok', 200, true],
    ['/empty', 204, true],
    ['/edge', 299, true],
    ['/moved', 302, false],
    ['/forbidden', 403, false],
    ['/broken', 500, false],
  ];
  for (const [route, status, cn] of cases) {
    statusFor.set(route, status);
    assert.equal(await t.httpIsCNAt.call(first, `${base}${route}`), cn, `${status}`);
  }

  // Nothing listening: no answer at all.
  const closed = http.createServer();
  await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
  const port = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  assert.equal(await t.httpIsCNAt.call(first, `http://127.0.0.1:${port}/`), true, 'connection refused');
});

test('language and account channel changes reach the first client only, and keep each other', { skip }, async () => {
  t.httpSetHeader.call(first, 'x-kept', 'yes');
  t.engineSetLanguage('zh-HK');
  let headers = await echoHeaders(first);
  assert.equal(headers['accept-language'], 'zh-HK');
  assert.equal(headers['x-kept'], 'yes', 'a header set before the change survives it');
  assert.equal((await echoHeaders(other))['accept-language'], 'de', 'a later JsHttp keeps its own header');

  // The account channel qualifies the first client's session names from now on.
  const app = t.engineNew();
  const mutate = (channel) => t.engineStateMutate.call(app, JSON.stringify({ type: 'user', account_channel: channel }));
  mutate('acct9');
  const reader = t.httpNew(JSON.stringify({ base_url: sim.url, session_id: 'acct9' }));
  t.httpSetSession.call(first, 'note', 'for acct9');
  await settled(reader, 'note', { value: 'for acct9' });
  assert.deepEqual(await get(other, 'note'), { rejected: 'not found' });

  // A later language change keeps the account channel; an empty language (back to "en") is sent
  // as empty.
  t.engineSetLanguage('');
  headers = await echoHeaders(first);
  assert.equal(headers['accept-language'], '');
  assert.deepEqual(await get(first, 'note'), { value: 'for acct9' });

  // The empty account channel turns the qualification off again.
  mutate('');
  assert.deepEqual(await get(first, 'note'), { rejected: 'not found' });
});

test('binding layer: each client has its own check state, fed by console.timeStamp', { skip }, async () => {
  const saved = console.timeStamp;
  try {
    assert.equal(t.bindingLastCheck.call(first), null, 'no check before the first one');

    console.timeStamp = (a, b) => `${a}|${b}`;
    assert.equal(await t.bindingCheck.call(first, 'member', '42'), 'member|42');
    assert.deepEqual({ ...t.bindingLastCheck.call(first) }, { text: 'member|42' });
    assert.equal(t.bindingLastCheck.call(other), null, 'another client keeps its own state');

    // Requests pass through the layer whatever the check said.
    assert.equal((await echoHeaders(first))['x-kept'], 'yes');
    assert.throws(() => t.bindingCheck.call({}, 'a', 'b'), { name: 'TypeError' });
  } finally {
    console.timeStamp = saved;
  }
});

test('binding layer: a failed check is recorded as its error', { skip }, () => {
  // In a process of its own: the thrown exception also surfaces as an unhandled rejection.
  const run = runScript(`
    const fs = require('node:fs'), os = require('node:os'), path = require('node:path');
    const t = require(process.env.TESTKIT);
    process.env.XDG_DATA_HOME = process.env.XDG_STATE_HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-binding-'));
    t.initEngine(process.env.CONFIG);
    const client = t.httpNew(JSON.stringify({ base_url: 'https://127.0.0.1:9' }));
    const unhandled = [];
    process.on('unhandledRejection', (r) => unhandled.push(r.cause?.message));
    console.timeStamp = () => { throw new Error('no'); };
    const report = (rejected, turns = 0) => {
      if (!unhandled.length && turns < 10000) return setImmediate(() => report(rejected, turns + 1));
      console.log(JSON.stringify({ rejected, last: { ...t.bindingLastCheck.call(client) }, unhandled }));
    };
    t.bindingCheck.call(client, 'a', 'b').then(() => 'resolved', (e) => e).then((rejected) => report(rejected));`,
  { env: { CONFIG: JSON.stringify(engineConfig) } });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json, {
    rejected: 'Closure threw an exception',
    last: { error: 'Closure threw an exception' },
    unhandled: ['no'],
  });
});
