'use strict';
// Shared by the suites: where the built modules are, and a runner for scripts that need a process
// of their own (set-once engine state, environment variables read at load, event-loop lifetime).
const path = require('node:path');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const modulePath = path.resolve(process.env.MARKETCORE_NODE || path.join(root, 'build', 'release', 'marketcore.node'));
// The test module is built beside marketcore.node in builds with tests.
const testkitPath = path.join(path.dirname(modulePath), 'marketcore_testkit.node');
const hasTestkit = fs.existsSync(testkitPath);

// Runs `source` in a fresh node process with the module paths in MODULE and TESTKIT. Returns
// { status, stdout, stderr, json } where json is the last stdout line parsed, when it parses.
function runScript(source, { env = {}, timeout = 60000 } = {}) {
  const result = spawnSync(process.execPath, ['-e', source], {
    env: { ...process.env, MODULE: modulePath, TESTKIT: testkitPath, ...env },
    encoding: 'utf8',
    timeout,
  });
  const lines = (result.stdout || '').trim().split('\n');
  let json;
  try {
    json = JSON.parse(lines[lines.length - 1]);
  } catch {
    json = undefined;
  }
  return { status: result.status, signal: result.signal, stdout: result.stdout, stderr: result.stderr, json };
}

// A configuration initEngine accepts, as the demo application passes it.
const engineConfig = {
  app_id: 'global.tessaro.app.desktop',
  env: 'sit',
  version: '1.0.0',
  build: '100',
  language: 'en',
  beacon: { type: 'noop' },
  portfolio: { server_achieves_pl: false },
};

// Points the engine's trust at `caFile` and its data and log home at `home` (it reads them from the
// environment when it starts), loads the module at `modPath` and runs initEngine on it.
function loadEngine(modPath, home, caFile) {
  process.env.SSL_CERT_FILE = caFile;
  process.env.XDG_STATE_HOME = home;
  process.env.XDG_DATA_HOME = home;
  const mod = require(modPath);
  mod.initEngine(JSON.stringify(engineConfig));
  return mod;
}

// Session readers over a module's httpGetSession: `get` gives {value} or {rejected}; `settled`
// reads until the entry shows `expected` (httpSetSession returns before the write is done).
function sessionReaders(mod) {
  const assert = require('node:assert/strict');
  const get = (client, name) =>
    mod.httpGetSession.call(client, name).then((v) => ({ value: v }), (e) => ({ rejected: e }));
  // The write is a task of its own and may wait for a busy machine: reads go on for up to 20 s,
  // a short pause apart, before the entry counts as never written.
  async function settled(client, name, expected) {
    let last;
    const giveUp = Date.now() + 20000;
    do {
      last = await get(client, name);
      if (JSON.stringify(last) === JSON.stringify(expected)) return;
      await new Promise((resolve) => setTimeout(resolve, 2));
    } while (Date.now() < giveUp);
    assert.deepEqual(last, expected, `${name} never became ${JSON.stringify(expected)}`);
  }
  return { get, settled };
}

// Starts gateway-sim, makes the engine trust its CA, gives the process a fresh data and log home
// and runs initEngine on `mod`. Returns the simulator (stop it in the suite's after hook).
async function startEngineWithSim(mod, tag) {
  const os = require('node:os');
  const { startGatewaySim } = require('../../tools/gateway-sim/launch');
  const sim = await startGatewaySim();
  process.env.SSL_CERT_FILE = sim.ca;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `mc-${tag}-`));
  process.env.XDG_STATE_HOME = home;
  process.env.XDG_DATA_HOME = home;
  mod.initEngine(JSON.stringify(engineConfig));
  return sim;
}

module.exports = { root, modulePath, testkitPath, hasTestkit, runScript, engineConfig, loadEngine, sessionReaders, startEngineWithSim };
