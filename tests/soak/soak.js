'use strict';
// A soak of the module the way an application drives it, against gateway-sim on 127.0.0.1.
//
// The driver (this script without --child) starts gateway-sim once and runs one child process
// after another until its time or cycle budget is spent. Each child loads the module, signs in,
// and runs a few cycles that mix WebSocket clients (wsClient, wsClose, wsSetURL, wsReconnect),
// subscriptions, quote requests, httpRequest, App mounts and polls, searchPrepare and searches
// with gateway faults (drops, closes with codes, delays, bad packets, refused one-time passwords,
// a slow callback under fast pushes). Its last cycle ends with process.exit at a random moment
// while that work is in flight.
//
// After each cycle the child checks:
//   settled        every promise of the cycle settled;
//   sockets        at most one socket of each kind at the gateway;
//   subscriptions  the gateway holds exactly the wanted subscriptions;
//   secrets        no token, password, one-time password or session id in any log line;
//   rss            resident memory within SOAK_RSS_MB, and after a slow callback held under fast
//                  pushes for SOAK_SLOW_MS (5000), grown by no more than SOAK_SLOW_GROWTH_MB (64);
// and the driver checks after each child:
//   exit           the child ended with status 0 and no sanitizer report;
//   released       the gateway holds no socket of the ended process.
//
//   node tests/soak/soak.js [--seconds N] [--cycles N] [--seed N] [--replay S --cycles N]
// Environment: MARKETCORE_NODE (the module; build/release/marketcore.node otherwise), SOAK_SECONDS,
// SOAK_CYCLES, SOAK_SEED, SOAK_RSS_MB (the bound, 1024 unless given), SOAK_KNOWN (names of checks
// whose failures are reported as known but do not fail the run: faults with a fix under way),
// SOAK_TRACE=1 (each child's actions on the driver's stderr).
//
// A failure prints the check, what it saw and the seed of the child run; `--replay <that seed>
// --cycles <its cycles>` runs the same sequence of actions and faults again (the timing of a real
// network still varies); `--seed N` repeats a whole soak's sequence of child seeds.
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawn } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const CHECKS = ['settled', 'sockets', 'subscriptions', 'secrets', 'rss', 'exit', 'released'];

// ----- seeded randomness (mulberry32) -----
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  const pick = (list) => list[Math.floor(next() * list.length)];
  // One of `table`'s names, by weight: { name: weight, ... }.
  const weighted = (table) => {
    const total = Object.values(table).reduce((a, b) => a + b, 0);
    let x = next() * total;
    for (const [name, w] of Object.entries(table)) {
      if ((x -= w) < 0) return name;
    }
    return Object.keys(table)[0];
  };
  return { next, int, pick, weighted };
}

function argValue(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : fallback;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every line of the engine's log files under `home` (the child's XDG_STATE_HOME).
function logLines(home) {
  const folder = path.join(home, 'Tessaro Pro', 'logs');
  try {
    return fs.readdirSync(folder).flatMap((f) => fs.readFileSync(path.join(folder, f), 'utf8').split('\n'));
  } catch {
    return [];
  }
}

// The first line that shows one of `secrets` (as it stands or URL-encoded), or undefined.
function lineWithSecret(lines, secrets) {
  for (const secret of secrets) {
    const forms = [...new Set([secret, encodeURIComponent(secret)])];
    const line = lines.find((l) => forms.some((f) => l.includes(f)));
    if (line !== undefined) return line;
  }
  return undefined;
}

// The test signing keys' client for the sim's control routes, from the address line in SOAK_SIM.
function simControl(info) {
  const { controlClient } = require(path.join(root, 'tools/gateway-sim/quote/control'));
  return controlClient(info);
}

// ============================================================================================
// The child: cycles of mixed work against the sim, checks after each, exit at a random moment.
// ============================================================================================

