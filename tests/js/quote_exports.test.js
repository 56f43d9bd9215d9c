'use strict';
// The seven quote exports against gateway-sim's quote gateway, through the test module (which
// carries every product export): argument errors, the HTTP fallbacks before any socket, the answers
// over the socket with their exact keys, hand-over order, and the request time-out on the moved
// engine clock.
//
// The cases over the socket open it with `wsClient`, whose event pump keeps the event loop alive
// for good: each runs in a process of its own that ends itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testkitPath, hasTestkit, runScript, startEngineWithSim } = require('./helpers');

const skip = hasTestkit ? false : 'needs the test module (a build with tests)';
const t = hasTestkit ? require(testkitPath) : null;

// Keys of each written record, in order.
const keys = (text) => text.split(' ');
const KEYS = {
  security: keys('counter_id latency field sub_market tags amount_precision support_overnight'),
  field: keys(
    'trade_status last_done open prev_close high low timestamp amount balance last_done_time year_high year_low ' +
      'market_price market_timestamp market_amount market_balance market_high market_low pretrade_close limit_up ' +
      'limit_down turnover_rate volume_rate depth_rate lowest highest bid_depths ask_depths prev_year_close ' +
      'bid_brokers ask_brokers one_week_prev_close one_month_prev_close six_month_prev_close one_year_prev_close ' +
      'three_year_prev_close ipo_price inflow unit rise fall flatline ah_premium eps eps_ttm eps_forecast ' +
      'total_shares circulating_shares dps bps dps_rate hk_shares stock_template period_backward_adj_factor ' +
      'ten_day_prev_close five_minutes_rise industry_counter_id industry_name stock_name twenty_day_prev_close ' +
      'market_cap currency sub_status close overnight_price',
  ),
  optionSecurity: keys('counter_id field sub_market tags'),
  optionField: keys(
    'trade_status last_done open prev_close high low timestamp amount balance day_to_expire strike_price ' +
      'expire_date open_interest contract_multiplier contract_type contract_size implied_volatility bid_depths ' +
      'ask_depths stock_template direction underlying_counter_id dividend_to_expire',
  ),
  stockDetail: keys(
    'last_done open prev_close high low amount balance turnover_rate eps eps_ttm trade_status timestamp ' +
      'volume_rate depth_rate year_high year_low lowest highest total_shares circulating_shares dividend_yield bps ' +
      'bid_depths ask_depths market_timestamp market_price factor_a factor_b pretrade_close limit_up limit_down ' +
      'ah_premium latency market_high market_low market_amount market_balance unit dps_rate upgrade ' +
      'available_levels prev_year_close bid_brokers ask_brokers inflow currency exchange rise fall flatline ' +
      'hk_shares counter_id eps_forecast market_cap stock_name tpl cnconnect short_sell ticker_size channel_info ' +
      'industry_counter_id industry_name show_kline_type sub_status base_large_balance sub_market tags ' +
      'first_kline_timestamp stock_derivatives adr_rate cnconnect_neue constituent_stock amount_precision ' +
      'support_overnight overnight_price overnight_bid_depths overnight_ask_depths',
  ),
  optionDetail: keys(
    'trade_status timestamp last_done open high low prev_close amount balance day_to_expire strike_price ' +
      'expire_date open_interest contract_multiplier contract_type contract_size implied_volatility bid_depths ' +
      'ask_depths tpl stock_name direction underlying_counter_id historical_volatility dividend_to_expire ' +
      'sub_status sub_market tags counter_id exchange channel_info stock_derivatives currency',
  ),
  warrantDetail: keys(
    'trade_status timestamp last_done open high low prev_close amount balance expire_date last_trade_date ' +
      'min_trading_unit outstanding_ratio outstanding_qty implied_volatility conversion_ratio bid_depths ' +
      'ask_depths tpl stock_name category underlying_counter_id strike_price strike_price_ceiling ' +
      'strike_price_floor call_price sub_status sub_market tags counter_id exchange channel_info bid_brokers ' +
      'ask_brokers day_to_expire dividend_to_expire stock_derivatives currency latency',
  ),
  kline: keys('open close high low amount balance timestamp factor_a factor_b trade_session'),
  trade: keys('sequence_id exchange_id price amount timestamp direction trade_type trade_session'),
  orderBook: keys('counter_id sequence asks bids rejected'),
  levelStatus: keys('is_evicted evicted_describe evicted_level_detail'),
};

