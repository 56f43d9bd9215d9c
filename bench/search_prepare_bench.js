'use strict';
// searchPrepare from JavaScript through marketcore.node, end to end as an application sees it at
// start: a fresh process whose kept security list (200,000 rows, the seeded list of
// bench/security_list_gen.mjs, kept as the engine keeps a download) is read and indexed, with the
// flag and the "anything newer?" question answered by gateway-sim on 127.0.0.1. Nothing is
// asserted; the numbers are printed, the median of several processes against the goal.
//
//   MARKETCORE_NODE=build/bench/marketcore.node node bench/search_prepare_bench.js
//
// Each process times its first searchPrepare (the flag request, the kept file read and decoded,
// the question, the index build and publication, the promise) and then a second one (the same
// without the flag request), and checks that a search answers locally. The download that keeps
// the file runs once before the rounds, in a process of its own, and is printed for reference.
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const ROWS = Number(process.env.BENCH_ROWS || 200000);
const GOAL_MS = 1000;

const root = path.resolve(__dirname, '..');
const modulePath = path.resolve(process.env.MARKETCORE_NODE || path.join(root, 'build', 'bench', 'marketcore.node'));
const { engineConfig } = require('../tests/js/helpers');
const { startGatewaySim } = require('../tools/gateway-sim/launch');

// The sim's control calls come seconds apart, past its keep-alive: a fresh connection each.
https.globalAgent = new https.Agent({ keepAlive: false });

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// The child: one process's prepares. Prints {first, second, local} as its last line.
const child = `
  const mc = require(process.env.MODULE);
  mc.initEngine(process.env.CONFIG);
  mc.httpNew(JSON.stringify({ base_url: process.env.SIM_URL }));
  const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;
  (async () => {
    let t = process.hrtime.bigint();
    const answer = await mc.searchPrepare('{"tick": 600000}');
    const first = ms(t);
    if (answer !== 'null') throw new Error('prepare answered ' + answer);
    t = process.hrtime.bigint();
    await mc.searchPrepare('{"tick": 600000}');
    const second = ms(t);
    const found = JSON.parse(await mc.searchSecurities(JSON.stringify({ markets: ['HK', 'US', 'SH', 'SZ', 'SG'], products: ['ST', 'ETF'], term: '1234' })));
    console.log(JSON.stringify({ first, second, local: found.type === 'local' && found.data.length > 0 }));
    process.exit(0);
  })().catch((e) => { console.error(e); process.exit(1); });`;

function runChild(env) {
  const r = spawnSync(process.execPath, ['-e', child], { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 120000 });
  const last = (r.stdout || '').trim().split('\n').pop();
  if (r.status !== 0) throw new Error(`prepare process failed (${r.status}): ${r.stderr}`);
  return JSON.parse(last);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-search-prepare-'));
  const sim = await startGatewaySim();
  try {
    const list = path.join(dir, 'list.parquet');
    execFileSync(process.execPath, [path.join(root, 'bench', 'security_list_gen.mjs'), list, String(ROWS)], { cwd: root, stdio: 'ignore' });
    const bytes = fs.readFileSync(list);
    const set = await sim.call('POST', '/sim/search/set', { flags: 'false', list: bytes.toString('base64'), file_time: 'bench-1' });
    if (set.status !== 200) throw new Error(`sim refused the list: ${set.status}`);
    const env = {
      MODULE: modulePath, CONFIG: JSON.stringify(engineConfig), SIM_URL: sim.url, SSL_CERT_FILE: sim.ca,
      XDG_DATA_HOME: dir, XDG_STATE_HOME: dir,
    };
    // The download that keeps the file, then the rounds that start from it.
    const download = runChild(env);
    const asks = (await sim.call('GET', '/sim/search/seen')).json.data.list_asks.length;
    const first = [], second = [];
    for (let r = 0; r < ROUNDS; r++) {
      const round = runChild(env);
      if (!round.local) throw new Error('a search after the prepare did not answer locally');
      first.push(round.first);
      second.push(round.second);
    }
    const seen = (await sim.call('GET', '/sim/search/seen')).json.data;
    if (seen.list_asks.slice(asks).some((held) => held !== 'bench-1')) throw new Error('a round did not start from the kept file');
    const fmt = (values) => values.map((v) => v.toFixed(0)).join(' / ');
    console.log(`searchPrepare of ${ROWS} rows (${(bytes.length / 1e6).toFixed(1)} MB as downloaded): download and keep ${download.first.toFixed(0)} ms; ` +
      `from the kept file, first in a process ${fmt(first)} ms, again in the same process ${fmt(second)} ms`);
    const m = median(first);
    console.log(`| bench/search_prepare_bench, searchPrepare end to end from the kept file (${ROWS.toLocaleString('en')} rows, fresh process) ` +
      `| ${m.toFixed(0)} ms | goal ${GOAL_MS} ms | ${(m / GOAL_MS).toFixed(2)}× |`);
    console.log(`| bench/search_prepare_bench, searchPrepare again in the same process (kept file read and indexed) ` +
      `| ${median(second).toFixed(0)} ms | goal ${GOAL_MS} ms | ${(median(second) / GOAL_MS).toFixed(2)}× |`);
  } finally {
    await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
