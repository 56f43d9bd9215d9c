'use strict';
// The App exports' call conventions: which receiver and which arguments each takes, what it
// throws (type and exact text), and in which order it checks them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath, engineConfig } = require('./helpers');

const m = require(modulePath);

// The tasks these calls start (a refresh loads the user) need an initialised engine; no back-end
// answers them.
test.before(() => {
  process.env.XDG_STATE_HOME = process.env.XDG_DATA_HOME = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-app-exports-'));
  m.initEngine(JSON.stringify(engineConfig));
});

const receiverError = { name: 'TypeError', message: 'failed to downcast any to marketcore::app::App' };
const notEnough = { name: 'TypeError', message: 'not enough arguments' };
const notString = { name: 'TypeError', message: 'failed to downcast any to string' };
const changes = (reason) => ({ name: 'Error', message: `fail to parse changes: ${reason}` });
const mountError = (text) => ({ name: 'Error', message: `fail to parse mount message: ${text}` });
const refreshError = (text) => ({ name: 'Error', message: `fail to parse refresh message: ${text}` });

const mount = JSON.stringify({ uuid: 'u1', component: 'portfolio', account_channel: 'zq', aaid: 'a1' });

test('receivers, arguments and their errors, in the order each export checks them', () => {
  const app = m.engineNew();
  const other = {};
  const cases = [
    // [export, receiver, arguments, expected error or null]
    ['enginePoll', other, [], receiverError],
    ['enginePoll', null, [], receiverError],
    ['enginePoll', m.engineNew, [], receiverError],
    ['engineUnmount', 5, ['u1'], receiverError],
    ['engineLoggedIn', undefined, [], receiverError],
    ['engineLogout', 'text', [], receiverError],

    ['engineStateMutate', app, [], notEnough],
    ['engineStateMutate', app, [5], notString],
    ['engineStateMutate', other, [5], notString],
    ['engineStateMutate', app, ['{'], changes('EOF while parsing an object at line 1 column 1')],
    // The text is read first: a bad text with a bad receiver throws the text's error.
    ['engineStateMutate', other, ['{'], changes('EOF while parsing an object at line 1 column 1')],
    ['engineStateMutate', other, ['{"type":"user"}'], receiverError],
    ['engineStateMutate', app, ['{"type":"admin"}'], changes('unknown variant `admin`, expected `user` at line 1 column 15')],
    ['engineStateMutate', app, ['{"aaid":"a"}'], changes('missing field `type` at line 1 column 12')],
    ['engineStateMutate', app, ['{"type":"user","type":"user"}'], changes('duplicate field `type` at line 1 column 21')],
    ['engineStateMutate', app, ['{"type":5}'], changes('invalid type: integer `5`, expected variant identifier at line 1 column 9')],
    ['engineStateMutate', app, ['{"type":"user","currency":"HKD","base_currency":"USD"}'],
      changes('duplicate field `base_currency` at line 1 column 47')],
    ['engineStateMutate', app, ['{"type":"user","currency":"HKD","currency":"USD"}'],
      changes('duplicate field `base_currency` at line 1 column 42')],
    ['engineStateMutate', app, ['{"type":"user","aaid":5}'], changes('invalid type: integer `5`, expected a string at line 1 column 23')],
    ['engineStateMutate', app, ['{"type":"user","cost_type":"3"}'],
      changes('unknown variant `3`, expected `average` or `dilute` at line 1 column 30')],
    ['engineStateMutate', app, ['{"type":"user"} x'], changes('trailing characters at line 1 column 17')],
    ['engineStateMutate', app, ['"user"'],
      changes('invalid type: string "user", expected internally tagged enum MutableState at line 1 column 6')],
    ['engineStateMutate', app, ['["user",null,null,null,"average",true,false,1]'], changes('trailing characters at line 1 column 45')],
    ['engineStateMutate', app, ['{"type":"user"}'], null],
    ['engineStateMutate', app, ['{"x":[1,{"y":null}],"aaid":null,"type":"user","cost_type":"1"}'], null],
    ['engineStateMutate', app, ['["user",null,"zq","HKD","2",true,false]'], null],

    ['engineMount', app, [], notEnough],
    ['engineMount', app, [{}], notString],
    ['engineMount', other, ['nope'], mountError('nope')],
    ['engineMount', app, ['["u1","portfolio","zq","a1"]'], mountError('["u1","portfolio","zq","a1"]')],
    ['engineMount', app, ['{"uuid":"u1","component":"portfolio","aaid":"a1"}'],
      mountError('{"uuid":"u1","component":"portfolio","aaid":"a1"}')],
    ['engineMount', app, ['{"uuid":"u1","component":"watchlist","account_channel":"zq","aaid":"a1"}'],
      mountError('{"uuid":"u1","component":"watchlist","account_channel":"zq","aaid":"a1"}')],
    ['engineMount', app, [`{"props":${mount}}`], mountError(`{"props":${mount}}`)],
    ['engineMount', other, [mount], receiverError],

    ['engineRefresh', other, ['bad'], refreshError('bad')],
    ['engineRefresh', app, ['{"uuid":"u1"}'], refreshError('{"uuid":"u1"}')],
    ['engineRefresh', app, ['["portfolio","u1","a1","x"]'], refreshError('["portfolio","u1","a1","x"]')],
    // Anything but a text is no selection at all: the receiver is then what fails.
    ['engineRefresh', other, [5], receiverError],
    ['engineRefresh', other, [], receiverError],

    ['engineSetLanguage', app, [], notEnough],
    ['engineSetLanguage', app, [5], notString],
  ];
  for (const [name, receiver, args, expected] of cases) {
    const label = `${name}.call(${String(receiver === app ? 'app' : receiver)}, ${JSON.stringify(args)})`;
    const call = () => m[name].call(receiver, ...args);
    if (expected) {
      assert.throws(call, (e) => {
        assert.equal(e.constructor.name, expected.name, label);
        assert.equal(e.message, expected.message, label);
        return true;
      });
    } else {
      assert.equal(call(), undefined, label);
    }
  }
});

