'use strict';
// The module's life within a host process: exiting while engine work still runs, and a callback
// slower than the pushes it is given. Each case runs in processes of its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runScript } = require('./helpers');

// Work that still runs on the workers when the host exits reaches tables made on first use (the
// error texts of a gateway that is not there): the exit must not destroy them under the workers.
test('process.exit while subscriptions to a vanished gateway are still being refused', () => {
  const source = `
    const h = require(${JSON.stringify(require.resolve('./helpers'))});
    const m = require(process.env.MODULE);
    (async () => {
      const sim = await h.startEngineWithSim(m, 'exit');
      const binary = sim.quoteSocketUrl;
      const text = sim.textSocketUrl;
      await sim.stop();
      const ws = m.wsClient(binary, text, () => {});
      for (let i = 0; i < 50000; ++i)
        m.wsSubscribeV2.call(ws, JSON.stringify([{ counter: 'ST/HK/' + (i % 5000), subtypes: 2 }]));
      setTimeout(() => process.exit(0), 200);
    })();`;
  const runs = [];
  for (let i = 0; i < 6; ++i) runs.push(runScript(source, { timeout: 60000 }));
  for (const [i, run] of runs.entries()) {
    assert.equal(run.signal, null, `run ${i} ended by ${run.signal}; stderr:\n${run.stderr}`);
    assert.equal(run.status, 0, `run ${i} exited with ${run.status}; stderr:\n${run.stderr}`);
  }
});

// A callback slower than the gateway's pushes: what waits for the JavaScript thread is bounded, so
// resident memory stays flat, and the process keeps answering. Memory is sampled inside the
// callback: behind a busy callback the event loop's timers wait.
test('a slow wsClient callback under a push flood: memory stays flat, the process answers', () => {
  const run = runScript(`
    const h = require(${JSON.stringify(require.resolve('./helpers'))});
    const m = require(process.env.MODULE);
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    (async () => {
      const sim = await h.startEngineWithSim(m, 'slow-callback');
      const http = m.httpNew(JSON.stringify({ base_url: sim.url }));
      let open = false;
      let delivered = 0;
      let flooding = false;
      let nextSample = 0n;
      const rss = [];
      let sampled;
      const done = new Promise((resolve) => { sampled = resolve; });
      const ws = m.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, event) => {
        if (name === 'open' && event.type === 'dual') open = true;
        if (name !== 'message') return;
        delivered += 1;
        const now = process.hrtime.bigint();
        for (const until = now + 1000000n; process.hrtime.bigint() < until; );
        if (!flooding || now < nextSample) return;
        rss.push(process.memoryUsage.rss());
        nextSample = now + 500000000n;
        if (rss.length === 16) sampled();
      });
      for (const giveUp = Date.now() + 30000; !open && Date.now() < giveUp; ) await sleep(10);
      const counters = Array.from({ length: 20 }, (_, i) => 'ST/HK/' + (1000 + i));
      m.wsSubscribeV2.call(ws, JSON.stringify(counters.map((counter) => ({ counter, subtypes: 2 }))));
      for (const giveUp = Date.now() + 30000; Date.now() < giveUp; await sleep(10)) {
        const seen = await sim.seen();
        if (counters.every((c) => seen.subscriptions[c])) break;
      }
      await sim.quote('set', { push_interval_ms: 1, push_burst: 5 });
      flooding = true;
      await done;
      flooding = false;
      const hash = m.sha256('');
      const echo = JSON.parse(await m.httpRequest.call(http, 'GET', '/v1/echo', 'null', '{}')).data.path;
      await sim.quote('set', { push_interval_ms: 0 });
      await sim.stop();
      console.log(JSON.stringify({ delivered, rss, hash, echo }));
      process.exit(0);
    })();`, {
    timeout: 120000,
    // The sanitizer's quarantine of freed memory would count as growth.
    env: { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=8'].filter(Boolean).join(':') },
  });
  assert.ok(run.json, `no result; status ${run.status} ${run.signal}; stderr:\n${run.stderr}`);
  const { delivered, rss, hash, echo } = run.json;
  assert.ok(delivered > 1000, `pushes reached the callback: ${delivered}`);
  assert.equal(hash, 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(echo, '/v1/echo');
  // After the first seconds (the flood starting, caches warming) resident memory stays within a
  // generous bound, where an unbounded queue grows with every push the callback falls behind.
  const settled = rss[3];
  const peak = Math.max(...rss.slice(3));
  assert.ok(peak - settled < 64 * 1024 * 1024,
    `RSS grew from ${settled >> 20} MB to ${peak >> 20} MB: ${rss.map((r) => r >> 20)}; ${delivered} delivered`);
});
