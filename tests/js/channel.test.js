'use strict';
// The call conventions, boxes, promises and the module channel, driven through the test module
// (built from the same core as marketcore.node, with test-only exports).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { testkitPath, hasTestkit, runScript, engineConfig } = require('./helpers');

const skip = hasTestkit ? false : 'the test module is built only in builds with tests';
const t = hasTestkit ? require(testkitPath) : null;

const { dropped, threw: joinThrew, faulted: joinFaulted } = hasTestkit ? t.joinTexts() : {};

async function settle(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error };
  }
}

test('boxes: the receiver must be a box of the expected kind made by this copy', { skip }, () => {
  const a = t.makeBox('a', 'inside');
  assert.equal(t.readBoxA.call(a), 'inside');
  // A copy of the library at another path is another module with its own type tag.
  const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mc-copy-')), 'copy.node');
  fs.copyFileSync(testkitPath, copy);
  const other = require(copy);
  // Loaded code stays mapped after its file is gone; the copy is large in sanitizer builds.
  fs.rmSync(path.dirname(copy), { recursive: true, force: true });
  const receivers = [
    ['a box of another kind', t.makeBox('b')],
    ['a plain object', {}],
    ['undefined', undefined],
    ['a number', 42],
    ['a box from another copy of the module', other.makeBox('a', 'inside')],
  ];
  for (const [what, receiver] of receivers) {
    assert.throws(() => t.readBoxA.call(receiver), { name: 'TypeError', message: 'failed to downcast any to testkit::BoxA' }, what);
  }
  // The box is never taken from an argument.
  assert.throws(() => t.readBoxA(a), { name: 'TypeError', message: 'failed to downcast any to testkit::BoxA' });
  assert.equal(other.readBoxA.call(other.makeBox('a', 'x')), 'x');
});

test('arguments: optional texts never throw; functions are checked', { skip }, () => {
  for (const [arg, expected] of [['text', 'text'], ['', ''], [42, null], [null, null], [undefined, null], [{}, null]]) {
    assert.equal(t.optionalString(arg), expected);
  }
  assert.equal(t.optionalString(), null);
  assert.throws(() => t.requireFunction(), { name: 'TypeError', message: 'not enough arguments' });
  assert.throws(() => t.requireFunction('f'), { name: 'TypeError', message: 'failed to downcast any to function' });
  assert.equal(t.requireFunction(() => {}), undefined);
  // More than four arguments are all fetched.
  assert.equal(t.countArguments(1, 2, 3, 4, 5, 6, 7, 8, 9, 10), 10);
  assert.equal(t.countArguments(), 0);
});

test('faults inside an export become an Error with the fault text, nothing left pending', { skip }, () => {
  assert.throws(() => t.fault('broken invariant'), (e) => e.constructor === Error && e.message === 'broken invariant');
  assert.throws(() => t.fault(), (e) => e.constructor === Error && e.message === 'internal error in Lumo module');
  // An exception pending before the fault is replaced by the fault's Error.
  assert.throws(() => t.throwThenFault(), (e) => e.constructor === Error && e.message === 'fault after a throw');
  assert.equal(t.optionalString('still working'), 'still working');
});

test('calls into JavaScript: 65,535 arguments pass, 65,536 throw RangeError', { skip }, () => {
  assert.deepEqual(t.callWith((...args) => args.slice(0, 3), 3), [0, 1, 2]);
  assert.equal(t.callWith((...args) => args.length, 65535), 65535);
  assert.throws(() => t.callWith(() => 'called', 65536), { name: 'RangeError', message: 'too many arguments' });
  assert.throws(() => t.callWith(() => { throw new SyntaxError('from js'); }, 1), { name: 'SyntaxError', message: 'from js' });
});

test('a task settles its promise through the channel; many at once', { skip }, async () => {
  const promises = Array.from({ length: 200 }, (_, i) => t.hold(`v${i}`));
  t.openGate();
  assert.deepEqual(await Promise.all(promises), promises.map((_, i) => `v${i}`));
  assert.equal(t.lastSend(), 'ok');
});

test('a task that faults leaves its promise rejected with the drop message', { skip }, async () => {
  const { error } = await settle(t.faultInTask());
  assert.ok(error instanceof Error);
  assert.equal(error.message, dropped);
});

