'use strict';
// The quote configuration fetch that the first httpNew of the process starts: one GET of
// "/v2/quote/app_config" through the shared client, then one "_ping" for the server clock; later
// httpNew calls start nothing. gateway-sim reports what those routes received.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, startEngineWithSim } = require('./helpers');

const m = require(modulePath);

let sim;
let client;

// What gateway-sim's quote configuration and ping routes received so far.
async function seen() {
  const answer = JSON.parse(await m.httpRequest.call(client, 'GET', '/sim/quote_config/seen', 'null', '{}'));
  return answer.data;
}

// Reads until the fetch and its clock step have both reached the simulator (they run in the
// background); gives up after 20 s.
async function settledSeen() {
  const giveUp = Date.now() + 20000;
  let last;
  do {
    last = await seen();
    if (last.app_config.length >= 1 && last.ping >= 1) return last;
    await new Promise((resolve) => setTimeout(resolve, 5));
  } while (Date.now() < giveUp);
  return last;
}

test.before(async () => {
  sim = await startEngineWithSim(m, 'quote-config-test');
});

test.after(async () => {
  await sim?.stop();
});

test('the first httpNew fetches the quote configuration once, then pings; a second starts nothing', async () => {
  client = m.httpNew(JSON.stringify({ base_url: sim.url }));
  const first = await settledSeen();
  assert.deepEqual(first, { app_config: [''], ping: 1 }, 'nothing cached yet: the request carries no hash');

  m.httpNew(JSON.stringify({ base_url: sim.url }));
  m.httpNew(JSON.stringify({ base_url: sim.url, session_id: 'other' }));
  // A request sent after both calls returns after anything they could have started synchronously;
  // the fetch itself would be the first thing such a task sends.
  for (let i = 0; i < 3; i++) assert.deepEqual(await seen(), first);
});

test('the fetched configuration is cached under the session keys', async () => {
  const hash = await m.httpGetSession.call(client, 'app:quote_config::hash');
  assert.match(hash, /^[0-9a-f]{16}$/);
  const value = JSON.parse(await m.httpGetSession.call(client, 'app:quote_config::value'));
  assert.deepEqual(Object.keys(value), ['exchange_detail', 'extra_config', 'guide', 'quote_code', 'quote_tag', 'region', 'tradeday_config']);
  assert.deepEqual(value.extra_config, { interest_rate: '0.0425' });
  assert.deepEqual(value.tradeday_config.HK.axis, { trading: [{ index: 0, value: '09:30' }, { index: 330, value: '16:00' }], trading_point_count: 331 });
});
