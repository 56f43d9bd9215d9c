'use strict';
// The quote gateway of gateway-sim, driven by a plain `ws` client that speaks the packet codec and
// decodes the bodies with protobufjs: one-time passwords and upgrades, answers from the fixtures,
// subscriptions and pushes, the HTTP fallbacks, the text socket and the control routes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const WebSocket = require('ws');
const { startGatewaySim } = require('../../tools/gateway-sim/launch');
const { BinaryQuoteClient } = require('../../tools/gateway-sim/quote/client');
const packets = require('../../tools/gateway-sim/quote/packets');
const schema = require('../../tools/gateway-sim/quote/schema');

const BIG = '9007199254740993';

// ---------------------------------------------------------------------------------------------
// The codec against the byte layouts the engine writes and reads.

test('packet codec: requests, pushes and metadata byte for byte', () => {
  const request = packets.encodeRequest(19, 1, Buffer.alloc(0), { metadata: { 'accept-language': 'en' } });
  assert.equal(request.toString('hex'), '011300000001ea6000130000000f6163636570742d6c616e677561676502656e');
  assert.equal(packets.encodePush(102, Buffer.from([8, 1, 16])).toString('hex'), '03660000000003080110');
  assert.equal(packets.encodePush(102, Buffer.from([8, 1, 16]), { gzip: true }).subarray(0, 2).toString('hex'), '2366');
  for (const [length, prefix] of [[127, '7f'], [200, '80c8'], [32767, 'ffff']]) {
    const block = packets.encodeMetadata({ k: 'v'.repeat(length) });
    assert.equal(block.subarray(2, 2 + prefix.length / 2).toString('hex'), prefix);
    assert.deepEqual(packets.decodeMetadata(block), [['k', 'v'.repeat(length)]]);
  }
  assert.throws(() => packets.encodeMetadata({ k: 'v'.repeat(32768) }), /header too long/);

  const response = packets.readPacket(packets.encodeResponse(19, 7, 200, Buffer.from([1]), { gzip: true }));
  assert.deepEqual({ ...response, metadata: undefined, body: [...response.body] },
    { type: 'response', gzip: true, command: 19, id: 7, status: 100, metadata: undefined, body: [1] });
  assert.equal(packets.readPacket(Buffer.from([0xc1, 19, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0])).type, 'request');
  assert.throws(() => packets.readPacket(Buffer.from([0x05])), /Could not match enum variant id = 5 on enum `PacketType`/);
  assert.throws(() => packets.readPacket(Buffer.from([0x01, 19, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0])), /Not enough data/);
});

// ---------------------------------------------------------------------------------------------
// One sim for the suite; signed calls, control routes and binary clients on it.

let sim;
let ca;

test.before(async () => {
  sim = await startGatewaySim(['--push-interval', '40']);
  ca = fs.readFileSync(sim.ca);
});
test.after(async () => {
  await sim.stop();
});

const call = (...args) => sim.call(...args);
const control = (route, body) => sim.quote(route, body);
const seen = () => sim.seen();

const openBinary = () => BinaryQuoteClient.open(`${sim.quoteSocketUrl}?version=2&codec=1&platform=7`, { ca });

async function binaryOtp(headers = {}) {
  const answer = await call('GET', '/v1/socket/otp', null, headers);
  return answer.json.data;
}

// An authenticated client on a sim whose record and settings start afresh.
async function signedIn() {
  const client = await openBinary();
  const auth = await client.authenticate((await binaryOtp()).otp);
  assert.match(auth.session_id, /^sim-session-/);
  await control('reset');
  return client;
}

// ---------------------------------------------------------------------------------------------