// Child-script snippet: waits (up to 10 s) until the engine log under XDG_STATE_HOME holds `count`
// lines containing every text in `needles`, since the log is written by a writer thread.
const waitForLog = `
  async function waitForLog(needles, count) {
    const fs = require('node:fs');
    const path = require('node:path');
    const folder = path.join(process.env.XDG_STATE_HOME, 'Tessaro Pro', 'logs');
    for (const deadline = Date.now() + 10000; ; ) {
      let lines = [];
      try {
        lines = fs.readdirSync(folder).filter((f) => f.startsWith('engine'))
          .flatMap((f) => fs.readFileSync(path.join(folder, f), 'utf8').split('\\n'));
      } catch {}
      const hits = lines.filter((l) => needles.every((n) => l.includes(n)));
      if (hits.length >= count || Date.now() > deadline) return hits;
      await new Promise((r) => setTimeout(r, 20));
    }
  }`;

// Unhandled rejections are observed in a process of their own, where the test runner does not
// treat them as failures of whichever test is running.
function inChild(body) {
  const run = runScript(`
    const t = require(process.env.TESTKIT);
    const unhandled = [];
    process.on('unhandledRejection', (r) => unhandled.push({
      message: r.message, cause: r.cause && [r.cause.constructor.name, r.cause.message], panic: r.panic && r.panic.message }));
    const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: e.message }));
    const tick = () => new Promise((resolve) => setImmediate(resolve));
    (async () => { ${body} })().then((out) => console.log(JSON.stringify(out)));`);
  assert.ok(run.json, run.stderr);
  return run.json;
}

test('a closure that faults or throws: an unhandled rejection, and the promise rejects by the drop rule', { skip }, () => {
  const cases = [
    ['throw', 'a closure on the JavaScript thread threw an exception', ['TypeError', 'failed to downcast any to string'], undefined],
    ['fault', 'a closure on the JavaScript thread faulted', undefined, 'closure fault'],
    ['both', 'a closure on the JavaScript thread faulted and left an exception pending', ['TypeError', 'failed to downcast any to string'], 'closure fault'],
    ['fault-without-text', 'a closure on the JavaScript thread faulted', undefined, 'the fault is of an unknown kind'],
  ];
  const results = inChild(`
    const out = {};
    for (const how of ${JSON.stringify(cases.map((c) => c[0]))}) {
      unhandled.length = 0;
      const settled = await settle(t.misbehaveInClosure(how));
      await tick();
      out[how] = { settled, unhandled: [...unhandled] };
    }
    return out;`);
  for (const [how, message, cause, panic] of cases) {
    const { settled, unhandled } = results[how];
    assert.deepEqual(settled, { error: dropped }, how);
    const expected = { message };
    if (cause) expected.cause = cause;
    if (panic) expected.panic = panic;
    assert.deepEqual(unhandled, [expected], how);
  }
});

test('a persistent callback is called from a task and released on the drop queue', { skip }, () => {
  const out = inChild(`
    const ok = await t.callFromTask((s) => s + '!', 'abc');
    const failed = await settle(t.callFromTask(() => { throw new RangeError('callback threw'); }, 'x'));
    await tick();
    return { ok, failed, unhandled };`);
  assert.equal(out.ok, 'abc!');
  assert.deepEqual(out.failed, { error: dropped });
  assert.deepEqual(out.unhandled, [
    { message: 'a closure on the JavaScript thread threw an exception', cause: ['RangeError', 'callback threw'] },
  ]);
});

test('completion handles give the closure value or the join error', { skip }, () => {
  assert.equal(joinThrew, 'Closure threw an exception');
  assert.equal(joinFaulted, 'Closure panicked before returning');
  const out = inChild(`
    const values = [];
    for (const mode of ['ok', 'throw', 'fault']) values.push(await t.channelCall(mode));
    await tick();
    return { values, unhandled: unhandled.map((u) => u.message) };`);
  assert.deepEqual(out.values, ['value:ok', 'join error', 'join error']);
  assert.deepEqual(out.unhandled, [
    'a closure on the JavaScript thread threw an exception',
    'a closure on the JavaScript thread faulted',
  ]);
});

test('console.timeStamp from a task: its text, or the join error and one unhandled rejection', { skip }, () => {
  const out = inChild(`
    const original = console.timeStamp;
    console.timeStamp = (a, b) => a + '|' + b;
    const replaced = await t.consoleTimeStamp('first', 'second');
    console.timeStamp = original;
    const byDefault = await t.consoleTimeStamp('a', 'b');
    console.timeStamp = 'not a function';
    const notFunction = await t.consoleTimeStamp('a', 'b');
    await tick();
    return { replaced, byDefault, notFunction, unhandled };`);
  assert.equal(out.replaced, 'first|second');
  assert.equal(out.byDefault, 'Closure threw an exception');
  assert.equal(out.notFunction, 'Closure threw an exception');
  const exceptionOnly = 'a closure on the JavaScript thread threw an exception';
  assert.deepEqual(out.unhandled, [
    { message: exceptionOnly, cause: ['TypeError', 'failed to downcast any to string'] },
    { message: exceptionOnly, cause: ['TypeError', 'failed to downcast any to function'] },
  ]);
});

