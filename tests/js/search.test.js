'use strict';
// The search exports against gateway-sim: the flag decision (once per process), the security list
// the test writes as Parquet, local answers, and the remote search with its exact query members.
// Each flag case runs in a process of its own, since the decision holds for the process's life.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modulePath, runScript, engineConfig, startEngineWithSim } = require('./helpers');

const mc = require(modulePath);
let sim;
let client;

const rows = [
  { counter_id: 'ST/HK/700', score: 5000, type: 'ST', name: '腾讯控股', name_en: 'Tencent', name_cn: '腾讯控股', name_hk: '騰訊控股', name_cn_pinyin: 'teng xun kong gu' },
  { counter_id: 'ST/US/AAPL', score: 9000, type: 'ST', name: 'Apple', name_en: 'Apple Inc', name_cn: '苹果', name_hk: '蘋果', name_cn_pinyin: 'ping guo' },
  { counter_id: 'ST/HK/7000', score: 10, type: 'ST', name: 'Other 7000', name_en: 'Other', name_cn: '', name_hk: '', name_cn_pinyin: '' },
  { counter_id: 'ETF/US/AAPB', score: 100, type: 'ETF', name: 'AAPB Fund', name_en: 'AAPB Fund', name_cn: '', name_hk: '', name_cn_pinyin: '' },
];

async function listFile() {
  const { parquetWriteBuffer } = await import('hyparquet-writer');
  const column = (name) => ({ name, data: rows.map((r) => r[name]), type: 'STRING' });
  return Buffer.from(parquetWriteBuffer({
    columnData: [column('counter_id'), { name: 'score', data: Float64Array.from(rows.map((r) => r.score)) }, column('type'),
      column('name'), column('name_en'), column('name_cn'), column('name_hk'), column('name_cn_pinyin')],
  })).toString('base64');
}

const call = async (method, path, body = {}) => JSON.parse(await mc.httpRequest.call(client, method, path, JSON.stringify(body), '{}')).data;
const filter = (term, extra = {}) => JSON.stringify({ markets: ['HK', 'US'], products: ['ST', 'ETF'], term, ...extra });
const search = async (term, extra) => JSON.parse(await mc.searchSecurities(filter(term, extra)));

test.before(async () => {
  sim = await startEngineWithSim(mc, 'search-test');
  client = mc.httpNew(JSON.stringify({ base_url: sim.url }));
  await call('POST', '/sim/search/set', { flags: 'false', list: await listFile(), file_time: '1',
    answer: { product_list: [{ counter_id: 'ST/US/TSLA', type: 'ST', name: 'Tesla' }, { name: 'no counter' }] } });
});

test.after(async () => {
  await sim?.stop();
});

test('options that do not read throw before any promise', async () => {
  assert.throws(() => mc.searchPrepare('{"tock": 1}'), { message: /^invalid prepare options: missing field `tick`/ });
  assert.throws(() => mc.searchPrepare('[]'), { message: /^invalid prepare options: / });
  assert.throws(() => mc.searchSecurities('{"markets": [], "products": []}'), { message: /^invalid securities options: missing field `term` at line 1 column/ });
  assert.throws(() => mc.searchSecurities(), TypeError);
});

