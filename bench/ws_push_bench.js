'use strict';
// Quote pushes per second from gateway-sim's quote socket to JavaScript: through marketcore.node
// (the binary wire, the event pump, the module channel, JSON into the callback) against a plain
// Node `ws` client that reads the same packets with the sim's codec and decodes the bodies with
// protobufjs, both in the same run. Nothing is asserted; the numbers are printed, with the ratio
// engine ÷ node (above 1: the engine delivers more pushes per second).
//
//   MARKETCORE_NODE=build/bench/marketcore.node node bench/ws_push_bench.js
//
// The sim runs in a process of its own and encodes every push with protobufjs, so it bounds both
// rates: a ratio near 1 says the engine keeps up with a receiver that does the least. Only the side
// being measured is subscribed during its rounds, and rounds alternate. Each round also gives this
// process's CPU time per push delivered (all its threads, from process.cpuUsage), and the sim's own
// send rate and CPU share over the same window: a sim near one whole core sends as fast as it can,
// and a receiver that matches its rate is held by the sender, not by itself.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadEngine } = require('../tests/js/helpers');
const { median, exitWhenDone } = require('./rounds');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);
const PUSHES = Number(process.env.BENCH_PUSHES || 20000);
const COUNTERS = Array.from({ length: 20 }, (_, i) => `ST/HK/${1000 + i}`);
// BENCH_ONLY=engine runs the engine's rounds alone (for a profile of its threads); no table rows then.
const ONLY = process.env.BENCH_ONLY || null;
const DETAIL = 2;          // the sub-type bit of the detail push
const DETAIL_TYPE = 2;     // its subscription number at the gateway

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, what, ms = 60000) {
  for (const giveUp = Date.now() + ms; Date.now() < giveUp; await sleep(5)) if (check()) return;
  throw new Error(`no ${what} within ${ms} ms`);
}

// CPU seconds (user and system) a child process of this one has used so far, from /proc; null
// where there is no such file.
function childCpuSeconds(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks
  } catch {
    return null;
  }
}

// CPU seconds of this process's JavaScript thread (the main thread) and of all its other threads
// (the engine's workers among them) so far, from /proc; null where there are no such files.
function threadCpuSeconds() {
  try {
    let main = 0;
    let others = 0;
    for (const tid of fs.readdirSync(`/proc/${process.pid}/task`)) {
      const fields = fs.readFileSync(`/proc/${process.pid}/task/${tid}/stat`, 'utf8').split(') ')[1].split(' ');
      const seconds = (Number(fields[11]) + Number(fields[12])) / 100;
      if (Number(tid) === process.pid) main += seconds;
      else others += seconds;
    }
    return { main, others };
  } catch {
    return null;
  }
}

// The pid of the sim: this process's only child while the bench runs.
function simPid() {
  try {
    const children = fs.readFileSync(`/proc/${process.pid}/task/${process.pid}/children`, 'utf8').trim().split(/\s+/);
    return children.length === 1 ? Number(children[0]) : null;
  } catch {
    return null;
  }
}

// Waits until the side has taken every push still on its way (its count stands for 300 ms).
async function drain(side) {
  for (let last = -1; side.count() !== last; ) {
    last = side.count();
    await sleep(300);
  }
}

