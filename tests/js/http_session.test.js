'use strict';
// Session entries, token renewals, the region probe and the beacon messages of the HTTP exports,
// against gateway-sim (which issues and renews tokens).
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, sessionReaders, startEngineWithSim } = require('./helpers');

const m = require(modulePath);
const { get, settled } = sessionReaders(m);

let sim;
let plainClient;   // no session id
let channelClient; // session id "ch1"

test.before(async () => {
  sim = await startEngineWithSim(m, 'http-session-test');
  plainClient = m.httpNew(JSON.stringify({ base_url: sim.url }));
  channelClient = m.httpNew(JSON.stringify({ base_url: sim.url, session_id: 'ch1' }));
});

test.after(async () => {
  await sim?.stop();
});

const missingToken = (code) =>
  `{"type":"http","status":499,"message":"refresh token is empty","detail":"refresh token is empty",` +
  `"code":${code},"trace_id":"","headers":{}}`;

test('renewals without a stored refresh token reject with the engine error and send nothing', async () => {
  const cases = [
    [m.httpRenewToken, plainClient, 401003],
    [m.httpRenewQrnToken, plainClient, 401003],
    [m.httpRenewTradeToken, plainClient, 402000],
    [m.httpRenewTradeToken, channelClient, 402000],
  ];
  for (const [fn, client, code] of cases) {
    const text = await fn.call(client).then(() => assert.fail(`${fn.name} resolved`), (e) => e);
    assert.equal(text, missingToken(code), fn.name);
  }
});

test('session entries: names qualified by the session id except "token" and "refresh_token"', async () => {
  assert.equal(m.httpSetSession.call(channelClient, 'note', 'for ch1'), undefined);
  await settled(channelClient, 'note', { value: 'for ch1' });
  assert.deepEqual(await get(plainClient, 'note'), { rejected: 'not found' });

  m.httpSetSession.call(plainClient, 'note', 'plain');
  await settled(plainClient, 'note', { value: 'plain' });
  assert.deepEqual(await get(channelClient, 'note'), { value: 'for ch1' });

  m.httpSetSession.call(channelClient, 'token', 'shared-token');
  await settled(plainClient, 'token', { value: 'shared-token' });

  // An empty value clears the entry.
  m.httpSetSession.call(channelClient, 'note', '');
  await settled(channelClient, 'note', { rejected: 'not found' });
  m.httpSetSession.call(channelClient, 'token', '');
  await settled(plainClient, 'token', { rejected: 'not found' });

  assert.throws(() => m.httpGetSession.call(plainClient), { name: 'TypeError', message: 'not enough arguments' });
  assert.throws(() => m.httpSetSession.call(plainClient, 'only-name'), { name: 'TypeError', message: 'not enough arguments' });
  assert.throws(() => m.httpGetSession.call({}, 'note'), { name: 'TypeError', message: 'failed to downcast any to marketcore::http::JsHttp' });
});

test('renewals post the stored refresh token to their routes', async () => {
  const login = async () => {
    const answer = JSON.parse(await m.httpRequest.call(plainClient, 'POST', '/auth/password_login', '{"account":"a","password":"p"}', '{}'));
    return answer.data.credentials;
  };
  const first = await login();
  // The signing layer keeps the login's tokens.
  await settled(plainClient, 'refresh_token', { value: first.refresh_token });

  const renewed = JSON.parse(await m.httpRenewToken.call(plainClient));
  assert.deepEqual(Object.keys(renewed), ['data', 'headers']);
  assert.match(renewed.data.credentials.token, /^session-/);
  assert.notEqual(renewed.data.credentials.refresh_token, first.refresh_token);

  // "/auth/refresh_token" is a login route: the signing layer keeps the renewed tokens, and the
  // administration route's renewal sends the new refresh token.
  await settled(plainClient, 'refresh_token', { value: renewed.data.credentials.refresh_token });
  const qrn = JSON.parse(await m.httpRenewQrnToken.call(plainClient));
  assert.match(qrn.data.credentials.refresh_token, /^session-refresh-/);

  // A back-end error rejects with the error JSON, without a leading "message".
  m.httpSetSession.call(plainClient, 'refresh_token', 'not-issued');
  await settled(plainClient, 'refresh_token', { value: 'not-issued' });
  const refused = await m.httpRenewToken.call(plainClient).then(() => assert.fail('resolved'), (e) => e);
  assert.match(refused, /^\{"type":"http","status":200,"message":"refresh token is invalid","detail":"","code":401004,/);

  // The trade renewal reads the channel-qualified entry.
  m.httpSetSession.call(channelClient, 'trade_refresh_token', 'not-issued');
  await settled(channelClient, 'trade_refresh_token', { value: 'not-issued' });
  const trade = await m.httpRenewTradeToken.call(channelClient).then(() => assert.fail('resolved'), (e) => JSON.parse(e));
  assert.equal(trade.code, 402001, 'the simulator saw the stored trade refresh token');
  const none = await m.httpRenewTradeToken.call(plainClient).then(() => assert.fail('resolved'), (e) => e);
  assert.equal(none, missingToken(402000));

  assert.throws(() => m.httpRenewTradeToken.call({}), { name: 'TypeError', message: 'failed to downcast any to marketcore::http::JsHttp' });
});

test('httpIsCN: a probe host that does not resolve counts as CN', async () => {
  assert.equal(await m.httpIsCN.call(plainClient), true);
  assert.throws(() => m.httpIsCN.call({}), { name: 'TypeError' });
});

test('beacon messages: info maps of texts, rotation with any receiver', () => {
  assert.equal(m.httpUpdateBeacon(JSON.stringify({ lang: 'en', network: 'wifi' })), undefined);
  assert.equal(m.httpUpdateBeacon.call(plainClient, '{"a":"1","a":"2"}'), undefined);
  assert.equal(m.httpRotateBeacon(), undefined);
  assert.equal(m.httpRotateBeacon.call(42), undefined);
  for (const text of ['{"a":1}', '["a"]', '{"a":"1"} x', '']) {
    assert.throws(() => m.httpUpdateBeacon(text), { message: /^invalid info: / }, text);
  }
  assert.throws(() => m.httpUpdateBeacon(), { name: 'TypeError', message: 'not enough arguments' });
});