test('before the first load a search answers from the server; then locally', async () => {
  // No index yet: the remote search answers, its bad element skipped.
  const before = await search('tsla');
  assert.deepEqual(before, { type: 'server', data: [{ counter_id: 'ST/US/TSLA', prefix: 'ST', market: 'US', code: 'TSLA', region: 'US', type: 'ST', name: 'Tesla' }] });

  assert.equal(await mc.searchPrepare('{"tick": 600000}'), 'null');
  const seen = await call('GET', '/sim/search/seen');
  assert.deepEqual(seen.flag_bodies, [{ keys: ['engine.search.remote'] }]);

  const tencent = await search('700');
  assert.equal(tencent.type, 'local');
  assert.deepEqual(tencent.data[0], { counter_id: 'ST/HK/700', prefix: 'ST', market: 'HK', code: '00700', region: 'HK', type: 'ST', name: 'Tencent' });
  assert.deepEqual((await search('aapl')).data.map((r) => r.counter_id), ['ST/US/AAPL']);
  assert.deepEqual((await search('aap')).data.map((r) => r.counter_id), ['ST/US/AAPL', 'ETF/US/AAPB']);
  assert.deepEqual((await search('腾讯')).data.map((r) => r.counter_id), ['ST/HK/700']);
  assert.deepEqual((await search('00700', { is_code_exact_match: true })).data.map((r) => r.counter_id), ['ST/HK/700']);
  assert.deepEqual((await search('aapl', { limit: 1 })).data.map((r) => r.counter_id), ['ST/US/AAPL']);
  // An empty local answer stays local: no remote request.
  const asked = (await call('GET', '/sim/search/seen')).queries.length;
  assert.deepEqual(await search('zzzz'), { type: 'local', data: [] });
  // Empty markets let nothing through.
  assert.deepEqual(JSON.parse(await mc.searchSecurities(JSON.stringify({ markets: [], products: ['ST'], term: '700' }))), { type: 'local', data: [] });
  assert.equal((await call('GET', '/sim/search/seen')).queries.length, asked);

  // A second prepare asks for the flag no more and finds nothing newer.
  assert.equal(await mc.searchPrepare('{"tick": "600s"}'), 'null');
  // A zero tick starts no reload task; the prepare settles by its load all the same.
  assert.equal(await mc.searchPrepare('{"tick": 0}'), 'null');
  assert.equal((await call('GET', '/sim/search/seen')).flag_bodies.length, 1);
});

test('unsearchable asks the server with the exact query members', async () => {
  const answer = await search('a b', { unsearchable: true, is_code_exact_match: 1, limit: 7 });
  assert.equal(answer.type, 'server');
  const { queries } = await call('GET', '/sim/search/seen');
  assert.equal(queries[queries.length - 1], 'k=a+b&market=HK%2CUS&product=ST%2CETF&unsearchable=0%2C1&is_code_exact_match=true');
  // An answer without "product_list" gives an empty server list.
  await call('POST', '/sim/search/set', { answer: { other: [] } });
  assert.deepEqual(await search('x', { unsearchable: true }), { type: 'server', data: [] });
  await call('POST', '/sim/search/set', { answer: { product_list: [] } });
});

// One process per flag answer: true, missing and failing all mean remote for the process's life.
for (const flags of ['true', 'missing', 'fail']) {
  test(`flag ${flags}: prepare rejects, searches go remote`, async () => {
    await call('POST', '/sim/search/set', { flags });
    const before = (await call('GET', '/sim/search/seen')).flag_bodies.length;
    const source = `
      const mc = require(process.env.MODULE);
      mc.initEngine(process.env.CONFIG);
      mc.httpNew(JSON.stringify({ base_url: process.env.SIM_URL }));
      (async () => {
        const out = [];
        for (let i = 0; i < 2; i++) out.push(await mc.searchPrepare('{"tick": 1000}').then((v) => ({ v }), (e) => ({ e })));
        out.push(JSON.parse(await mc.searchSecurities(JSON.stringify({ markets: ['HK'], products: ['ST'], term: '700' }))).type);
        console.log(JSON.stringify(out));
        process.exit(0);
      })();`;
    const r = runScript(source, { env: { CONFIG: JSON.stringify(engineConfig), SIM_URL: sim.url, SSL_CERT_FILE: sim.ca } });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.json, [{ e: '"local search feature is disabled"' }, { e: '"local search feature is disabled"' }, 'server']);
    assert.equal((await call('GET', '/sim/search/seen')).flag_bodies.length, before + 1);
    await call('POST', '/sim/search/set', { flags: 'false' });
  });
}
