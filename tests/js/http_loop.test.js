'use strict';
// httpRequest runs on the calling environment's own event loop: its requests settle there (many at
// once, resolved and rejected), its time-outs follow the engine's test clock, and an environment
// that goes away with requests in flight (a worker ending or terminated, the process exiting) does
// so without a crash, a hang or a failed Node-API call.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { hasTestkit, runScript, engineConfig } = require('./helpers');

const skip = hasTestkit ? false : 'the test module is built only in builds with tests';

// A child's prelude: the engine with a fresh home, and a node:http server on loopback that answers
// the back-end's success envelope at once, 404 at /missing, and never answers /hold. `request(path)`
// sends an httpRequest (keepalive unless told) with a query of its own, so none is merged.
const prelude = (home) => `
  process.env.XDG_STATE_HOME = ${JSON.stringify(home)};
  process.env.XDG_DATA_HOME = ${JSON.stringify(home)};
  const http = require('node:http');
  const t = require(process.env.TESTKIT);
  t.initEngine(${JSON.stringify(JSON.stringify(engineConfig))});
  const held = [];
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/hold')) { held.push(res); return; }
    if (req.url.startsWith('/missing')) { res.writeHead(404); res.end('gone'); return; }
    const body = JSON.stringify({ code: 0, message: '', data: { path: req.url } });
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  });
  let sent = 0;
  const listening = new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const clientOf = () => t.httpNew(JSON.stringify({ base_url: 'http://127.0.0.1:' + server.address().port }));
  const request = (client, route, options = {}) =>
    t.httpRequest.call(client, 'GET', route + '?n=' + (sent++), '{}', JSON.stringify(options));
`;

function freshHome(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-loop-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  return home;
}

test('many requests in flight settle on the calling thread: resolved and rejected, with and without keepalive', { skip }, (t) => {
  const run = runScript(`${prelude(freshHome(t))}
    (async () => {
      await listening;
      const client = clientOf();
      const outcomes = await Promise.allSettled(Array.from({ length: 300 }, (_, i) =>
        request(client, i % 3 === 2 ? '/missing' : '/ok', { keepalive: i % 2 === 0 })));
      const resolved = outcomes.filter((o) => o.status === 'fulfilled');
      const rejected = outcomes.filter((o) => o.status === 'rejected');
      const paths = new Set(resolved.map((o) => JSON.parse(o.value).data.path));
      server.close();
      console.log(JSON.stringify({ resolved: resolved.length, rejected: rejected.length, distinct: paths.size,
        status: JSON.parse(rejected[0].reason).status }));
    })();`);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json, { resolved: 200, rejected: 100, distinct: 200, status: 404 }, run.stderr);
});

// With the server in another process nothing else runs JavaScript in the client: each request is
// sent from the reaction to the one before, so the chain only moves if those reactions run as the
// settling callback ends. The interval is the only other JavaScript; the chain is far shorter.
test('reactions to a settled request run at once, with nothing else on the event loop', { skip }, (t) => {
  const run = runScript(`${prelude(freshHome(t))}
    const { spawn } = require('node:child_process');
    const child = spawn(process.execPath, ['-e', \`
      const http = require('node:http');
      const body = JSON.stringify({ code: 0, message: '', data: {} });
      const s = http.createServer((req, res) => { res.writeHead(200, { 'content-length': body.length }); res.end(body); });
      s.listen(0, '127.0.0.1', () => console.log(s.address().port));
      process.stdin.on('end', () => process.exit(0)).resume();\`], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.stdout.once('data', async (data) => {
      server.close();
      const client = t.httpNew(JSON.stringify({ base_url: 'http://127.0.0.1:' + String(data).trim() }));
      let ticks = 0;
      const watch = setInterval(() => { ticks++; }, 2000);
      let done = 0;
      for (; done < 20; done++) await request(client, '/chain');
      clearInterval(watch);
      child.stdin.end();
      console.log(JSON.stringify({ done, ticks }));
    });`);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json, { done: 20, ticks: 0 }, run.stderr);
});

test('time-outs of requests on the event loop follow the engine test clock', { skip }, (t) => {
  const run = runScript(`${prelude(freshHome(t))}
    (async () => {
      await listening;
      const client = clientOf();
      t.controlClock();
      const pending = request(client, '/hold').then(() => 'resolved', (e) => String(e.message ?? e));
      let outcome;
      pending.then((o) => { outcome = o; });
      while (held.length === 0) await new Promise((r) => setTimeout(r, 5));
      t.advanceClock(14000);
      await new Promise((r) => setTimeout(r, 50));
      const before = outcome;
      t.advanceClock(2000);
      for (let i = 0; i < 400 && outcome === undefined; i++) await new Promise((r) => setTimeout(r, 5));
      for (const res of held) res.destroy();
      server.close();
      console.log(JSON.stringify({ before: before ?? null, after: outcome ?? null }));
    })();`);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.json?.before, null, run.stderr);
  assert.match(run.json.after, /operation timeout/);
});

