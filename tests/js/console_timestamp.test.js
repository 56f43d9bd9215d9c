'use strict';
// console.timeStamp called for a runtime task that awaits its text without holding its worker:
// the text, the error texts, concurrent waits and a cancelled wait, through the test module.
const test = require('node:test');
const assert = require('node:assert/strict');
const { hasTestkit, runScript } = require('./helpers');

const skip = hasTestkit ? false : 'the test module is built only in builds with tests';

// Runs `body` in a child process (console.timeStamp is replaced there) and returns its result.
function inChild(body) {
  const run = runScript(`
    const t = require(process.env.TESTKIT);
    const unhandled = [];
    process.on('unhandledRejection', (r) => unhandled.push(r.cause ? [r.cause.constructor.name, r.cause.message] : r.message));
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    const tick = () => new Promise((resolve) => setImmediate(resolve));
    (async () => { ${body} })().then((out) => console.log(JSON.stringify(out)));`);
  assert.ok(run.json, run.stderr);
  return run.json;
}

test('the awaited text, or "Closure threw an exception" when the call throws or gives no string', { skip }, () => {
  const cases = [
    ['returns its arguments joined', '(a, b) => a + "|" + b', { value: 'first|second' }, []],
    ['returns an empty text', '() => ""', { value: '' }, []],
    ['returns a number', '() => 42', { error: 'Closure threw an exception' }, [['TypeError', 'failed to downcast any to string']]],
    ['throws', '() => { throw new RangeError("stamp refused"); }', { error: 'Closure threw an exception' }, [['RangeError', 'stamp refused']]],
    ['is not a function', '"not a function"', { error: 'Closure threw an exception' }, [['TypeError', 'failed to downcast any to function']]],
  ];
  const out = inChild(`
    const results = [];
    for (const source of ${JSON.stringify(cases.map((c) => c[1]))}) {
      unhandled.length = 0;
      console.timeStamp = eval(source);
      const settled = await settle(t.consoleTimeStampAsync('first', 'second'));
      await tick();
      results.push({ settled, unhandled: [...unhandled] });
    }
    return results;`);
  cases.forEach(([what, , settled, unhandled], i) => {
    assert.deepEqual(out[i].settled, settled, what);
    assert.deepEqual(out[i].unhandled, unhandled, what);
  });
});

test('concurrent waits each get the text of their own call', { skip }, () => {
  const out = inChild(`
    console.timeStamp = (a, b) => b + ':' + a;
    const waits = [];
    for (let i = 0; i < 20; i++) waits.push(t.consoleTimeStampAsync('a' + i, 'b' + i));
    return Promise.all(waits);`);
  assert.deepEqual(out, Array.from({ length: 20 }, (_, i) => `b${i}:a${i}`));
});

test('a cancelled wait ends as cancelled and the text that comes after it is dropped', { skip }, () => {
  const out = inChild(`
    let aborted = -1;
    console.timeStamp = () => {
      // The waiting task is aborted and has ended before this call returns its text.
      aborted = t.abortConsoleTimeStamps();
      return 'late';
    };
    const first = await settle(t.consoleTimeStampAsync('a', 'b'));
    // The next wait is unaffected.
    console.timeStamp = () => 'next';
    const next = await settle(t.consoleTimeStampAsync('a', 'b'));
    await tick();
    return { first, aborted, next, unhandled };`);
  assert.deepEqual(out, { first: { error: 'cancelled' }, aborted: 1, next: { value: 'next' }, unhandled: [] });
});