const STOCK = 'ST/HK/700';
const ETF = 'ETF/HK/2800';
const OPTION = 'OP/US/AAPL260116C150000';
const WARRANT = 'WT/HK/12345';
const klineArgs = (counter) => ({
  counter_id: counter,
  line_type: 'per_day',
  line_num: 3,
  timestamp: 0,
  direction: 0,
  adjust_type: 0,
  kline_session: 0,
});

const socketUnavailable =
  '{"type":"web_socket","code":40005,"status":8,"msg":"The network connection is abnormal and automatic ' +
  'reconnection failed. Please try again later."}';

const outcome = (promise) => promise.then((value) => ({ value }), (rejected) => ({ rejected }));

// Runs \`body\` (an async function body that asserts) in a child with the test module as \`t\`,
// gateway-sim as \`sim\` and the dual connection opened by wsClient and authenticated; the
// constants and helpers of this file are there too. Returns what the body returns.
function overSocket(body) {
  const run = runScript(`
    const assert = require('node:assert/strict');
    const t = require(process.env.TESTKIT);
    const { startEngineWithSim } = require(${JSON.stringify(require.resolve('./helpers'))});
    const { STOCK, ETF, OPTION, WARRANT, KEYS } = ${JSON.stringify({ STOCK, ETF, OPTION, WARRANT, KEYS })};
    const klineArgs = ${klineArgs.toString()};
    const outcome = ${outcome.toString()};
    (async () => {
      const sim = await startEngineWithSim(t, 'quote-exports-socket-test');
      t.httpNew(JSON.stringify({ base_url: sim.url }));
      await new Promise((resolve) => {
        t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, arg) => {
          if (name === 'open' && arg.type === 'binary') resolve();
        });
      });
      let out;
      try {
        out = (await (async () => { ${body} })()) ?? {};
      } catch (e) {
        out = { failed: String((e && e.stack) || e) };
      }
      await sim.stop();
      console.log(JSON.stringify(out));
      process.exit(0);
    })();`, { timeout: 120000 });
  assert.ok(run.json, `no result; stderr:\n${run.stderr}`);
  assert.equal(run.json.failed, undefined, run.json.failed);
  return run.json;
}

let sim;

test.before(async () => {
  if (skip) return;
  sim = await startEngineWithSim(t, 'quote-exports-test');
  t.httpNew(JSON.stringify({ base_url: sim.url }));
});

test.after(async () => {
  await sim?.stop();
});

test('unreadable arguments throw the export’s error and return no promise', { skip }, () => {
  const cases = [
    ['quoteList', [], TypeError, 'not enough arguments'],
    ['quoteList', [5], TypeError, 'failed to downcast any to string'],
    ['quoteList', ['not json'], Error, 'invalid quote list params: not json: expected ident at line 1 column 2'],
    ['optionList', ['{}'], Error, 'invalid option list params: {}: missing field `counter_ids` at line 1 column 2'],
    ['quoteDetail', ['{}'], Error, 'invalid quote detail params: {}: missing field `counter_id` at line 1 column 2'],
    ['quoteDetail', ['{"counter_id": "ST/HK"}'], Error,
      'invalid quote detail params: {"counter_id": "ST/HK"}: no market (ST/HK) at line 1 column 22'],
    ['quoteKline', ['[]'], Error,
      'invalid quote kline params: []: invalid length 0, expected struct KlineParams with 8 elements at line 1 column 2'],
    ['quoteKline', [{}], TypeError, 'failed to downcast any to string'],
    ['quoteTrade', ['{"counter_id": "ST/HK/700"}'], Error,
      'invalid quote trade params: {"counter_id": "ST/HK/700"}: missing field `count` at line 1 column 27'],
    ['quoteOrderBook', ['{"counter_id": "ST/HK/700", "data_level": 1.5}'], Error,
      'invalid order book params: {"counter_id": "ST/HK/700", "data_level": 1.5}: ' +
        'invalid type: floating point `1.5`, expected i32 at line 1 column 45'],
    ['quoteOrderBook', [], TypeError, 'not enough arguments'],
  ];
  for (const [name, args, type, message] of cases) {
    assert.throws(() => t[name](...args), (e) => {
      assert.equal(e.constructor, type, `${name}(${JSON.stringify(args)})`);
      assert.equal(e.message, message, `${name}(${JSON.stringify(args)})`);
      return true;
    });
  }
});

