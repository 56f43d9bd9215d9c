'use strict';
// gateway-sim's member, account-list, logout, exchange-rate and currency-list routes, reached
// through httpRequest the way the engine's user loading and rate loading reach them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, sessionReaders, startEngineWithSim } = require('./helpers');

const m = require(modulePath);
const { settled } = sessionReaders(m);

let sim;
let client;

test.before(async () => {
  sim = await startEngineWithSim(m, 'gateway-sim-user-routes-test');
  client = m.httpNew(JSON.stringify({ base_url: sim.url }));
});

test.after(async () => {
  await sim?.stop();
});

const request = async (method, path, options = '{}') =>
  JSON.parse(await m.httpRequest.call(client, method, path, 'null', options).catch((e) => e));

test('the member and the accounts need a session, which the logout ends', async () => {
  const refused = await request('GET', '/v1/member/info');
  assert.equal(refused.code, 401001);

  const answer = JSON.parse(await m.httpRequest.call(client, 'POST', '/auth/password_login', '{"account":"a","password":"p"}', '{}'));
  await settled(client, 'token', { value: answer.data.credentials.token });

  const member = await request('GET', '/v1/member/info');
  assert.equal(member.data.member.uuid, 'sim-uuid-1');
  assert.equal(member.data.setting.cost_type, 'average');
  const accounts = await request('GET', '/v3/account/list');
  assert.deepEqual(accounts.data.status.map((a) => [a.account_channel, String(a.aaid), a.mark]),
    [['zq', '20001', []], ['zq', '20002', ['va']]]);

  await request('GET', '/v1/auth/logout');
  assert.equal((await request('GET', '/v3/account/list')).code, 401001);
});

test('rates and currencies follow the account-channel header', async () => {
  const rates = await request('GET', '/v3/portfolio/asset/getexchangerates', '{"headers":{"account-channel":"lb"}}');
  assert.deepEqual(Object.keys(rates.data.universal_exchanges), ['lb']);
  assert.equal(rates.data.universal_exchanges.lb.spec_exchanges.am.exchanges.length, 2);
  const plain = await request('GET', '/v3/portfolio/asset/getexchangerates');
  assert.deepEqual(Object.keys(plain.data.universal_exchanges), ['zq']);

  const list = await request('GET', '/v1/portfolio/currency/list', '{"headers":{"account-channel":"lb"}}');
  assert.deepEqual(list.data.configs.map((c) => [c.currency, c.account_channel]), [['HKD', 'lb'], ['USD', 'lb'], ['CNH', 'lb']]);
  assert.deepEqual(JSON.parse(list.data.configs[0].json_config),
    { app_show: true, support_withdraw: 'YES', support_exchange: 1, support_deposit: false });
});
