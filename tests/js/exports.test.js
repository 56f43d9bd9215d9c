'use strict';
// The start-up, utility and device exports, called as the application calls them.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath, root, runScript, engineConfig } = require('./helpers');

const m = require(modulePath);

test('argument errors: (export, arguments) -> exact error', () => {
  const cases = [
    [m.sha256, [], TypeError, 'not enough arguments'],
    [m.sha256, [42], TypeError, 'failed to downcast any to string'],
    [m.sha256, [null], TypeError, 'failed to downcast any to string'],
    [m.sha256, [undefined], TypeError, 'failed to downcast any to string'],
    [m.sha256, [{}], TypeError, 'failed to downcast any to string'],
    [m.encrypt, [], TypeError, 'not enough arguments'],
    [m.encrypt, [Buffer.from('x')], TypeError, 'failed to downcast any to string'],
    [m.initEngine, [], TypeError, 'not enough arguments'],
    [m.initEngine, [42], TypeError, 'failed to downcast any to string'],
    [m.setConfig, [], TypeError, 'not enough arguments'],
    [m.setConfig, [true], TypeError, 'failed to downcast any to string'],
    [m.setConfig, ['{"portfolio":{},"portfolio":{}}'], Error, /^invalid app config: duplicate field `portfolio`/],
    [m.setConfig, ['{} x'], Error, /^invalid app config: trailing characters/],
    [m.initEngine, ['{'], Error, /^invalid engine config: EOF while parsing an object/],
    [m.initEngine, ['{"app_id":"no.such.app"}'], Error, /^invalid engine config: unknown app_id/],
    [m.initEngine, [JSON.stringify({ app_id: 'Unknown' }) + ' x'], Error, /^invalid engine config: trailing characters/],
  ];
  for (const [fn, args, type, message] of cases) {
    assert.throws(() => fn(...args), (e) => {
      assert.equal(e.constructor, type, `${fn.name}(${args.map(String)}) throws ${type.name}`);
      if (message instanceof RegExp) assert.match(e.message, message);
      else assert.equal(e.message, message);
      return true;
    });
  }
});