test('engineNew ignores its receiver, engineUnmount its argument, and both hand back boxes or nothing', () => {
  for (const receiver of [undefined, null, 5, {}]) {
    const app = m.engineNew.call(receiver);
    assert.equal(typeof app, 'object');
    assert.notEqual(app, null);
  }
  const app = m.engineNew();
  for (const arg of [[], [undefined], [null], [5], [{}], ['unknown-uuid'], ['line\nbreak']])
    assert.equal(m.engineUnmount.call(app, ...arg), undefined, JSON.stringify(arg));
  assert.equal(m.engineRefresh.call(app), undefined);
  assert.equal(m.engineRefresh.call(app, null), undefined);
  assert.equal(m.engineRefresh.call(app, '["portfolio"]'), undefined);
  assert.equal(m.engineRefresh.call(app, '{"component":"portfolio","uuid":null,"aaid":"a1"}'), undefined);
});

test('huge or deeply nested texts throw the export\'s own error', () => {
  const app = m.engineNew();
  const deep = '['.repeat(100000);
  assert.throws(() => m.engineStateMutate.call(app, deep), { message: /^fail to parse changes: recursion limit exceeded at line 1 column \d+$/ });
  assert.throws(() => m.engineMount.call(app, deep), { message: `fail to parse mount message: ${deep}` });
  assert.throws(() => m.engineRefresh.call(app, deep), { message: `fail to parse refresh message: ${deep}` });
  const huge = `{"type":"user","aaid":"${'x'.repeat(4 << 20)}"`;
  assert.throws(() => m.engineStateMutate.call(app, huge), { message: /^fail to parse changes: EOF while parsing an object/ });
});
