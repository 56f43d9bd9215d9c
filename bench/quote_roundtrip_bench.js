'use strict';
// Quote round trips per second through the module against a plain Node client, both on one
// gateway-sim in the same run: `quoteDetail` of the fixture stock (argument reading, the task on the
// engine runtime, the binary socket request, the store merge, the JSON text and the promise) against
// gateway-sim's own binary client (`ws` and protobufjs) sending the same QuoteDetail packet and
// writing the decoded answer as JSON. A fixed number of requests with a fixed number in flight, the
// median of several rounds, and the ratio engine ÷ node. Nothing is asserted; the numbers are printed.
//
//   MARKETCORE_NODE=build/bench/marketcore.node node bench/quote_roundtrip_bench.js
//
// The dual connection is opened by the test module beside marketcore.node (a build with tests or
// benchmarks), as the WebSocket client export would open it.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { printStageTable } = require('./stage_table');
const { round, alternatingRounds, serverBusyText, exitWhenDone } = require('./rounds');
const { loadEngine } = require('../tests/js/helpers');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const REQUESTS = Number(process.env.BENCH_REQUESTS || 1000);
const IN_FLIGHT = [1, 16];
const COUNTER = 'ST/HK/700';
const QUOTE_DETAIL = 19;

// The test module, initialised with the pair open on the sim.
async function openModule(testkitPath, dir, sim) {
  const m = loadEngine(testkitPath, dir, sim.ca);
  m.httpNew(JSON.stringify({ base_url: sim.url }));
  await new Promise((resolve) => {
    m.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, arg) => {
      if (name === 'open' && arg.type === 'binary') resolve();
    });
  });
  return m;
}