test('binary socket: one-time password, authenticate once, resume the session', async () => {
  await control('reset');
  const tourist = await binaryOtp();
  assert.equal(tourist.member_id, '0');
  const login = (await call('POST', '/auth/password_login', {})).json.data.credentials;
  const member = await binaryOtp({ authorization: login.token });
  assert.equal(member.member_id, '10001');

  const client = await openBinary();
  const auth = await client.authenticate(member.otp);
  assert.equal(auth.expires, '3600000000');
  assert.equal(auth.quote_level_status.is_evicted, true);
  assert.equal(auth.user_quote.sub_market_quote.length, 2);
  // A password serves once; a held session resumes until refused.
  assert.deepEqual((await client.authenticate(member.otp)).error, { code: '401', msg: 'invalid one-time password' });
  const resumed = await client.request(3, { session_id: auth.session_id, accept_language: 'en' });
  assert.equal(resumed.session_id, auth.session_id);
  // Settings are checked whole before any is applied.
  const refusedSetting = await call('POST', '/sim/quote/set', { refuse_reconnect: true, hold: 'yes' });
  assert.deepEqual([refusedSetting.status, refusedSetting.json.message], [400, 'bad value for hold: "yes"']);
  assert.equal((await call('POST', '/sim/quote/set', { nope: 1 })).json.message, 'unknown setting nope');
  assert.equal((await client.request(3, { session_id: auth.session_id })).session_id, auth.session_id);
  await control('set', { refuse_reconnect: true });
  assert.equal((await client.request(3, { session_id: auth.session_id })).error.msg, 'session expired');
  assert.deepEqual(await client.request(8, { metadata: { 'accept-language': 'zh-HK' } }), {});

  const record = await seen();
  assert.deepEqual(record.upgrades[0], { socket: 'binary', path: '/ws/quote', query: { version: '2', codec: '1', platform: '7' },
    accepted: true });
  assert.deepEqual(record.commands.map((c) => [c.name, c.status]),
    [['Authenticate', 0], ['Authenticate', 3], ['Reconnect', 0], ['Reconnect', 0], ['Reconnect', 3], ['SetMetaData', 0]]);
  // Passwords and session ids stay out of the record.
  assert.equal(record.commands[0].body.token, '[[REDACTED]]');
  assert.equal(record.commands[2].body.session_id, '[[REDACTED]]');
  assert.deepEqual(record.commands[0].body.client_features, { a: '1' });
  assert.equal(record.commands[0].metadata['uber-trace-id'], 'sim-client:1');
  assert.deepEqual(record.otp.map((o) => o.member_id), ['0', '10001']);
  client.close();
});

test('binary socket: answers from the fixtures', async () => {
  const client = await signedIn();
  const cases = [
    [19, 'ST/HK/700', 1], [19, 'ETF/HK/2800', 2], [28, 'OP/US/AAPL260116C150000', 20], [33, 'WT/HK/12345', 31],
  ];
  for (const [command, counter, tpl] of cases) {
    const detail = await client.request(command, { counter_id: counter });
    assert.equal(detail.counter_id, counter);
    assert.equal(detail.tpl, tpl);
    // Every field of the answer holds a value other than its default.
    assert.deepEqual(Object.keys(detail).length, schema.answerType(command).fieldsArray.length, `${counter}`);
  }
  assert.equal((await client.request(19, { counter_id: 'ST/HK/700' })).amount, BIG);
  const list = await client.request(18, { securities: [{ counter_id: 'ST/HK/700', index: 1 }, { counter_id: 'ETF/HK/2800', index: 2 }] });
  assert.deepEqual(list.securities.map((s) => [s.counter_id, s.field.stock_template]), [['ST/HK/700', 1], ['ETF/HK/2800', 2]]);
  assert.equal(list.securities[0].field.amount, BIG);
  const options = await client.request(29, { securities: [{ counter_id: 'OP/US/AAPL260116C150000' }] });
  assert.equal(options.securities[0].field.stock_template, 20);
  const kline = await client.request(20, { counter_id: 'ST/HK/700', line_type: 1, line_num: 4, timestamp: '1765000000' });
  assert.equal(kline.klines.length, 4);
  const trades = await client.request(31, { counter_id: 'ST/HK/700', count: 3, last_sequence_id: '10' });
  assert.deepEqual(trades.trades.map((t) => t.sequence_id), ['11', '12', '13']);
  assert.equal(trades.trades[0].amount, BIG);
  const book = await client.request(34, { counter_id: 'ST/HK/700', data_level: 1 });
  assert.equal(book.asks.orders.length, 2);
  assert.equal((await client.request(10)).evicted_level_detail.length, 2);
  assert.deepEqual((await client.request(77)).error, { code: '404', msg: 'unknown command 77' });
  client.close();
});

