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