test('the event loop lives while a referenced channel handle exists, not for an unreferenced one', { skip }, () => {
  const referenced = runScript(`
    const t = require(process.env.TESTKIT);
    t.resolveAfter(50).then((v) => console.log(JSON.stringify(v)));`);
  assert.equal(referenced.status, 0, referenced.stderr);
  assert.equal(referenced.json, 'settled');
  const unreferenced = runScript(`
    const t = require(process.env.TESTKIT);
    t.resolveAfter(500, false).then((v) => console.log(JSON.stringify(v)));`);
  assert.equal(unreferenced.status, 0, unreferenced.stderr);
  assert.equal(unreferenced.stdout.trim(), '', 'the process ended before the task settled');
});

test('a worker environment torn down with work in flight: the send fails, the process lives', { skip }, async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const t = require(${JSON.stringify(testkitPath)});
    t.hold('from worker').then((v) => parentPort.postMessage(v));
    parentPort.postMessage('ready');`, { eval: true });
  await new Promise((resolve) => worker.once('message', resolve));
  await worker.terminate();
  // Now the task wakes up and finds its environment gone.
  t.openGate();
  while (t.lastSend() === 'ok' || t.lastSend() === 'none') await new Promise((r) => setTimeout(r, 5));
  assert.equal(t.lastSend(), 'SendError');
  // The main environment is unaffected.
  const p = t.hold('main');
  t.openGate();
  assert.equal(await p, 'main');
});

test('the fault hook logs "panic occurred" to the engine log file', { skip }, () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-panic-'));
  const run = runScript(`${waitForLog}
    const t = require(process.env.TESTKIT);
    t.initEngine(${JSON.stringify(JSON.stringify(engineConfig))});
    t.initLogger();
    let message;
    try { t.fault('logged fault'); } catch (e) { message = e.message; }
    waitForLog(['panic occurred: ', 'testkit.cpp:'], 1).then((hits) => console.log(JSON.stringify({ message, hits })));`,
  { env: { XDG_STATE_HOME: state } });
  assert.ok(run.json, run.stderr);
  assert.equal(run.json.message, 'logged fault');
  assert.equal(run.json.hits.length, 1);
  assert.match(run.json.hits[0], /panic occurred: .*testkit\.cpp:\d+:\d+/);
  // The previous hook (the default report) still ran; the stack trace is in the log only.
  assert.match(run.stderr, /logged fault/);
  assert.doesNotMatch(run.stderr, /stack backtrace/);
  fs.rmSync(state, { recursive: true, force: true });
});

test('a second environment registers again: exports work there and a fault is logged once per registration', { skip }, () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-worker-'));
  const run = runScript(`${waitForLog}
    const { Worker } = require('node:worker_threads');
    const t = require(process.env.TESTKIT);
    t.initEngine(${JSON.stringify(JSON.stringify(engineConfig))});
    t.initLogger();
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const t = require(process.env.TESTKIT);
      let message;
      try { t.fault('fault in a worker'); } catch (e) { message = e.message; }
      parentPort.postMessage({ message, hash: t.sha256('') });\`, { eval: true });
    worker.once('message', async (m) => {
      await worker.terminate();
      // Two registrations, two hooks: one event each, queued back to back by the faulting thread.
      m.hits = (await waitForLog(['panic occurred: ', 'testkit.cpp:'], 2)).length;
      console.log(JSON.stringify(m));
    });`, { env: { XDG_STATE_HOME: state } });
  assert.deepEqual(run.json, { message: 'fault in a worker', hash: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', hits: 2 }, run.stderr);
  fs.rmSync(state, { recursive: true, force: true });
});

test('workers torn down while their tasks deliver: closures for a dying environment are dropped quietly', { skip }, () => {
  const run = runScript(`
    const { Worker } = require('node:worker_threads');
    const t = require(process.env.TESTKIT);
    (async () => {
      for (let round = 0; round < 3; round++) {
        const workers = [];
        for (let i = 0; i < 3; i++) {
          const w = new Worker(\`
            const { parentPort } = require('node:worker_threads');
            const t = require(process.env.TESTKIT);
            for (let k = 0; k < 50; k++) t.hold('w' + k).then(() => {});
            parentPort.postMessage('ready');\`, { eval: true });
          await new Promise((r) => w.once('message', r));
          workers.push(w);
        }
        const first = workers[0].terminate();
        t.openGate();
        await first;
        await Promise.all(workers.map((w) => w.terminate()));
      }
      const p = t.hold('main');
      t.openGate();
      console.log(JSON.stringify(await p));
    })();`);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.json, 'main');
  assert.doesNotMatch(run.stderr, /Node-API call failed/);
});