test('hostile argument texts throw and start nothing', { skip }, async () => {
  const before = await sim.seen();
  const deep = '['.repeat(5000) + ']'.repeat(5000);
  const huge = JSON.stringify({ counter_ids: ['x'.repeat(4 * 1024 * 1024)] });
  const longId = JSON.stringify({ counter_id: `ST/HK/${'7'.repeat(200000)}`, count: 1 });
  const control = '{"counter_id": "ST/HK/7\u0001"}';
  const cases = [
    ['quoteList', deep, 'invalid quote list params: '],
    ['optionList', huge, 'invalid option list params: '],
    ['quoteTrade', longId, 'invalid quote trade params: '],
    ['quoteDetail', control, 'invalid quote detail params: '],
    ['quoteOrderBook', `{"counter_id": "ST/HK/700", "subtypes": ${deep}}`, 'invalid order book params: '],
    ['quoteKline', `${JSON.stringify(klineArgs(STOCK))}\u0000`, 'invalid quote kline params: '],
  ];
  for (const [name, text, lead] of cases) {
    assert.throws(() => t[name](text), (e) => {
      assert.ok(e.message.startsWith(lead + text), `${name}: the message repeats the whole text`);
      assert.match(e.message.slice(lead.length + text.length), /^: .* at line \d+ column \d+$/s, name);
      return true;
    });
  }
  // Anything started would have reached the gateway or its HTTP routes by the time a later
  // request has.
  await outcome(t.quoteList(JSON.stringify({ counter_ids: [ETF] })));
  const after = await sim.seen();
  assert.equal(after.commands.length, before.commands.length);
  assert.equal(after.http.length, before.http.length + 1, 'only the later list request');
});

test('before any socket: the list and detail exports answer over HTTP, the others reject', { skip }, async () => {
  const httpBefore = (await sim.seen()).http.length;
  const list = JSON.parse(await t.quoteList(JSON.stringify({ counter_ids: [STOCK] })));
  assert.equal(list.code, 0);
  assert.deepEqual(list.data.securities.map((s) => s.counter_id), [STOCK]);
  const options = JSON.parse(await t.optionList(JSON.stringify({ counter_ids: [OPTION] })));
  assert.deepEqual(options.data.securities.map((s) => s.counter_id), [OPTION]);
  const detail = JSON.parse(await t.quoteDetail(JSON.stringify({ counter_id: STOCK })));
  assert.equal(detail.data.type, 'quote_detail');
  assert.equal(detail.data.counter_id, STOCK);
  assert.equal((await sim.seen()).http.length, httpBefore + 3, 'each answered by a fallback request');

  const rejected = [
    () => t.quoteKline(JSON.stringify(klineArgs(STOCK))),
    () => t.quoteTrade(JSON.stringify({ counter_id: STOCK, count: 2 })),
    () => t.quoteOrderBook(JSON.stringify({ counter_id: STOCK })),
    () => t.userQuote('ignored', 5),
  ];
  for (const call of rejected) {
    const promise = call();
    assert.ok(promise instanceof Promise);
    assert.deepEqual(await outcome(promise), { rejected: socketUnavailable });
  }
});