test('workers making requests end with some in flight: exit, termination, and the main thread goes on', { skip }, (t) => {
  const home = freshHome(t);
  const run = runScript(`${prelude(home)}
    const { Worker } = require('node:worker_threads');
    const workerSource = (port, how) => \`
      const { parentPort } = require('node:worker_threads');
      const t = require(process.env.TESTKIT);
      const client = t.httpNew(JSON.stringify({ base_url: 'http://127.0.0.1:\${port}' }));
      const send = (route) => t.httpRequest.call(client, 'GET', route, '{}', '{}');
      (async () => {
        // Some answered first, so a connection is kept alive and the loop has run.
        for (let i = 0; i < 3; i++) await send('/ok?w=' + i);
        for (let i = 0; i < 20; i++) send('/hold?w=' + i).catch(() => {});
        for (let i = 0; i < 20; i++) send('/ok?later=' + i).catch(() => {});
        parentPort.postMessage('sent');
        if ('\${how}' === 'exit') process.exit(0);
      })();\`;
    (async () => {
      await listening;
      const port = server.address().port;
      const ends = [];
      for (let round = 0; round < 3; round++) {
        for (const how of ['exit', 'terminate']) {
          const w = new Worker(workerSource(port, how), { eval: true });
          await new Promise((r) => w.once('message', r));
          const exited = new Promise((r) => w.once('exit', r));
          if (how === 'terminate') await w.terminate();
          ends.push(await exited);
        }
      }
      const client = clientOf();
      const answer = JSON.parse(await request(client, '/ok'));
      for (const res of held) res.destroy();
      server.close();
      console.log(JSON.stringify({ ends, main: answer.data.path.startsWith('/ok') }));
    })();`);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json, { ends: [0, 1, 0, 1, 0, 1], main: true }, run.stderr);
  assert.doesNotMatch(run.stderr, /Node-API call failed|ERROR: AddressSanitizer/);
});

test('the process exits with requests in flight on its event loop', { skip }, (t) => {
  const run = runScript(`${prelude(freshHome(t))}
    (async () => {
      await listening;
      const client = clientOf();
      await request(client, '/ok');
      for (let i = 0; i < 30; i++) request(client, i % 2 ? '/hold' : '/ok').catch(() => {});
      setImmediate(() => { console.log(JSON.stringify({ exiting: true })); process.exit(0); });
    })();`);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json, { exiting: true }, run.stderr);
  assert.doesNotMatch(run.stderr, /ERROR: AddressSanitizer/);
});

// A request that fails at once (an unsupported method) may run and fail inside the call itself, but
// its promise settles on a later turn of the event loop, and the call made from that rejection
// waits for the next turn: a caller that sends again from each rejection still lets the loop run
// between its calls, as it does for answers from the network.
test('a request that fails at once settles on a later turn, so retries from its rejection let the loop run', { skip }, (t) => {
  const run = runScript(`${prelude(freshHome(t))}
    (async () => {
      await listening;
      const client = clientOf();
      await request(client, '/ok');
      let turns = 0;
      const count = () => { turns++; if (turns < 10000) setImmediate(count); };
      setImmediate(count);
      const rejections = new Set();
      let turnsAtStart = turns;
      for (let i = 0; i < 20; i++) {
        try {
          await t.httpRequest.call(client, 'FOO', '/ok?n=' + i, '{}', '{}');
        } catch (e) {
          rejections.add(JSON.parse(e).message);
        }
      }
      const turned = turns - turnsAtStart;
      const answer = JSON.parse(await request(client, '/ok'));
      turns = 10000;
      server.close();
      console.log(JSON.stringify({ rejections: [...rejections], turnedMostTimes: turned >= 8, answered: answer.data.path.startsWith('/ok') }));
    })();`);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json, { rejections: ["unsupported HTTP Method 'FOO'"], turnedMostTimes: true, answered: true }, run.stderr);
});

// Every turn's callback scope runs as one resource of the loop; the reactions of what it settles
// still run in each caller's own async context, with several callers' answers settled in a turn,
// and a caller that changes its context in a reaction changes no other caller's.
test("requests settled on the event loop keep each caller's async context", { skip }, (t) => {
  const run = runScript(`${prelude(freshHome(t))}
    const { AsyncLocalStorage } = require('node:async_hooks');
    const store = new AsyncLocalStorage();
    (async () => {
      await listening;
      const client = clientOf();
      const chain = (name, keepalive) => store.run(name, async () => {
        const seen = [];
        for (let i = 0; i < 6; i++) {
          try {
            await request(client, i % 3 === 2 ? '/missing' : '/ok', { keepalive });
          } catch {
            // the 404s reject; the context must hold there too
          }
          seen.push(store.getStore());
        }
        return seen.join('');
      });
      const switched = store.run('d', async () => {
        await request(client, '/ok');
        store.enterWith('e');
        await request(client, '/ok');
        return store.getStore();
      });
      const seen = await Promise.all([chain('a', true), chain('b', false), switched, chain('c', true)]);
      server.close();
      console.log(JSON.stringify({ seen, outside: store.getStore() ?? null }));
    })();`);
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(run.json, { seen: ['aaaaaa', 'bbbbbb', 'e', 'cccccc'], outside: null }, run.stderr);
});
