'use strict';
// Crash reporting from JavaScript's side: initEngine starts it in the background and returns at
// once; the module goes on working, faults included. The repository's collector address names a
// host that never resolves, so no report leaves the machine.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { hasTestkit, runScript, engineConfig } = require('./helpers');

test('initEngine with crash reports on returns at once and the module keeps working', { skip: !hasTestkit && 'no test module' }, () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-crash-'));
  const { json, stderr, status } = runScript(`
    const fs = require('node:fs');
    const path = require('node:path');
    const t = require(process.env.TESTKIT);
    const config = ${JSON.stringify(engineConfig)};
    const out = {};
    out.plain = t.initEngine(JSON.stringify(config));
    t.initLogger();
    out.started = t.initEngine(JSON.stringify({ ...config, enable_sentry: true }));
    // Both spellings of the key; a second start replaces the first client.
    out.restarted = t.initEngine(JSON.stringify({ ...config, enableSentry: true }));

    // The start runs on the engine runtime; its debug line shows when it is done (bounded wait).
    const folder = path.join(process.env.XDG_STATE_HOME, 'Tessaro Pro', 'logs');
    const enabledLines = () => fs.readdirSync(folder).filter((f) => f.startsWith('engine'))
      .map((f) => fs.readFileSync(path.join(folder, f), 'utf8'))
      .join('').split('\\n').filter((l) => l.includes('crash reports enabled')).length;
    const give_up = Date.now() + 20000;
    while (enabledLines() < 2 && Date.now() < give_up) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
    out.enabled = enabledLines();

    // A fault is reported (and dropped: nothing resolves the collector) and still thrown as before.
    try { t.fault('fault while crash reports are on'); } catch (e) { out.fault = e.message; }
    out.version = t.version();
    out.config = t.setConfig('{}');
    out.hash = t.sha256('abc');
    console.log(JSON.stringify(out));`, { env: { XDG_STATE_HOME: state } });
  fs.rmSync(state, { recursive: true, force: true });
  assert.ok(json, stderr);
  assert.equal(status, 0, stderr);
  assert.equal(json.plain, undefined);
  assert.equal(json.started, undefined);
  assert.equal(json.restarted, undefined);
  assert.equal(json.enabled, 2, 'both starts bound a client');
  assert.equal(json.fault, 'fault while crash reports are on');
  assert.equal(json.version, 'v0.11.12-16-g94882d0f');
  assert.equal(json.config, undefined);
  assert.equal(json.hash, 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  assert.match(stderr, /fault while crash reports are on/, 'the fault hook chain still reports');
});