async function child() {
  const seed = Number(process.env.SOAK_RUN_SEED);
  const cycles = Number(process.env.SOAK_RUN_CYCLES);
  const rssBound = Number(process.env.SOAK_RSS_MB || 1024) * 1024 * 1024;
  const slowHoldMs = Number(process.env.SOAK_SLOW_MS || 5000);
  const slowGrowthBound = Number(process.env.SOAK_SLOW_GROWTH_MB || 64) * 1024 * 1024;
  const info = JSON.parse(process.env.SOAK_SIM);
  const sim = simControl(info);
  const r = rng(seed);
  const trace = Boolean(process.env.SOAK_TRACE);  // each action on stderr
  const out = (obj) => fs.writeSync(1, `${JSON.stringify(obj)}\n`);

  const mod = require(process.env.MARKETCORE_NODE);
  mod.initEngine(JSON.stringify({
    app_id: 'global.tessaro.app.desktop', env: 'sit', version: '1.0.0', build: '100', language: 'en',
    beacon: { type: 'noop' }, portfolio: { server_achieves_pl: false },
  }));
  mod.initLogger();

  const stats = { faults: 0, promises: 0, settled: 0, peakRss: 0, cycles: 0, pushes: 0, logLines: 0, secrets: 0 };
  const failures = [];
  const fail = (check, detail) => failures.push({ check, detail: String(detail).slice(0, 2000) });

  // Every promise the module hands back is tracked until it settles.
  let pending = new Set();
  const track = (what, make) => {
    let p;
    try {
      p = make();
    } catch (e) {
      // Every call here is well-formed: a throw is a fault of the module.
      fail('settled', `${what} threw: ${e && e.message}`);
      return undefined;
    }
    if (!p || typeof p.then !== 'function') return p;
    const entry = { what, since: Date.now() };
    pending.add(entry);
    stats.promises += 1;
    const done = () => {
      pending.delete(entry);
      stats.settled += 1;
    };
    return p.then((v) => { done(); return v; }, (e) => { done(); throw e; });
  };
  const quietly = (p) => p && p.catch(() => {});

  // Signed in with a password of our own, so the password is one of the secrets looked for.
  const password = process.env.SOAK_PASSWORD;
  const http = mod.httpNew(JSON.stringify({ base_url: info.url }));
  await track('login', () => mod.httpRequest.call(http, 'POST', '/auth/password_login',
    JSON.stringify({ account: 'soak', password }), '{}'));
  // The login stores the session token with a write of its own: wait until it is in.
  for (const giveUp = Date.now() + 20000; Date.now() < giveUp; await sleep(5)) {
    const token = await mod.httpGetSession.call(http, 'token').catch(() => null);
    if (token) break;
  }

  // ----- the WebSocket client and what it should hold -----
  // Subscriptions use counters of their own: the App's portfolio subscribes its holdings (ST/HK/700,
  // the AAPL option and its underlying), and the gateway subscribes what quote requests with a sub
  // type ask for, so the comparison looks at these counters only. Each flag is subscribed and
  // released on its own (SubTypes bits: LIST, DETAIL, TRADE, POST_TRADE), and GATEWAY_TYPE gives the
  // number the gateway records for it.
  const COUNTERS = ['ETF/HK/2800', 'WT/HK/12345', 'ST/HK/5', 'ST/US/TSLA', 'ST/HK/9988'];
  const SUBTYPES = [0x1, 0x2, 0x8, 0x40];
  const GATEWAY_TYPE = { 0x1: 1, 0x2: 2, 0x8: 6, 0x40: 10 };
  const QUOTE_COUNTERS = ['ST/HK/700', 'ST/US/AAPL', 'OP/US/AAPL260116C150000', 'WT/HK/12345'];
  // What the gateway should hold: wsClient and wsClose start from no subscriptions, wsSetURL and
  // wsReconnect keep them. Subscriptions, wsSetURL and wsReconnect go to the latest client while
  // it is wanted open; what they mean on a closed pair is not this model's business.
  const wanted = new Set();  // "counter|subtype" pairs subscribed and not released
  // A replaced client's subscription task is not stopped by the next wsClient or by wsClose: it
  // goes on applying what was put on its queue, under the same owner key and to the one pair, so a
  // subscribe or unsubscribe made on it shortly before may land after the pair was reopened (or
  // closed) for its successor. Which way such a pair ends at the gateway is not fixed, so the pairs
  // a replaced client touched are left out of the comparison until the next wsClient or wsClose
  // that comes after a check that saw those tasks done.
  //
  // The engine runs the clients' opens and closes one after the other, well behind the calls when
  // an open is slow; a replaced client's task only starts on its queue once its own open has run,
  // and may still be at it while the next close clears the pair, leaving what it did last for the
  // client opened after that. Once the latest client's own sockets have reported "open", every
  // earlier client's open has run and its task has had a whole close and reopen to finish: a check
  // that saw that has drained them. A check with the client closed sees nothing of the kind (no
  // socket at the gateway looks the same before the engine has caught up as after), so it drains
  // nothing.
  let touched = new Set();    // pairs the latest client subscribed or unsubscribed
  let unsettled = new Set();  // pairs a replaced client may still change at the gateway
  let drained = true;         // no replaced client's task can still be at work
  let latestClient = null;    // a token of the latest client's callback
  let latestOpened = false;   // the latest client's own sockets reported "open"
  const replaceClient = () => {
    if (drained) unsettled = new Set();
    drained = false;
    for (const k of touched) unsettled.add(k);
    touched = new Set();
  };
  let ws = null;              // the latest client
  let slow = false;           // the callback takes about a millisecond a call
  let wantOpen = false;       // a client was made and not closed since
  let urlTurn = 0;            // wsSetURL alternates between two spellings of the binary URL
  const callback = (name) => {
    if (name === 'message') stats.pushes += 1;
    if (slow) for (const until = Date.now() + 1; Date.now() < until; );
  };
  // Each client's callback, which also notes when that client, while still the latest, opens.
  const clientCallback = () => {
    const mine = {};
    latestClient = mine;
    latestOpened = false;
    return (name, event) => {
      callback(name);
      if (latestClient === mine && name === 'open' && event && event.type === 'dual') latestOpened = true;
    };
  };

  const actions = {
    wsClient: () => {
      ws = mod.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, clientCallback());
      replaceClient();
      urlTurn = 0;
      wanted.clear();
      wantOpen = true;
    },
    wsClose: () => {
      mod.wsClose();
      replaceClient();
      wanted.clear();
      wantOpen = false;
    },
    wsSetURL: () => {
      if (!wantOpen) return;
      urlTurn ^= 1;
      mod.wsSetURL.call(ws, urlTurn ? `${sim.quoteSocketUrl}?soak=1` : sim.quoteSocketUrl, sim.textSocketUrl);
    },
    wsReconnect: () => {
      if (wantOpen) mod.wsReconnect();
    },
    subscribe: () => {
      if (!wantOpen) return;
      const free = [];
      for (const c of COUNTERS) for (const s of SUBTYPES) if (!wanted.has(`${c}|${s}`)) free.push([c, s]);
      if (!free.length) return;
      const picked = [];
      for (let n = r.int(1, 3); n > 0 && free.length; n--) picked.push(free.splice(r.int(0, free.length - 1), 1)[0]);
      mod.wsSubscribeV2.call(ws, JSON.stringify(picked.map(([counter, subtypes]) => ({ counter, subtypes }))));
      for (const [c, s] of picked) {
        wanted.add(`${c}|${s}`);
        touched.add(`${c}|${s}`);
      }
    },
    unsubscribe: () => {
      if (!wantOpen || !wanted.size) return;
      const held = [...wanted];
      const picked = [];
      for (let n = r.int(1, 3); n > 0 && held.length; n--) picked.push(held.splice(r.int(0, held.length - 1), 1)[0]);
      mod.wsUnsubscribeV2.call(ws, JSON.stringify(picked.map((k) => {
        const [counter, subtypes] = k.split('|');
        return { counter, subtypes: Number(subtypes) };
      })));
      for (const k of picked) {
        wanted.delete(k);
        touched.add(k);
      }
    },
    quote: () => {
      const counter = r.pick(QUOTE_COUNTERS);
      const kind = r.pick(['detail', 'list', 'trade', 'kline']);
      const call = {
        detail: () => mod.quoteDetail(JSON.stringify({ counter_id: counter })),
        list: () => mod.quoteList(JSON.stringify({ counter_ids: [counter, r.pick(QUOTE_COUNTERS)] })),
        trade: () => mod.quoteTrade(JSON.stringify({ counter_id: counter, count: r.int(1, 20) })),
        kline: () => mod.quoteKline(JSON.stringify({ counter_id: counter, line_type: 'per_day', line_num: 3, timestamp: 0,
          direction: 0, adjust_type: 0, kline_session: 0 })),
      }[kind];
      quietly(track(`quote ${kind}`, call));
    },
    http: () => {
      const [method, route, body] = r.pick([
        ['GET', '/v1/echo', 'null'], ['POST', '/v1/echo', '{"a":1}'], ['GET', '/v1/me', 'null'],
        ['GET', '/sim/error?status=503&code=500001&message=busy', 'null'], ['GET', '/files/hello.txt', 'null'],
      ]);
      quietly(track(`http ${method} ${route}`, () => mod.httpRequest.call(http, method, route, body, '{}')));
    },
    app: () => {
      const app = mod.engineNew();
      if (r.next() < 0.5) mod.engineLoggedIn.call(app);
      const aaid = r.pick(['20001', '20002']);
      mod.engineMount.call(app, JSON.stringify({ uuid: `u${r.int(1, 1e6)}`, component: 'portfolio', account_channel: 'zq', aaid }));
      // The first poll answers with the mounted view; later polls wait for a change, so only one
      // is asked for, and the component is unmounted once it is in.
      const first = track('enginePoll', () => mod.enginePoll.call(app));
      quietly(first && first.finally(() => mod.engineUnmount.call(app)));
    },
    search: () => {
      if (r.next() < 0.3) quietly(track('searchPrepare', () => mod.searchPrepare('{"tick": 600000}')));
      const term = r.pick(['700', 'aapl', 'aap', 'tencent', 'zzzz', '腾讯']);
      quietly(track('searchSecurities', () => mod.searchSecurities(JSON.stringify({ markets: ['HK', 'US'], products: ['ST', 'ETF'], term }))));
    },
    fault: async () => {
      stats.faults += 1;
      const kind = r.weighted({ drop: 3, close: 3, delay: 2, bad: 3, refuse: 2, slow: 1 });
      const socket = r.pick(['binary', 'text', 'both']);
      if (trace) fs.writeSync(2, `soak ${Date.now() % 100000}   fault ${kind} ${socket}\n`);
      switch (kind) {
        case 'drop': return sim.quote('drop', { socket });
        case 'close': return sim.quote('close', { socket, code: r.pick([1000, 1001, 1008, 1011, 4000, 4401]), reason: 'soak' });
        case 'delay': return sim.quote('set', { delay_ms: r.pick([0, 20, 150, 400]) });
        case 'bad': return sim.quote('bad', { kind: r.pick(['type5', 'truncated', 'gzip', 'body', 'unknown_id', 'unknown_command']) });
        case 'refuse':
          return sim.quote('refuse_otp', { socket: r.pick(['binary', 'text']), code: r.pick([401005, 500001]), times: r.int(1, 2) });
        case 'slow':
          slow = true;
          return sim.quote('set', { push_interval_ms: 10, push_burst: 4 });
      }
    },
  };
  const weights = { wsClient: 2, wsClose: 1, wsSetURL: 1, wsReconnect: 1, subscribe: 6, unsubscribe: 4, quote: 5, http: 3,
    app: 2, search: 2, fault: 3 };

  // One burst of actions, each started after a short random pause and not awaited.
  async function burst(count) {
    const ctl = [];
    for (let i = 0; i < count; i++) {
      const name = r.weighted(weights);
      if (trace) fs.writeSync(2, `soak ${Date.now() % 100000} ${name} wanted=${[...wanted].join(',')}\n`);
      let p;
      try {
        p = actions[name]();
      } catch (e) {
        // Every call here is well-formed: a throw is a fault of the module.
        fail('settled', `${name} threw: ${e && e.message}`);
      }
      if (p && p.then) ctl.push(p.catch(() => {}));
      await sleep(r.int(0, 30));
    }
    await Promise.all(ctl);
  }

  // Polls `probe` until it returns a truthy value or `ms` pass; gives the last value.
  async function within(ms, probe) {
    let last;
    for (const giveUp = Date.now() + ms; ; await sleep(50)) {
      last = await probe();
      if (last.ok || Date.now() > giveUp) return last;
    }
  }

  const gatewaySubscriptions = () => {
    const want = {};
    for (const k of wanted) {
      const [c, s] = k.split('|');
      (want[c] = want[c] || []).push(GATEWAY_TYPE[s]);
    }
    for (const c of Object.keys(want)) want[c].sort((a, b) => a - b);
    return want;
  };
  // Our counters only, without the pairs a replaced client may still change.
  const SUBTYPE_OF = Object.fromEntries(Object.entries(GATEWAY_TYPE).map(([s, g]) => [g, s]));
  const settledOnly = (subscriptions) => {
    const out = {};
    for (const [c, types] of Object.entries(subscriptions)) {
      const kept = types.filter((g) => !unsettled.has(`${c}|${SUBTYPE_OF[g]}`));
      if (kept.length) out[c] = kept;
    }
    return out;
  };
  const ours = (subscriptions) =>
    settledOnly(Object.fromEntries(Object.entries(subscriptions).filter(([c]) => COUNTERS.includes(c))));
  const sameMap = (a, b) => JSON.stringify(Object.entries(a).sort()) === JSON.stringify(Object.entries(b).sort());

  let secretsFrom = Number(process.env.SOAK_SECRETS_FROM || 0);
  const secrets = [password];

  // The end of a cycle: faults off, the client open if one should be, then the checks.
  async function settleAndCheck(cycle) {
    if (slow && wantOpen) {
      // A slow callback under fast pushes, held a while: the module must hold the pushes back
      // rather than queue them without bound, so resident memory stays near where it was.
      if (!wanted.size) actions.subscribe();
      await sleep(500);
      const before = process.memoryUsage().rss;
      await sleep(slowHoldMs);
      const grown = process.memoryUsage().rss - before;
      stats.peakRss = Math.max(stats.peakRss, before + grown);
      if (grown > slowGrowthBound)
        fail('rss', `cycle ${cycle}: resident memory grew ${(grown / 1048576).toFixed(0)} MB in ${slowHoldMs} ms under a slow callback ` +
          `(bound ${slowGrowthBound / 1048576} MB)`);
    }
    slow = false;
    await sim.quote('set', { delay_ms: 0, push_interval_ms: 200, push_burst: 1 });
    await sim.quote('refuse_otp', { socket: 'binary', times: 0 });
    await sim.quote('refuse_otp', { socket: 'text', times: 0 });
    // A refused password or a failed reopen may leave the client closed for good: ask once more.
    if (wantOpen && mod.wsState() !== 1) mod.wsReconnect();

    // settled: everything asked for answers within the request time-out (60 s) and a margin.
    const settledBy = Date.now() + 75000;
    while (pending.size && Date.now() < settledBy) await sleep(50);
    if (pending.size) {
      const left = [...pending].map((p) => `${p.what} (${Date.now() - p.since} ms)`);
      fail('settled', `cycle ${cycle}: ${left.length} promises never settled: ${left.slice(0, 10).join(', ')}`);
      pending = new Set();  // do not report them again
    }

    // sockets and subscriptions: what the gateway holds once the connection has settled.
    const view = await within(30000, async () => {
      const s = await sim.seen();
      const want = wantOpen ? settledOnly(gatewaySubscriptions()) : {};
      const open = wantOpen ? mod.wsState() === 1 && latestOpened : true;
      const oneEach = s.sockets.binary <= 1 && s.sockets.text <= 1;
      const expectSockets = wantOpen ? s.sockets.binary === 1 && s.sockets.text === 1 : s.sockets.binary + s.sockets.text === 0;
      return { ok: open && oneEach && expectSockets && sameMap(ours(s.subscriptions), want), s, want, state: mod.wsState() };
    });
    if (!view.ok) {
      const { s, want, state } = view;
      if (s.sockets.binary > 1 || s.sockets.text > 1 || (!wantOpen && s.sockets.binary + s.sockets.text > 0))
        fail('sockets', `cycle ${cycle}: gateway sockets ${JSON.stringify(s.sockets)} with the client ${wantOpen ? 'open' : 'closed'} (wsState ${state})`);
      else if (!sameMap(ours(s.subscriptions), want))
        fail('subscriptions', `cycle ${cycle}: gateway holds ${JSON.stringify(ours(s.subscriptions))}, wanted ${JSON.stringify(want)} (wsState ${state}; ` +
          `left out, touched by a replaced client: ${[...unsettled].join(',') || 'none'})`);
      else fail('sockets', `cycle ${cycle}: client not open again: wsState ${state}, ${latestOpened ? '' : 'no "open" from the latest client, '}gateway sockets ${JSON.stringify(s.sockets)}`);
    }
    drained = wantOpen && latestOpened;

    // secrets: none handed out so far shows in a log line.
    const got = (await sim.call('GET', `/sim/secrets?from=${secretsFrom}`)).json.data;
    secrets.push(...got.secrets);
    secretsFrom = got.total;
    stats.secrets = secrets.length;
    const lines = logLines(process.env.XDG_STATE_HOME);
    stats.logLines = lines.length;
    const line = lineWithSecret(lines, secrets);
    if (line !== undefined) fail('secrets', `cycle ${cycle}: a log line shows a secret: ${line.slice(0, 300)}`);

    // rss: within the fixed bound.
    const rss = process.memoryUsage().rss;
    stats.peakRss = Math.max(stats.peakRss, rss);
    if (rss > rssBound) fail('rss', `cycle ${cycle}: resident memory ${(rss / 1048576).toFixed(0)} MB over the bound ${rssBound / 1048576} MB`);
  }

  const report = (extra = {}) => out({ type: 'cycle', seed, ...stats, failures: failures.splice(0), ...extra });

  for (let cycle = 1; cycle <= cycles; cycle++) {
    if (!ws || r.next() < 0.3) actions.wsClient();
    const count = r.int(20, 60);
    if (cycle === cycles) {
      // The last cycle: process.exit at a random moment while its work runs.
      setTimeout(() => {
        report({ exiting: true, pending: pending.size });
        process.exit(0);
      }, r.int(0, count * 15));
      await burst(count);
      await sleep(60000);  // the timer above ends the process first
    }
    await burst(count);
    await settleAndCheck(cycle);
    stats.cycles += 1;
    report();
  }
}