test('sha256 hashes the UTF-8 bytes as they are', () => {
  for (const text of ['', 'abc', 'héllo wörld', '证券 🚀', ' padded ', 'a\u0000b']) {
    const expected = crypto.createHash('sha256').update(Buffer.from(text, 'utf8')).digest('hex');
    assert.equal(m.sha256(text), expected);
  }
  assert.equal(m.sha256(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(m.sha256('x', 'ignored', 3), m.sha256('x'));
});

// The keyed-blob password is a build setting; the test reads it where the build does.
function blobPassword() {
  const conf = fs.readFileSync(path.join(root, 'config', 'build-settings.conf'), 'utf8');
  const line = conf.split('\n').find((l) => /^\s*keyed_blob_password\s*=/.test(l));
  return line.slice(line.indexOf('=') + 1).trim();
}

function decryptBlob(base64) {
  const blob = Buffer.from(base64, 'base64');
  assert.ok(blob.length >= 33);
  const salt = blob.subarray(0, 16);
  const iv = blob.subarray(16, 32);
  assert.equal(blob[32], 0, 'format version byte');
  const key = crypto.pbkdf2Sync(blobPassword(), salt, 100000, 32, 'sha256');
  const decipher = crypto.createDecipheriv('aes-256-cbc', key, iv);
  return Buffer.concat([decipher.update(blob.subarray(33)), decipher.final()]).toString('utf8');
}

test('encrypt writes a keyed blob that reads back, fresh each time', () => {
  const empty = m.encrypt('');
  assert.equal(empty.length, 68);
  assert.ok(empty.endsWith('=='));
  assert.equal(Buffer.from(empty, 'base64').length, 49);
  for (const text of ['', 'a', 'exactly sixteen!', '证券账户 secret 🚀']) {
    const n = Buffer.byteLength(text);
    const first = m.encrypt(text);
    const second = m.encrypt(text);
    assert.notEqual(first, second, 'salt and IV are fresh');
    assert.match(first, /^[A-Za-z0-9+/]+={0,2}$/);
    assert.equal(Buffer.from(first, 'base64').length, 33 + 16 * (Math.floor(n / 16) + 1));
    assert.equal(decryptBlob(first), text);
    assert.equal(decryptBlob(second), text);
  }
});

test('version is the build revision text, before and after initEngine', () => {
  assert.match(m.version(), /^v\d+\.\d+\.\d+-\d+-g[0-9a-f]+$/);
  assert.equal(m.version(), 'v0.11.12-16-g94882d0f');
  const { json } = runScript(`
    const m = require(process.env.MODULE);
    const before = m.version();
    m.initEngine(${JSON.stringify(JSON.stringify(engineConfig))});
    console.log(JSON.stringify([before, m.version()]));`);
  assert.deepEqual(json, ['v0.11.12-16-g94882d0f', 'v0.11.12-16-g94882d0f']);
});

test('device and platform facts come from the Linux stand-ins', () => {
  // Arguments are ignored.
  assert.equal(m.getDeviceName('x', 1), os.hostname());
  assert.equal(m.getPlatformName(), 'linux');
  assert.equal(m.getSystemVersion(), os.release());
  let machineId = '';
  try {
    machineId = fs.readFileSync('/etc/machine-id', 'utf8').trim();
  } catch {}
  const id = m.getDeviceId();
  if (/^[0-9a-f]{32}$/i.test(machineId)) {
    assert.match(id, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/);
    assert.equal(id.replaceAll('-', ''), machineId.toUpperCase());
  } else {
    assert.equal(id, '');
  }
  let model = '';
  try {
    model = fs.readFileSync('/sys/class/dmi/id/product_name', 'utf8').trim();
  } catch {}
  assert.equal(m.getDeviceModel(), model);
  // Each call reads afresh and gives the same answer.
  assert.equal(m.getDeviceId(), id);
});

test('initLogger before initEngine throws the fault and installs nothing; after it, the log files appear', () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-log-'));
  const { json, stderr } = runScript(`
    const fs = require('node:fs');
    const m = require(process.env.MODULE);
    const out = {};
    try { m.initLogger(); } catch (e) { out.early = [e.constructor.name, e.message]; }
    m.initEngine(${JSON.stringify(JSON.stringify(engineConfig))});
    m.initLogger('not a flag');
    m.initLogger(true);
    m.initLogger(false);
    out.ok = true;
    console.log(JSON.stringify(out));`, { env: { XDG_STATE_HOME: state } });
  assert.ok(json, stderr);
  assert.deepEqual(json.early, ['Error', 'app is not initialized']);
  assert.match(stderr, /app is not initialized/, 'the fault report reached standard error');
  const folder = path.join(state, 'Tessaro Pro', 'logs');
  const files = fs.readdirSync(folder);
  assert.ok(files.some((f) => f.startsWith('engine')), files.join());
  assert.ok(files.some((f) => f.startsWith('websocket')), files.join());
  fs.rmSync(state, { recursive: true, force: true });
});

test('initEngine publishes once; setConfig accepts both record forms', () => {
  const { json, stderr } = runScript(`
    const m = require(process.env.MODULE);
    const out = [];
    const config = ${JSON.stringify(engineConfig)};
    out.push(m.initEngine(JSON.stringify(config)));
    out.push(m.initEngine(JSON.stringify({ ...config, app_id: 'Unknown', version: '2.0.0', language: 'zh-HK' })));
    for (const text of ['{}', '[]', '{"portfolio":{}}', '{"portfolio":{"server_achieves_pl":true},"other":1}', '[[true]]', ' {} '])
      out.push(m.setConfig(text));
    console.log(JSON.stringify(out.map((v) => v === undefined)));`);
  assert.ok(json, stderr);
  assert.ok(json.every(Boolean), 'every call returns undefined');
});

// Argument and reading errors are ordinary results: the caller gets the error, and nothing is
// written to standard error (no fault report, no stack trace).
test('argument errors are thrown with their text only: standard error stays empty', () => {
  const run = runScript(`
    const h = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
    const m = require(process.env.MODULE);
    m.initEngine(JSON.stringify(h.engineConfig));
    const http = m.httpNew(JSON.stringify({ base_url: 'https://api.example.test' }));
    const cases = [
      [m.httpSetURL, http, ['x?a=1']],
      [m.httpSetURL, http, ['https://api.example.test/v1?a=1']],
      [m.httpSetURL, http, ['https://api.example.test/v1#f']],
      [m.httpSetURL, http, ['ftp://api.example.test']],
      [m.httpSetURL, http, [42]],
      [m.httpSetURL, undefined, ['https://api.example.test']],
      [m.httpSetHeader, http, ['bad name', 'v']],
      [m.httpSetHeader, http, ['x', 'a\\nb']],
      [m.httpSetHeader, http, ['x']],
      [m.httpNew, undefined, [JSON.stringify({ base_url: 'x?a=1' })]],
      [m.httpNew, undefined, [JSON.stringify({ base_url: 'https://api.example.test', headers: { 'bad name': 'v' } })]],
      [m.httpNew, undefined, ['{']],
      [m.sha256, undefined, [42]],
      [m.setConfig, undefined, ['{} x']],
      [m.quoteList, undefined, ['nope']],
      [m.wsSubscribeV2, http, ['[]']],
    ];
    const thrown = cases.map(([fn, self, args]) => {
      try {
        fn.call(self, ...args);
        return null;
      } catch (e) {
        return e.message;
      }
    });
    console.log(JSON.stringify(thrown));`);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json.slice(0, 9), [
    'valid base url: RelativeUrlWithoutBase',
    "base url doesn't support query",
    "base url doesn't support fragment",
    'HTTP/HTTPS schema only',
    'failed to downcast any to string',
    'failed to downcast any to marketcore::http::JsHttp',
    'valid header key',
    'valid header value',
    'not enough arguments',
  ]);
  assert.ok(run.json.every((message) => typeof message === 'string' && message.length > 0), JSON.stringify(run.json));
  assert.equal(run.stderr, '');
});
