'use strict';
// Loads the engine the way the desktop application does: configuration first, then the log files,
// then the facts the application shows about the engine and the machine.
const os = require('node:os');
const path = require('node:path');
const fs = require('node:fs');

const modulePath = process.env.MARKETCORE_NODE || path.join(__dirname, '..', 'build', 'release', 'marketcore.node');
const engine = require(path.resolve(modulePath));

// Logs of the demo go to a folder of its own unless the caller chose one.
if (!process.env.XDG_STATE_HOME) {
  process.env.XDG_STATE_HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'marketcore-demo-'));
}

engine.initEngine(JSON.stringify({
  app_id: 'global.tessaro.app.desktop',
  env: 'sit',
  version: '1.0.0',
  build: '1',
  language: 'en',
  beacon: { type: 'noop' },
  portfolio: { server_achieves_pl: false },
}));
engine.initLogger(false);

const facts = [
  ['engine version', engine.version()],
  ['platform', engine.getPlatformName()],
  ['system version', engine.getSystemVersion()],
  ['device name', engine.getDeviceName()],
  ['device model', engine.getDeviceModel() || '(not reported)'],
  ['device id', engine.getDeviceId() || '(not reported)'],
  ['sha256("marketcore")', engine.sha256('marketcore')],
  ['log folder', path.join(process.env.XDG_STATE_HOME, 'Tessaro Pro', 'logs')],
];
const width = Math.max(...facts.map(([label]) => label.length));
for (const [label, value] of facts) console.log(`${label.padEnd(width)}  ${value}`);