// ============================================================================================
// The driver: gateway-sim, child runs until the budget is spent, the exit checks, the summary.
// ============================================================================================

async function driver() {
  const seconds = Number(argValue('--seconds', process.env.SOAK_SECONDS || 60));
  const maxCycles = Number(argValue('--cycles', process.env.SOAK_CYCLES || 1e9));
  const seedGiven = argValue('--seed', process.env.SOAK_SEED);
  const baseSeed = seedGiven !== undefined ? Number(seedGiven) >>> 0 : Math.floor(Math.random() * 2 ** 32);
  const known = new Set((process.env.SOAK_KNOWN || '').split(',').map((s) => s.trim()).filter(Boolean));
  for (const k of known) if (!CHECKS.includes(k)) throw new Error(`SOAK_KNOWN: no check ${k} (checks: ${CHECKS.join(', ')})`);
  const modulePath = path.resolve(process.env.MARKETCORE_NODE || path.join(root, 'build', 'release', 'marketcore.node'));
  // --replay S: one run with the child seed S that a failure printed (and --cycles its cycles).
  const replaySeed = argValue('--replay');
  const replay = replaySeed !== undefined;

  const { startGatewaySim } = require(path.join(root, 'tools/gateway-sim/launch'));
  const sim = await startGatewaySim();
  const control = simControl(sim);
  // A security list for the local search (the Parquet writer is a dev package).
  try {
    const { parquetWriteBuffer } = await import('hyparquet-writer');
    const rows = [['ST/HK/700', 'Tencent', 5000], ['ST/US/AAPL', 'Apple', 9000], ['ETF/US/AAPB', 'AAPB Fund', 100]];
    const column = (name, i) => ({ name, data: rows.map((row) => row[i]), type: 'STRING' });
    const list = Buffer.from(parquetWriteBuffer({ columnData: [column('counter_id', 0),
      { name: 'score', data: Float64Array.from(rows.map((row) => row[2])) }, column('type', 0), column('name', 1),
      column('name_en', 1), column('name_cn', 1), column('name_hk', 1), column('name_cn_pinyin', 1)] })).toString('base64');
    await control.call('POST', '/sim/search/set', { flags: 'false', list, file_time: '1', answer: { product_list: [] } });
  } catch (e) {
    console.log(`soak: no security list (${e.message}); searches answer from the server`);
  }

  console.log(`soak: seed ${baseSeed}, ${seconds} s, module ${modulePath}` + (known.size ? `, known faults: ${[...known].join(', ')}` : ''));
  const total = { runs: 0, cycles: 0, faults: 0, promises: 0, settled: 0, peakRss: 0, pushes: 0 };
  const failed = [];
  const knownSeen = new Map();
  const deadline = Date.now() + seconds * 1000;
  const seeds = rng(baseSeed);

  function record(check, detail, seed, cycles) {
    const line = `${check}: ${detail}\n    seed ${seed}: node tests/soak/soak.js --replay ${seed} --cycles ${cycles}`;
    if (known.has(check)) {
      knownSeen.set(check, (knownSeen.get(check) || 0) + 1);
      if (knownSeen.get(check) <= 2) console.log(`soak: known fault, ${line}`);
    } else {
      failed.push(line);
      console.log(`soak: FAILED ${line}`);
    }
  }

  while (total.cycles < maxCycles && Date.now() < deadline && !failed.length && !(replay && total.runs)) {
    const seed = replay ? Number(replaySeed) >>> 0 : Math.floor(seeds.next() * 2 ** 32);
    const cycles = replay ? Number(argValue('--cycles', 3)) : Math.min(Math.floor(2 + seeds.next() * 4), Math.max(1, maxCycles - total.cycles));
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-soak-'));
    const secretsFrom = (await control.call('GET', '/sim/secrets?from=1000000000')).json.data.total;
    const password = `soak-pw-${seed.toString(16)}-${Math.random().toString(36).slice(2)}`;
    const run = await new Promise((resolve) => {
      const c = spawn(process.execPath, [__filename, '--child'], {
        env: { ...process.env, MARKETCORE_NODE: modulePath, SOAK_RUN_SEED: String(seed), SOAK_RUN_CYCLES: String(cycles), SOAK_PASSWORD: password, SOAK_SECRETS_FROM: String(secretsFrom),
          SOAK_SIM: JSON.stringify({ url: sim.url, ca: sim.ca }), SSL_CERT_FILE: sim.ca, XDG_STATE_HOME: home, XDG_DATA_HOME: home },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let stdout = '';
      let stderr = '';
      c.stdout.on('data', (d) => { stdout += d; });
      c.stderr.on('data', (d) => {
        stderr += d;
        if (process.env.SOAK_TRACE) process.stderr.write(d);
      });
      // A child that hangs past every wait of its own is stopped: the exit check reports it.
      const limit = setTimeout(() => c.kill('SIGKILL'), (cycles * 150 + 120) * 1000);
      c.on('exit', (status, signal) => {
        clearTimeout(limit);
        resolve({ status, signal, stdout, stderr });
      });
    });
    total.runs += 1;
    const reports = run.stdout.split('\n').flatMap((l) => {
      try {
        const x = JSON.parse(l);
        return x && x.type === 'cycle' ? [x] : [];
      } catch {
        return [];
      }
    });
    const last = reports[reports.length - 1] || {};
    total.cycles += last.cycles || 0;
    for (const k of ['faults', 'promises', 'settled', 'pushes']) total[k] += last[k] || 0;
    total.peakRss = Math.max(total.peakRss, ...reports.map((x) => x.peakRss || 0));
    for (const rep of reports) for (const f of rep.failures) record(f.check, f.detail, seed, cycles);

    // exit: a clean status and no sanitizer report, whatever was still running.
    const report = /(AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:|Segmentation fault|terminate called)[^\n]*/.exec(run.stderr);
    if (run.signal || run.status !== 0 || report || !last.exiting) {
      const why = run.signal ? `killed by ${run.signal}` : `status ${run.status}`;
      const tail = report ? report[0] : run.stderr.trim().split('\n').slice(-3).join(' | ');
      record('exit', `${why}${last.exiting ? ' after process.exit' : ' before its exit moment'}: ${tail.slice(0, 500)}`, seed, cycles);
    }
    // secrets: also in what the last cycle logged before the exit, and in the process's stderr.
    const secretLine = lineWithSecret([...logLines(home), ...run.stderr.split('\n')],
      [password, ...(await control.call('GET', `/sim/secrets?from=${secretsFrom}`)).json.data.secrets]);
    if (secretLine !== undefined) record('secrets', `a log line shows a secret: ${secretLine.slice(0, 300)}`, seed, cycles);
    // released: the ended process holds no socket at the gateway.
    let sockets;
    for (const giveUp = Date.now() + 10000; Date.now() < giveUp; await sleep(50)) {
      sockets = (await control.seen()).sockets;
      if (sockets.binary + sockets.text === 0) break;
    }
    if (sockets.binary + sockets.text !== 0) record('released', `gateway sockets ${JSON.stringify(sockets)} after the process ended`, seed, cycles);
    await control.quote('reset');
    await control.call('POST', '/sim/routes/reset', {});
    fs.rmSync(home, { recursive: true, force: true });
    if (!failed.length) {
      console.log(`soak: run ${total.runs} (seed ${seed}): ${last.cycles || 0} cycles, ${last.faults || 0} faults, ` +
        `${last.settled || 0}/${last.promises || 0} promises settled, ${last.pending ?? 0} in flight at exit, ` +
        `peak RSS ${((last.peakRss || 0) / 1048576).toFixed(0)} MB, ${last.secrets || 0} secrets looked for in ${last.logLines || 0} log lines`);
    }
  }
  await sim.stop();

  console.log(`soak: ${total.runs} runs, ${total.cycles} cycles, ${total.faults} faults injected, ` +
    `${total.settled}/${total.promises} promises settled (the rest in flight at process.exit), ${total.pushes} callback calls, ` +
    `peak RSS ${(total.peakRss / 1048576).toFixed(0)} MB`);
  if (knownSeen.size) console.log(`soak: known faults seen: ${[...knownSeen].map(([k, n]) => `${k} ×${n}`).join(', ')}`);
  if (failed.length) {
    console.log(replay ? 'soak: FAILED' : `soak: FAILED (soak seed ${baseSeed})`);
    process.exit(1);
  }
  console.log('soak: passed');
}

if (process.argv.includes('--child')) {
  child().catch((e) => {
    fs.writeSync(2, `soak child: ${e && e.stack}\n`);
    process.exit(3);
  });
} else {
  driver().catch((e) => {
    console.error(e);
    process.exit(2);
  });
}