test('binary socket: subscriptions bring pushes; rejected sub types; unsubscribe stops them', async () => {
  const client = await signedIn();
  await control('set', { reject_sub_types: [4] });
  const answer = await client.request(16, { pairs: [{ counter_id: 'ST/HK/700', type: [1, 4, 6] }] });
  assert.deepEqual(answer, { pairs: [{ type: [1, 6], counter_id: 'ST/HK/700' }], rejected: [{ type: [4], counter_id: 'ST/HK/700' }] });
  // A request with sub types subscribes too.
  await client.request(28, { counter_id: 'OP/US/AAPL260116C150000', sub_type: [2] });
  assert.deepEqual((await seen()).subscriptions, { 'ST/HK/700': [1, 6], 'OP/US/AAPL260116C150000': [2] });

  const kinds = await client.until(() => {
    const got = new Set(client.pushes.map((p) => `${p.command} ${BinaryQuoteClient.pushData(p).counter_id}`));
    return got.size >= 3 ? got : null;
  }, 'pushes of three kinds');
  assert.deepEqual([...kinds].sort(), ['103 ST/HK/700', '106 OP/US/AAPL260116C150000', '108 ST/HK/700']);
  const trade = schema.decode(schema.pushType(108), client.pushes.find((p) => p.command === 108).body);
  assert.equal(trade.trades[0].trade_session, 3);

  await client.request(17, { pairs: [{ counter_id: 'ST/HK/700', type: [100] }, { counter_id: 'OP/US/AAPL260116C150000', type: [2] }] });
  assert.deepEqual((await seen()).subscriptions, {});
  client.close();
});

test('binary socket: held, reordered and bad answers; a close with a code', async () => {
  const client = await signedIn();
  await control('set', { out_of_order: 2 });
  const first = client.send(19, { counter_id: 'ST/HK/700' });
  const second = client.send(19, { counter_id: 'ETF/HK/2800' });
  await Promise.all([first.answer, second.answer]);
  const order = client.raw.map((b) => packets.readPacket(b)).filter((p) => p.command === 19).map((p) => p.id);
  assert.deepEqual(order, [second.id, first.id]);

  await control('set', { hold: [20] });
  const held = client.send(20, { counter_id: 'ST/HK/700', line_num: 1 });
  assert.deepEqual(await client.request(19, { counter_id: 'ST/HK/700' }).then((d) => d.counter_id), 'ST/HK/700');
  assert.equal((await seen()).held, 1);
  assert.deepEqual((await control('release')).data, { sent: 1 });
  assert.equal((await held.answer).status, 0);

  // Each bad packet arrives as the engine must survive it.
  const expected = { type5: '05', truncated: '03', gzip: '23', body: '03', unknown_id: '02', unknown_command: '03' };
  for (const [kind, head] of Object.entries(expected)) {
    const before = client.raw.length;
    assert.deepEqual((await control('bad', { kind })).data, { sent: 1 });
    const bytes = await client.until(() => client.raw[before], kind);
    assert.equal(bytes.subarray(0, 1).toString('hex'), head, kind);
  }

  // Gzip bodies on demand, for answers and pushes alike; a market push on demand.
  await control('set', { gzip: true });
  const before = client.raw.length;
  assert.equal((await client.request(19, { counter_id: 'WT/HK/12345' })).counter_id, 'WT/HK/12345');
  assert.equal(client.raw[before][0], 0x22);
  await control('push', { command: 100, counter_id: 'ST/US/AAPL' });
  const clear = await client.until(() => client.pushes.find((p) => p.command === 100), 'market clear');
  assert.equal(clear.gzip, true);
  assert.equal(BinaryQuoteClient.pushData(clear).market_status[0].sub_market, 'US_MAIN');

  const closed = new Promise((resolve) => client.ws.once('close', (code, reason) => resolve([code, String(reason)])));
  await control('close', { socket: 'binary', code: 4001, reason: 'sim says bye' });
  assert.deepEqual(await closed, [4001, 'sim says bye']);
  // A dropped socket ends without a close frame.
  const other = await openBinary();
  const dropped = new Promise((resolve) => other.ws.once('close', (code) => resolve(code)));
  assert.deepEqual((await control('drop', { socket: 'binary' })).data, { sent: 1 });
  assert.equal(await dropped, 1006);
});