test('before initEngine a quote request is rejected, never left pending', { skip }, () => {
  const result = runScript(`
    const t = require(process.env.TESTKIT);
    const pending = setTimeout(() => { console.log(JSON.stringify({ pending: true })); process.exit(0); }, 30000);
    t.quoteList(JSON.stringify({ counter_ids: ['ST/HK/700'] })).then(
      (value) => ({ value }), (e) => ({ rejected: String(e) })
    ).then((o) => { clearTimeout(pending); console.log(JSON.stringify(o)); process.exit(0); });
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.ok(result.json?.rejected, result.stdout);
  assert.match(result.stderr, /app is not initialized/);
});

// The start of a child script with the test module as `t`, initialised in a data folder of its own
// and with an HTTP client on the simulator (its CA and URL in SIM_CA and SIM_URL), no socket.
const engineOverHttp = (folderPrefix) => `
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const { engineConfig } = require(${JSON.stringify(require.resolve('./helpers'))});
    process.env.SSL_CERT_FILE = process.env.SIM_CA;
    const home = fs.mkdtempSync(path.join(os.tmpdir(), ${JSON.stringify(folderPrefix)}));
    process.env.XDG_STATE_HOME = home;
    process.env.XDG_DATA_HOME = home;
    const t = require(process.env.TESTKIT);
    t.initEngine(JSON.stringify(engineConfig));
    t.httpNew(JSON.stringify({ base_url: process.env.SIM_URL }));`;

// A call's promise keeps the host's event loop alive until it settles, and only until then: a
// process holding nothing else prints both outcomes (the answer over HTTP and the rejection) and
// then ends by itself, well before the run's time limit.
test('a pending quote request keeps the event loop alive until it settles, and no longer', { skip }, () => {
  const result = runScript(`${engineOverHttp('mc-quote-loop-')}
    const outcome = (p) =>
      p.then((v) => ({ value: JSON.parse(v).data.counter_id }), (e) => ({ rejected: String(e) }));
    Promise.all([
      outcome(t.quoteDetail(JSON.stringify({ counter_id: 'ST/HK/700' }))),
      outcome(t.quoteTrade(JSON.stringify({ counter_id: 'ST/HK/700', count: 2 }))),
    ]).then((o) => console.log(JSON.stringify(o)));
  `, { env: { SIM_CA: sim.ca, SIM_URL: sim.url }, timeout: 60000 });
  assert.equal(result.signal, null, `the process did not end by itself; stdout:\n${result.stdout}`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.json?.[0]?.value, 'ST/HK/700', result.stdout);
  assert.match(result.json?.[1]?.rejected ?? '', /"code":40005/, result.stdout);
});

// A call that fails at once (no socket yet) may run and fail inside the call that started it, but
// its promise settles on a later turn of the event loop, and the call made from that rejection
// waits for the next turn: a caller that retries from each rejection still lets the loop run
// between its calls, as it does between answers from the socket.
test('a quote call that fails at once settles on a later turn, so retries from its rejection let the loop run', { skip }, () => {
  const result = runScript(`${engineOverHttp('mc-quote-retry-')}
    let turns = 0;
    const count = () => { turns++; if (turns < 100000) setImmediate(count); };
    setImmediate(count);
    (async () => {
      const rejections = new Set();
      const start = turns;
      for (let i = 0; i < 20; i++) {
        try {
          await t.quoteTrade(JSON.stringify({ counter_id: 'ST/HK/700', count: 2 }));
        } catch (e) {
          rejections.add(JSON.parse(e).code);
        }
      }
      const turned = turns - start;
      turns = 100000;
      console.log(JSON.stringify({ rejections: [...rejections], turnedMostTimes: turned >= 8 }));
    })();
  `, { env: { SIM_CA: sim.ca, SIM_URL: sim.url }, timeout: 60000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.json, { rejections: [40005], turnedMostTimes: true }, result.stdout);
});

test('over the socket: every export answers with its records’ keys in order', { skip }, () => {
  overSocket(`
  const httpBefore = (await sim.seen()).http.length;

  const listText = await t.quoteList(JSON.stringify({ counter_ids: [STOCK, ETF] }));
  assert.match(listText, /"amount":9007199254740993,/, 'a 64-bit amount keeps every digit');
  const list = JSON.parse(listText);
  assert.deepEqual(Object.keys(list), ['code', 'data']);
  assert.deepEqual(list.data.securities.map((s) => s.counter_id), [STOCK, ETF]);
  for (const security of list.data.securities) {
    assert.deepEqual(Object.keys(security), KEYS.security);
    assert.deepEqual(Object.keys(security.field), KEYS.field);
  }

  const options = JSON.parse(await t.optionList(JSON.stringify({ counter_ids: [OPTION] })));
  assert.deepEqual(Object.keys(options.data.securities[0]), KEYS.optionSecurity);
  assert.deepEqual(Object.keys(options.data.securities[0].field), KEYS.optionField);

  const details = [
    [STOCK, 'quote_detail', KEYS.stockDetail],
    [OPTION, 'quote_option_detail', KEYS.optionDetail],
    [WARRANT, 'quote_warrant_detail', KEYS.warrantDetail],
  ];
  for (const [counter, type, expected] of details) {
    const text = await t.quoteDetail(JSON.stringify({ counter_id: counter }));
    const { data } = JSON.parse(text);
    assert.deepEqual(Object.keys(data), ['type', ...expected], counter);
    assert.equal(data.type, type);
    assert.equal(data.counter_id, counter);
    if (counter === STOCK) assert.match(text, /"amount":9007199254740993,/);
  }

  const klines = JSON.parse(await t.quoteKline(JSON.stringify(klineArgs(STOCK)))).data;
  assert.deepEqual(Object.keys(klines), ['klines']);
  assert.ok(klines.klines.length > 0);
  for (const row of klines.klines) assert.deepEqual(Object.keys(row), KEYS.kline);

  const tradesText = await t.quoteTrade(JSON.stringify({ counter_id: STOCK, count: 3 }));
  const trades = JSON.parse(tradesText).data;
  assert.ok(Array.isArray(trades) && trades.length > 0, 'the rows themselves, no object around them');
  for (const row of trades) assert.deepEqual(Object.keys(row), KEYS.trade);
  assert.match(tradesText, /"amount":9007199254740993,/);

  const book = JSON.parse(await t.quoteOrderBook(JSON.stringify({ counter_id: STOCK, data_level: 2 }))).data;
  assert.deepEqual(Object.keys(book), KEYS.orderBook);
  assert.equal(book.counter_id, STOCK);

  const level = JSON.parse(await t.userQuote()).data;
  assert.deepEqual(Object.keys(level), ['trades']);
  assert.deepEqual(Object.keys(level.trades), KEYS.levelStatus);

  const seen = await sim.seen();
  assert.equal(seen.http.length, httpBefore, 'nothing fell back to HTTP');
  const names = new Set(seen.commands.map((c) => c.name));
  for (const name of ['QuoteList', 'QuoteOptionList', 'QuoteDetail', 'QuoteOptionDetail', 'QuoteWarrantDetail',
    'QuoteKline', 'QuoteTrade', 'QuoteOrderBook', 'QuoteLevelStatus']) {
    assert.ok(names.has(name), \`\${name} went over the socket\`);
  }
  `);
});

test('answers in reverse order settle the promises they belong to', { skip }, () => {
  overSocket(`
  await sim.quote('set', { out_of_order: 3 });
  const counters = [STOCK, ETF, WARRANT];
  const answers = await Promise.all(counters.map((c) => t.quoteDetail(JSON.stringify({ counter_id: c }))));
  assert.deepEqual(answers.map((a) => JSON.parse(a).data.counter_id), counters);
  const trades = await Promise.all([
    t.quoteTrade(JSON.stringify({ counter_id: STOCK, count: 1 })),
    t.userQuote(),
    t.quoteOrderBook(JSON.stringify({ counter_id: ETF })),
  ].map(outcome));
  await sim.quote('set', { out_of_order: 0 });
  assert.ok(Array.isArray(JSON.parse(trades[0].value).data));
  assert.deepEqual(Object.keys(JSON.parse(trades[1].value).data), ['trades']);
  assert.equal(JSON.parse(trades[2].value).data.counter_id, ETF);
  `);
});

test('an answer that never comes rejects with the time-out once 60 s have passed on the engine clock', { skip }, () => {
  const result = runScript(`
    const t = require(process.env.TESTKIT);
    const { startEngineWithSim } = require(${JSON.stringify(require.resolve('./helpers'))});
    const tick = () => new Promise((resolve) => setTimeout(resolve, 10));
    (async () => {
      t.controlClock();
      const sim = await startEngineWithSim(t, 'quote-timeout-test');
      t.httpNew(JSON.stringify({ base_url: sim.url }));
      await new Promise((resolve) => {
        t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, arg) => {
          if (name === 'open' && arg.type === 'binary') resolve();
        });
      });
      await sim.quote('set', { hold: [31] }); // QuoteTrade's answers
      let settled;
      t.quoteTrade(JSON.stringify({ counter_id: 'ST/HK/700', count: 1 })).then(
        (value) => { settled = { value }; }, (rejected) => { settled = { rejected }; });
      while ((await sim.seen()).held < 1) await tick();
      let moved = 0;
      for (; moved < 59; moved++) { t.advanceClock(1000); await tick(); }
      const early = settled;
      for (; moved < 100 && !settled; moved++) { t.advanceClock(1000); await tick(); }
      const giveUp = Date.now() + 20000;
      while (!settled && Date.now() < giveUp) await tick();
      console.log(JSON.stringify({ early: early ?? null, settled: settled ?? null }));
      await sim.stop();
      process.exit(0);
    })();
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.json?.early, null, 'still pending before 60 s');
  assert.deepEqual(result.json.settled, { rejected: '{"type":"other","code":40004,"error":"operation timeout"}' });
});

test('sub types asked with a request subscribe its counter at the gateway; none asked, none subscribed', { skip }, () => {
  overSocket(`
  await t.quoteDetail(JSON.stringify({ counter_id: ETF, subtypes: 1 }));
  await t.quoteTrade(JSON.stringify({ counter_id: WARRANT, count: 1 }));
  const { subscriptions } = await sim.seen();
  assert.ok(subscriptions[ETF]?.length > 0, JSON.stringify(subscriptions));
  assert.equal(subscriptions[WARRANT], undefined);
  `);
});

// An environment torn down while its quote requests wait for their answers: the trades result
// finds the channel closing and is dropped with the warning; the quote-level result is dropped
// without one.
test('results for a closed environment: trades warn "fail to call tsfn", the quote level says nothing', { skip }, () => {
  const result = runScript(`
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    const path = require('node:path');
    const t = require(process.env.TESTKIT);
    const { startEngineWithSim } = require(${JSON.stringify(require.resolve('./helpers'))});
    const tick = () => new Promise((resolve) => setTimeout(resolve, 10));
    const warnings = () => {
      const folder = path.join(process.env.XDG_STATE_HOME, 'Tessaro Pro', 'logs');
      let lines = [];
      try {
        lines = fs.readdirSync(folder).filter((f) => f.startsWith('engine'))
          .flatMap((f) => fs.readFileSync(path.join(folder, f), 'utf8').split('\\n'));
      } catch {}
      return lines.filter((l) => l.includes('fail to call tsfn: SendError'));
    };
    (async () => {
      const sim = await startEngineWithSim(t, 'quote-closing-test');
      t.initLogger();
      t.httpNew(JSON.stringify({ base_url: sim.url }));
      let open = false;
      t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, e) => { if (name === 'open' && e.type === 'dual') open = true; });
      for (const giveUp = Date.now() + 30000; !open && Date.now() < giveUp; ) await tick();
      await sim.quote('set', { hold: [10, 31] }); // QuoteLevelStatus's and QuoteTrade's answers
      const worker = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        const t = require(process.env.TESTKIT);
        t.userQuote().catch(() => {});
        t.quoteTrade(JSON.stringify({ counter_id: 'ST/HK/700', count: 1 })).catch(() => {});
        parentPort.postMessage('asked');\`, { eval: true });
      await new Promise((resolve) => worker.once('message', resolve));
      while ((await sim.seen()).held < 2) await tick();
      await worker.terminate();
      await sim.quote('set', { hold: false });
      await sim.quote('release');
      // Answered after the released ones on the same socket, so both results have been handed over.
      const level = JSON.parse(await t.userQuote()).data;
      for (const giveUp = Date.now() + 20000; warnings().length < 1 && Date.now() < giveUp; ) await tick();
      await new Promise((resolve) => setTimeout(resolve, 300));
      console.log(JSON.stringify({ level: Object.keys(level), warnings: warnings().length }));
      await sim.stop();
      process.exit(0);
    })();
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.json, { level: ['trades'], warnings: 1 });
});

// The connection lives on the main thread's event loop when the main thread made it; a worker's
// quote calls go over it from the worker's thread while the main thread makes its own. A worker
// that ends with a call still waiting (exiting by itself, or terminated) takes only that call with
// it: the main thread's calls and the next worker's go on, and the held answer that comes after the
// worker has gone is dropped.
test('workers make quote calls over the main thread’s connection and end with one pending', { skip }, () => {
  const result = runScript(`
    const { Worker } = require('node:worker_threads');
    const t = require(process.env.TESTKIT);
    const { startEngineWithSim } = require(${JSON.stringify(require.resolve('./helpers'))});
    const tick = () => new Promise((resolve) => setTimeout(resolve, 10));
    const detail = () => t.quoteDetail(JSON.stringify({ counter_id: 'ST/HK/700' })).then((d) => JSON.parse(d).data.counter_id);
    const workerSource = (how) => \`
      const { parentPort } = require('node:worker_threads');
      const t = require(process.env.TESTKIT);
      const detail = () => t.quoteDetail(JSON.stringify({ counter_id: 'ST/HK/700' })).then((d) => JSON.parse(d).data.counter_id);
      (async () => {
        const answers = await Promise.all(Array.from({ length: 8 }, detail));
        t.quoteTrade(JSON.stringify({ counter_id: 'ST/HK/700', count: 1 })).catch(() => {});
        parentPort.postMessage(answers);
      })();
      parentPort.on('message', () => process.exit(0));\`;
    (async () => {
      const sim = await startEngineWithSim(t, 'quote-worker-test');
      t.httpNew(JSON.stringify({ base_url: sim.url }));
      let open = false;
      t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, e) => { if (name === 'open' && e.type === 'dual') open = true; });
      for (const giveUp = Date.now() + 30000; !open && Date.now() < giveUp; ) await tick();
      await sim.quote('set', { hold: [31] }); // QuoteTrade's answers
      const rounds = [];
      for (const how of ['exit', 'terminate']) {
        const heldBefore = (await sim.seen()).held;
        const worker = new Worker(workerSource(how), { eval: true });
        const mine = Promise.all(Array.from({ length: 8 }, detail));
        const theirs = await new Promise((resolve) => worker.once('message', resolve));
        while ((await sim.seen()).held < heldBefore + 1) await tick();
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        if (how === 'exit') worker.postMessage('exit');
        else await worker.terminate();
        const code = await exited;
        rounds.push({ how, code, theirs: new Set(theirs).size, mine: [...new Set(await mine)] });
      }
      await sim.quote('set', { hold: false });
      await sim.quote('release');
      const after = await detail();
      console.log(JSON.stringify({ rounds, after }));
      await sim.stop();
      process.exit(0);
    })();
  `, { timeout: 120000 });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.json, {
    rounds: [
      { how: 'exit', code: 0, theirs: 1, mine: ['ST/HK/700'] },
      { how: 'terminate', code: 1, theirs: 1, mine: ['ST/HK/700'] },
    ],
    after: 'ST/HK/700',
  }, result.stderr);
  assert.doesNotMatch(result.stderr, /Node-API call failed|ERROR: AddressSanitizer/);
});

// process.exit with quote calls waiting for their answers on the main thread's loop, where the
// connection lives: the process ends at once and cleanly, right away or from inside the wsClient
// callback.
test('the process exits with quote calls pending on its event loop', { skip }, () => {
  for (const from of ['a timer', 'the wsClient callback']) {
    const result = runScript(`
      const t = require(process.env.TESTKIT);
      const { startEngineWithSim } = require(${JSON.stringify(require.resolve('./helpers'))});
      const tick = () => new Promise((resolve) => setTimeout(resolve, 10));
      (async () => {
        const sim = await startEngineWithSim(t, 'quote-exit-test');
        // The simulator shares this process's stderr: it must go with it, or the run waits for it.
        process.on('exit', () => { sim.stop(); });
        t.httpNew(JSON.stringify({ base_url: sim.url }));
        let open = false;
        let exitOnEvent = false;
        const exit = () => { console.log(JSON.stringify({ exiting: true })); process.exit(0); };
        const ws = t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, e) => {
          if (name === 'open' && e.type === 'dual') open = true;
          if (exitOnEvent && name === 'message') exit();
        });
        for (const giveUp = Date.now() + 30000; !open && Date.now() < giveUp; ) await tick();
        await sim.quote('set', { hold: [19, 31] }); // QuoteDetail's and QuoteTrade's answers
        for (let i = 0; i < 8; i++) t.quoteDetail(JSON.stringify({ counter_id: 'ST/HK/700' })).catch(() => {});
        t.quoteTrade(JSON.stringify({ counter_id: 'ST/HK/700', count: 1 })).catch(() => {});
        while ((await sim.seen()).held < 9) await tick();
        if (${JSON.stringify(from)} === 'a timer') return setImmediate(exit);
        exitOnEvent = true;
        t.wsSubscribeV2.call(ws, JSON.stringify([{ counter: 'ST/HK/700', subtypes: 2 }]));
        await sim.quote('set', { push_interval_ms: 1, push_burst: 5 });
      })();
    `, { timeout: 120000 });
    assert.equal(result.status, 0, `${from}: ${result.stderr}`);
    assert.deepEqual(result.json, { exiting: true }, `${from}: ${result.stderr}`);
    assert.doesNotMatch(result.stderr, /ERROR: AddressSanitizer|runtime error/, from);
  }
});