async function main() {
  const root = path.resolve(__dirname, '..');
  const modulePath = path.resolve(process.env.MARKETCORE_NODE || path.join(root, 'build', 'bench', 'marketcore.node'));
  const { startGatewaySim } = require(path.join(root, 'tools', 'gateway-sim', 'launch'));
  const { BinaryQuoteClient } = require(path.join(root, 'tools', 'gateway-sim', 'quote', 'client'));
  const packets = require(path.join(root, 'tools', 'gateway-sim', 'quote', 'packets'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-ws-bench-'));
  const sim = await startGatewaySim(['--push-interval', '0']);
  try {
    const m = loadEngine(modulePath, dir, sim.ca);
    m.httpNew(JSON.stringify({ base_url: sim.url }));

    // The engine's side: count the detail pushes that reach the callback as objects.
    let engineCount = 0;
    let open = false;
    let closed = false;
    const ws = m.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, event) => {
      if (name === 'message' && event.type === 'quote/detail' && event.data.counter_id) engineCount += 1;
      else if (name === 'open' && event.type === 'dual') open = true;
      else if (name === 'closed' && event.type === 'dual') closed = true;
    });
    await waitFor(() => open, 'open engine sockets');

    // The baseline: the same packets read and decoded into plain objects.
    let nodeCount = 0;
    const client = await BinaryQuoteClient.open(`${sim.quoteSocketUrl}?version=2&codec=1&platform=7`, { ca: fs.readFileSync(sim.ca) });
    const otp = (await sim.call('GET', '/v1/socket/otp')).json.data.otp;
    await client.authenticate(otp);
    client.onMessage = function onMessage(bytes) {
      let packet;
      try {
        packet = packets.readPacket(bytes);
      } catch {
        return;
      }
      if (packet.type === 'push' && packet.command === 102) {
        if (BinaryQuoteClient.pushData(packet).counter_id) nodeCount += 1;
      } else if (packet.type === 'response' && this.waiting.has(packet.id)) {
        const resolve = this.waiting.get(packet.id);
        this.waiting.delete(packet.id);
        resolve(packet);
      }
    };
    const pairs = COUNTERS.map((counter_id) => ({ counter_id, type: [DETAIL_TYPE] }));
    const records = JSON.stringify(COUNTERS.map((counter) => ({ counter, subtypes: DETAIL })));

    const sides = {
      engine: {
        count: () => engineCount,
        subscribe: async () => {
          m.wsSubscribeV2.call(ws, records);
          for (const giveUp = Date.now() + 30000; Date.now() < giveUp; await sleep(10)) {
            const seen = await sim.seen();
            if (COUNTERS.every((c) => seen.subscriptions[c])) return;
          }
          throw new Error('the engine never subscribed');
        },
        unsubscribe: () => m.wsUnsubscribeV2.call(ws, records),
      },
      node: {
        count: () => nodeCount,
        subscribe: () => client.request(16, { pairs }),
        unsubscribe: () => client.request(17, { pairs }),
      },
    };

    // One round: subscribe, let the sim flood, time `PUSHES` deliveries, stop, unsubscribe.
    const pid = simPid();
    async function round(side) {
      await side.subscribe();
      const sentBefore = (await sim.seen()).pushes;
      const simBefore = pid && childCpuSeconds(pid);
      await sim.quote('set', { push_interval_ms: 1, push_burst: 10 });
      const from = side.count();
      const start = process.hrtime.bigint();
      const cpu = process.cpuUsage();
      const threadsBefore = threadCpuSeconds();
      const simStart = pid && childCpuSeconds(pid);
      await waitFor(() => side.count() - from >= PUSHES, 'pushes');
      const used = process.cpuUsage(cpu);
      const threadsAfter = threadCpuSeconds();
      const simEnd = pid && childCpuSeconds(pid);
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      await sim.quote('set', { push_interval_ms: 0 });
      const simAfter = pid && childCpuSeconds(pid);
      const sentAfter = (await sim.seen()).pushes;
      const simSeconds = Number(process.hrtime.bigint() - start) / 1e9;
      await side.unsubscribe();
      await drain(side);
      return {
        rate: PUSHES / seconds,
        cpuPerPush: (used.user + used.system) / PUSHES,  // microseconds
        // The same split into the JavaScript thread and the other threads (10 ms clock ticks).
        jsPerPush: threadsBefore && threadsAfter ? (1e6 * (threadsAfter.main - threadsBefore.main)) / PUSHES : null,
        otherPerPush: threadsBefore && threadsAfter ? (1e6 * (threadsAfter.others - threadsBefore.others)) / PUSHES : null,
        // Over the window from the start of the flood to its stop.
        simRate: (sentAfter - sentBefore) / simSeconds,
        simShare: simBefore === null || simAfter === null ? null : (simEnd - simStart) / seconds,
      };
    }

    console.log(`ws push bench: ${modulePath}`);
    console.log(`${PUSHES} detail pushes of ${COUNTERS.length} counters a round, median of ${ROUNDS} rounds, node ${process.version}`);
    const names = ONLY ? [ONLY] : ['engine', 'node'];
    for (const name of names) await round(sides[name]);  // warm-up of both paths
    const results = { engine: [], node: [] };
    for (let i = 0; i < ROUNDS; i += 1) {
      for (const name of names) {
        const r = await round(sides[name]);
        results[name].push(r);
        const share = r.simShare === null ? '?' : `${(100 * r.simShare).toFixed(0)}%`;
        const split = r.jsPerPush === null ? '' : ` (JavaScript thread ${r.jsPerPush.toFixed(1)}, other threads ${r.otherPerPush.toFixed(1)})`;
        console.log(`  round ${i + 1} ${name.padEnd(6)} ${r.rate.toFixed(0).padStart(6)}/s, ${r.cpuPerPush.toFixed(1)} µs CPU a push${split}; ` +
          `sim sent ${r.simRate.toFixed(0)}/s on ${share} of a core`);
      }
    }
    if (ONLY) {
      // Every push the side took over the whole run, warm-up included: what a counter of events over
      // the whole process (instructions, allocations) divides by.
      console.log(`${ONLY} pushes delivered in all: ${sides[ONLY].count()}`);
      client.close();
      m.wsClose();
      await waitFor(() => closed, 'closed engine sockets');
      return;
    }
    const pick = (name, key) => median(results[name].map((r) => r[key]));
    const e = pick('engine', 'rate');
    const n = pick('node', 'rate');
    const ec = pick('engine', 'cpuPerPush');
    const nc = pick('node', 'cpuPerPush');
    const es = pick('engine', 'simRate');
    const ns = pick('node', 'simRate');
    console.log(`pushes to the wsClient callback: ${e.toFixed(0)}/s, node ws + protobufjs ${n.toFixed(0)}/s, ratio ${(e / n).toFixed(2)}`);
    console.log(`the sim's send rate meanwhile: ${es.toFixed(0)}/s in the engine's rounds, ${ns.toFixed(0)}/s in node's`);
    console.log(`client CPU a push: ${ec.toFixed(2)} µs, node ws + protobufjs ${nc.toFixed(2)} µs, ratio ${(ec / nc).toFixed(2)}`);
    console.log(`| bench/ws_push_bench, pushes into the wsClient callback a second (sim sent ${es.toFixed(0)}/s and ${ns.toFixed(0)}/s) | ` +
      `${e.toFixed(0)}/s | node ws + protobufjs ${n.toFixed(0)}/s | ${(e / n).toFixed(2)}× |`);
    // When the sim is what limits both clients, the goal is to take all it sends: this row is the
    // engine's rate against the sim's send rate in the engine's own rounds, with node's against its rounds for comparison.
    console.log(`| bench/ws_push_bench, pushes into the wsClient callback ÷ the sim's send rate (node ${(n / ns).toFixed(2)}) | ` +
      `${e.toFixed(0)}/s | sim sent ${es.toFixed(0)}/s | ${(e / es).toFixed(2)}× |`);
    console.log(`| bench/ws_push_bench, client CPU a push delivered to the callback | ${ec.toFixed(2)} µs | ` +
      `node ws + protobufjs ${nc.toFixed(2)} µs | ${(ec / nc).toFixed(2)}× |`);
    client.close();
    // Closed before the exit, so no push is still being decoded when the process ends.
    m.wsClose();
    await waitFor(() => closed, 'closed engine sockets');
  } finally {
    await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The event pump of wsClient keeps the event loop alive for good: exit explicitly.
exitWhenDone(main());