async function main() {
  const root = path.resolve(__dirname, '..');
  const modulePath = path.resolve(process.env.MARKETCORE_NODE || path.join(root, 'build', 'bench', 'marketcore.node'));
  const testkitPath = path.join(path.dirname(modulePath), 'marketcore_testkit.node');
  if (!fs.existsSync(testkitPath)) {
    console.log(`quote round-trip bench: skipped, ${testkitPath} is not built`);
    return;
  }
  const { startGatewaySim } = require('../tools/gateway-sim/launch');
  const { BinaryQuoteClient } = require('../tools/gateway-sim/quote/client');

  // No pushes: only the answers travel.
  const sim = await startGatewaySim(['--push-interval', '0']);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-quote-bench-'));
  let baseline;
  try {
    const m = await openModule(testkitPath, dir, sim);

    baseline = await BinaryQuoteClient.open(`${sim.quoteSocketUrl}?version=2&codec=1&platform=7`, { ca: fs.readFileSync(sim.ca) });
    const otp = (await sim.call('GET', '/v1/socket/otp')).json.data.otp;
    await baseline.authenticate(otp);

    const argument = JSON.stringify({ counter_id: COUNTER });
    const engine = async () => JSON.parse(await m.quoteDetail(argument));
    // What the engine does for its caller at the least: send, decode the answer, write it as JSON
    // for the caller (the engine's promise carries text), and read that back.
    const node = async () => {
      const answer = await baseline.request(QUOTE_DETAIL, { counter_id: COUNTER });
      return JSON.parse(JSON.stringify({ code: 0, data: answer }));
    };

    const rows = [];
    console.log(`quote round-trip bench: ${testkitPath}`);
    console.log(`quoteDetail ${COUNTER} on gateway-sim, ${REQUESTS} requests, median of ${ROUNDS} rounds, node ${process.version}`);
    for (const inFlight of IN_FLIGHT) {
      // Warm-up: the sockets, the engine's stock store entry, the JIT of this process and of the
      // sim (whose handlers are still being optimised after a few hundred calls).
      await round(engine, Math.max(1000, inFlight * 100), inFlight);
      await round(node, Math.max(1000, inFlight * 100), inFlight);
      // The sim's record is emptied between rounds so it does not grow through the run.
      const measured = await alternatingRounds(engine, node, REQUESTS, inFlight, ROUNDS, () => sim.quote('reset'), sim.pid);
      const { ours: e, theirs: n, oursCpu: ec, theirsCpu: nc } = measured;
      console.log(`quoteDetail in-flight=${inFlight}: ${e.toFixed(0)} round trips/s, ` +
        `node ws + protobufjs ${n.toFixed(0)} round trips/s, ratio ${(e / n).toFixed(2)}; ` +
        `client CPU ${ec.toFixed(0)} µs/call against ${nc.toFixed(0)} µs/call, ratio ${(ec / nc).toFixed(2)}` +
        serverBusyText(measured));
      rows.push(`| bench/quote_roundtrip_bench.js, quoteDetail, ${inFlight} in flight | ${e.toFixed(0)} round trips/s | ` +
        `ws + protobufjs ${n.toFixed(0)} round trips/s | ${(e / n).toFixed(2)}× |`);
      if (inFlight === 16) {
        rows.push(`| bench/quote_roundtrip_bench.js, client CPU per quoteDetail (process CPU ÷ calls, 16 in flight) | ` +
          `${ec.toFixed(0)} µs | ws + protobufjs ${nc.toFixed(0)} µs | ${(ec / nc).toFixed(2)}× |`);
      }
    }
    await stageTable(dir, sim);
    // Rows of the table `make bench` prints at its end.
    for (const row of rows) console.log(row);
  } finally {
    baseline?.close();
    await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ----- stage table -----
// A build with stage probes (the benchmark build; engine/helper/tls/stage_probe.h) stamps one
// quote request's way: the export, the task, the packet queued, written and its answer read by the
// transport, matched by the wire, the request's task resumed, decoded, merged, handed to the
// JavaScript thread and settled, then the rest of the loop context's turn that settled it (its
// other ready handlers, its deferred closures) up to the close of its callback scope, where the
// reactions run. A child process runs requests one at a time with the probes on;
// the JavaScript side stamps the call, the export's return and the promise's resolution.

const STAGE_REQUESTS = Number(process.env.BENCH_STAGE_REQUESTS || 2000);
const STAGE_WARMUP = 300;
const STAGE_ORDER = ['quote_export', 'quote_task', 'quote_queued', 'ws_written', 'ws_read', 'quote_completed',
  'quote_resumed', 'quote_decoded', 'quote_merged', 'quote_handed', 'quote_settled', 'turn_handlers_end', 'turn_deferred_end'];

async function stageChild(testkitPath, dir, simJson, out) {
  const sim = JSON.parse(simJson);
  const m = await openModule(testkitPath, dir, sim);
  const argument = JSON.stringify({ counter_id: COUNTER });
  const lines = [];
  for (let i = 0; i < STAGE_WARMUP + STAGE_REQUESTS; i += 1) {
    const t0 = process.hrtime.bigint();
    const promise = m.quoteDetail(argument);
    const t1 = process.hrtime.bigint();
    const text = await promise;
    const t2 = process.hrtime.bigint();
    // Parsed as a caller would, after the stamp: the table ends where the promise resolves.
    JSON.parse(text);
    lines.push(`${t0} ${t1} ${t2}`);
  }
  fs.writeFileSync(out, lines.join('\n') + '\n');
}

async function stageTable(dir, sim) {
  const testkitPath = path.join(path.dirname(path.resolve(process.env.MARKETCORE_NODE ||
    path.join(__dirname, '..', 'build', 'bench', 'marketcore.node'))), 'marketcore_testkit.node');
  const simJson = JSON.stringify({ ca: sim.ca, url: sim.url, quoteSocketUrl: sim.quoteSocketUrl, textSocketUrl: sim.textSocketUrl });
  await printStageTable({
    dir,
    script: __filename,
    childArgs: (childDir, jsFile) => [testkitPath, childDir, simJson, jsFile],
    requests: STAGE_REQUESTS,
    order: STAGE_ORDER,
    title: 'quoteDetail requests one at a time',
    startLabel: 'call',
    endLabel: 'turn_deferred_end -> await resumes in JavaScript (scope close, reactions)',
    wholeLabel: 'whole request (call -> resolution)',
    width: 52,
  });
}

// The dual connection keeps running; end the process explicitly.
exitWhenDone(process.argv[2] === '--stages' ? stageChild(...process.argv.slice(3)) : main());