test('HTTP fallbacks answer application/proto envelopes', async () => {
  await control('reset');
  const fields = await call('POST', '/v2/quote/stock/fields', { securities: [{ counter_id: 'ST/HK/700', index: 1, backward_time_stamp: 0 }],
    fields: [1, 2], sub_type: [] }, { accept: 'application/proto' });
  assert.equal(fields.headers['content-type'], 'application/proto');
  const envelope = schema.decode(schema.APIResponse, fields.body);
  assert.equal(envelope.data.type_url, 'type.googleapis.com/zq.quote.gateway.GetStocksFieldsResponse');
  const rows = schema.decode(schema.type(`${schema.Q}GetStocksFieldsResponse`), Buffer.from(envelope.data.value, 'base64'));
  assert.equal(rows.securities[0].field.amount, BIG);

  for (const [path, name, counter] of [['/v3/quote/stock/detail', 'StockDetail', 'ETF/HK/2800'],
    ['/v1/quote/option/detail', 'OptionDetailResponse', 'OP/US/AAPL260116C150000'],
    ['/v1/quote/warrant/detail', 'WarrantDetailResponse', 'WT/HK/12345']]) {
    const answer = await call('GET', `${path}?counter_id=${encodeURIComponent(counter)}`, null, { accept: 'application/proto' });
    const value = schema.decode(schema.APIResponse, answer.body).data.value;
    assert.equal(schema.decode(schema.type(schema.Q + name), Buffer.from(value, 'base64')).counter_id, counter);
  }
  const record = await seen();
  assert.deepEqual(record.http.map((h) => [h.path, h.accept]).slice(0, 2),
    [['/v2/quote/stock/fields', 'application/proto'], ['/v3/quote/stock/detail', 'application/proto']]);
});

test('one-time passwords are refused on demand, then issued again', async () => {
  await control('reset');
  await control('refuse_otp', { socket: 'binary', code: 401005 });
  const refused = await call('GET', '/v1/socket/otp');
  assert.equal(refused.json.code, 401005);
  assert.equal((await binaryOtp()).member_id, '0');
  await control('refuse_otp', { socket: 'text', code: 401003, status: 401 });
  const text = await call('GET', '/v2/websocket/otp');
  assert.deepEqual([text.status, text.json.code], [401, 401003]);
});

test('text socket: single-use tokens, sub and unsub, pushes, garbage and the err topic', async () => {
  await control('reset');
  const token = (await call('GET', '/v2/websocket/otp')).json.data.otp;
  const url = `${sim.textSocketUrl}?x=1&token=${encodeURIComponent(token)}`;
  const ws = new WebSocket(url, { ca });
  const messages = [];
  ws.on('message', (data, isBinary) => messages.push(isBinary ? Buffer.from(data) : String(data)));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  // The same token does not open a second socket.
  const again = new WebSocket(url, { ca });
  const status = await new Promise((resolve) => again.once('unexpected-response', (req, res) => {
    resolve(res.statusCode);
    req.destroy();
  }));
  assert.equal(status, 401);

  ws.send(JSON.stringify({ a: 'sub', p: { topics: ['quote/change/ST/HK/700', 'notice/demo', 'private'] } }));
  ws.send(JSON.stringify({ a: 'unsub', p: { topics: ['private'] } }));
  const until = async (check, what) => {
    for (let i = 0; i < 500; i++) {
      const found = messages.find(check);
      if (found) return found;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error(`no ${what}`);
  };
  const change = JSON.parse(await until((m) => typeof m === 'string' && m.includes('"quote/change/ST/HK/700"'), 'quote change'));
  const body = schema.decode(schema.QuoteChange, Buffer.from(change.d, 'base64'));
  assert.equal(body.counter_id, 'ST/HK/700');
  assert.equal(body.change_values.length, 2);
  const normal = JSON.parse(await until((m) => typeof m === 'string' && m.includes('"notice/demo"'), 'normal push'));
  assert.equal(JSON.parse(Buffer.from(normal.d, 'base64').toString('utf8')).topic, 'notice/demo');

  assert.deepEqual((await control('text', { topic: 'err', data: { c: 301001 } })).data, { sent: 1 });
  const err = JSON.parse(await until((m) => typeof m === 'string' && m.includes('"err"'), 'err push'));
  assert.deepEqual(JSON.parse(Buffer.from(err.d, 'base64').toString('utf8')), { c: 301001 });
  await control('text', { raw: 'garbage{' });
  await until((m) => m === 'garbage{', 'garbage');

  const record = await seen();
  assert.deepEqual(record.text.map((t) => [t.a, t.topics]),
    [['sub', ['quote/change/ST/HK/700', 'notice/demo', 'private']], ['unsub', ['private']]]);
  assert.deepEqual(record.text_topics, ['notice/demo', 'quote/change/ST/HK/700']);
  assert.deepEqual(record.upgrades.map((u) => [u.socket, u.query, u.accepted]),
    [['text', { x: '1', token: '[[REDACTED]]' }, true], ['text', { x: '1', token: '[[REDACTED]]' }, false]]);
  ws.terminate();
});
