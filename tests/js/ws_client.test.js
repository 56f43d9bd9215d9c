'use strict';
// The WebSocket client exports against the quote gateway of gateway-sim: argument errors, the
// connection states and pushes that reach the callback, subscriptions, and the faults of a gateway
// that drops, refuses or garbles, with time moved on the engine clock.
//
// `wsClient` starts an event pump that keeps the event loop alive for good, so every case that
// calls it runs in a process of its own that ends itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { hasTestkit, runScript } = require('./helpers');

const skip = !hasTestkit && 'the test module is not built';

// Runs `body` (an async function body) in a child with the test module as `t`, gateway-sim as
// `sim`, initEngine and initLogger done and an httpNew client on the sim (`http`). Options:
// `clock` freezes the engine clock first; `login` signs the shared client in (binary sessions
// then resume with Reconnect). Helpers inside: `events` (every callback call as [name, arg]),
// `callback`, `until(pred, what)`, `tick()`, `logLines(...needles)`, `seen()`, `messages()`.
function inChild(body, { clock = false, login = false } = {}) {
  const run = runScript(`
    const h = require(${JSON.stringify(require.resolve('./helpers'))});
    const fs = require('node:fs');
    const path = require('node:path');
    const t = require(process.env.TESTKIT);
    const events = [];
    const callback = (name, arg) => { events.push([name, arg]); };
    const tick = () => new Promise((resolve) => setTimeout(resolve, 20));
    // Polls (with the engine clock moved by 'step' ms a poll, when given) until pred() holds.
    async function until(pred, what, step = 0) {
      for (const giveUp = Date.now() + 30000; Date.now() < giveUp; ) {
        const v = await pred();
        if (v) return v;
        if (step) t.advanceClock(step);
        await tick();
      }
      throw new Error('timed out waiting for ' + what);
    }
    function logLines(...needles) {
      const folder = path.join(process.env.XDG_STATE_HOME, 'Tessaro Pro', 'logs');
      let lines = [];
      try {
        lines = fs.readdirSync(folder).filter((f) => f.startsWith('engine') || f.startsWith('websocket'))
          .flatMap((f) => fs.readFileSync(path.join(folder, f), 'utf8').split('\\n'));
      } catch {}
      return lines.filter((l) => needles.every((n) => l.includes(n)));
    }
    const messages = () => events.filter((e) => e[0] === 'message').map((e) => e[1]);
    const states = () => events.filter((e) => e[0] !== 'message').map((e) => e[0] + ' ' + e[1].type);
    (async () => {
      ${clock ? 't.controlClock();' : ''}
      const sim = await h.startEngineWithSim(t, 'ws');
      t.initLogger();
      const seen = () => sim.seen();
      const headers = {};
      if (${login}) headers.authorization = (await sim.call('POST', '/auth/password_login', {})).json.data.credentials.token;
      const http = t.httpNew(JSON.stringify({ base_url: sim.url, headers }));
      let out;
      try {
        out = await (async () => { ${body} })();
      } catch (e) {
        const kinds = events.map((e) => e[0] === 'message' ? e[1].type : e[0] + ' ' + e[1].type);
        out = { failed: String((e && e.stack) || e), events: kinds.filter((k, i) => kinds.indexOf(k) === i || !k.startsWith('quote/')).slice(0, 60) };
      }
      await sim.stop();
      console.log(JSON.stringify(out));
      process.exit(0);
    })();`, { timeout: 120000 });
  assert.ok(run.json, `no result; stderr:\n${run.stderr}`);
  assert.equal(run.json.failed, undefined, `${run.json.failed}\nevents: ${JSON.stringify(run.json.events)}`);
  return run.json;
}

test('argument errors: (export, receiver, arguments) -> error type and text', { skip }, () => {
  const results = inChild(`
    const ws = t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, callback);
    const f = () => {};
    const receivers = { ws, http, none: undefined };
    const cases = [
      ['wsClient', 'none', []],
      ['wsClient', 'none', ['a']],
      ['wsClient', 'none', ['a', 'b']],
      ['wsClient', 'none', [1, 'b', f]],
      ['wsClient', 'none', ['a', 2, f]],
      ['wsClient', 'none', ['a', 'b', 3]],
      ['wsClient', 'none', [1, 'b', 3]],
      ['wsSetURL', 'http', []],
      ['wsSetURL', 'http', ['a', 2]],
      ['wsSetURL', 'http', ['a', 'b']],
      ['wsSetURL', 'ws', ['a']],
      ['wsSubscribe', 'http', []],
      ['wsSubscribe', 'ws', []],
      ['wsSubscribe', 'ws', [5]],
      ['wsSubscribe', 'ws', ['{}']],
      ['wsSubscribe', 'ws', ['["a", 1]']],
      ['wsUnsubscribe', 'none', ['[]']],
      ['wsUnsubscribe', 'ws', ['[']],
      ['wsSubscribeV2', 'http', ['[]']],
      ['wsSubscribeV2', 'ws', ['[{"counter":"ST/HK/700"}]']],
      ['wsSubscribeV2', 'ws', ['[{"counter":"ST/HK/700","counter_id":"ST/HK/700","subtypes":1}]']],
      ['wsUnsubscribeV2', 'http', []],
      ['wsUnsubscribeV2', 'ws', [7]],
      ['wsUnsubscribeV2', 'ws', ['{"counter":"ST/HK/700","subtypes":2}']],
      ['wsUnsubscribeV2', 'ws', ['[{"counter":"XX","subtypes":2}]']],
      ['wsState', 'http', [1, 2]],
      ['wsResubscribe', 'http', ['x']],
      ['wsReconnect', 'http', [{}]],
      ['wsSubscribe', 'ws', ['[]']],
      ['wsUnsubscribeV2', 'ws', ['[]', 'ignored']],
      // Unreadable features are no error: the client starts without them.
      ['wsClient', 'http', [sim.quoteSocketUrl, sim.textSocketUrl, f, '{"features": {"a": 1}, "features": {}}']],
      ['wsClient', 'none', [sim.quoteSocketUrl, sim.textSocketUrl, f, 42]],
    ];
    return cases.map(([name, receiver, args]) => {
      try {
        const value = t[name].call(receivers[receiver], ...args);
        return { returned: typeof value };
      } catch (e) {
        return { type: e.constructor.name, message: e.message };
      }
    });`);
  const downcastWs = 'failed to downcast any to marketcore::ws::JsWs';
  const expected = [
    { type: 'TypeError', message: 'not enough arguments' },
    { type: 'TypeError', message: 'not enough arguments' },
    { type: 'TypeError', message: 'not enough arguments' },
    { type: 'TypeError', message: 'failed to downcast any to string' },
    { type: 'TypeError', message: 'failed to downcast any to string' },
    { type: 'TypeError', message: 'failed to downcast any to function' },
    { type: 'TypeError', message: 'failed to downcast any to string' },
    // wsSetURL reads its arguments before its receiver.
    { type: 'TypeError', message: 'not enough arguments' },
    { type: 'TypeError', message: 'failed to downcast any to string' },
    { type: 'TypeError', message: downcastWs },
    { type: 'TypeError', message: 'not enough arguments' },
    // The subscription exports read their receiver first.
    { type: 'TypeError', message: downcastWs },
    { type: 'TypeError', message: 'not enough arguments' },
    { type: 'TypeError', message: 'failed to downcast any to string' },
    { type: 'Error', message: 'invalid topics: invalid type: map, expected a sequence at line 1 column 0' },
    { type: 'Error', message: 'invalid topics: invalid type: integer `1`, expected a string at line 1 column 7' },
    { type: 'TypeError', message: downcastWs },
    { type: 'Error', message: 'invalid topics: EOF while parsing a list at line 1 column 1' },
    { type: 'TypeError', message: downcastWs },
    { type: 'Error', message: 'invalid topics: missing field `subtypes` at line 1 column 24' },
    { type: 'Error', message: 'invalid topics: duplicate field `counter` at line 1 column 36' },
    { type: 'TypeError', message: downcastWs },
    { type: 'TypeError', message: 'failed to downcast any to string' },
    { type: 'Error', message: 'invalid topics: invalid type: map, expected a sequence at line 1 column 0' },
    { type: 'Error', message: 'invalid topics: no prefix (XX) at line 1 column 16' },
    { returned: 'number' },
    { returned: 'undefined' },
    { returned: 'undefined' },
    { returned: 'undefined' },
    { returned: 'undefined' },
    { returned: 'object' },
    { returned: 'object' },
  ];
  assert.deepEqual(results, expected);
});

test('wsClient: states, the authenticated message, wsState, subscriptions and pushes', { skip }, () => {
  const out = inChild(`
    const r = {};
    r.beforeClient = t.wsState();
    const ws = t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, callback, JSON.stringify({ client_features: { beta: 2, x: 'y' } }));
    await until(() => states().includes('open dual'), 'both sockets open');
    r.states = states();
    r.authenticated = messages().find((m) => m.type === 'authenticated');
    r.openState = t.wsState();

    // Subscriptions by records and by topic texts; the sim records what the sockets asked for.
    await sim.quote('set', { push_interval_ms: 30, reject_sub_types: [4] });
    t.wsSubscribeV2.call(ws, JSON.stringify([{ counter: 'ST/HK/700', subtypes: 2 }, { counter_id: 'ST/US/AAPL', subtypes: 4 }]));
    t.wsSubscribe.call(ws, JSON.stringify(['quote/aftertrades/ETF/HK/2800', 'news_v2', 'quote/Detail/ST/HK/700']));
    await until(async () => {
      const s = await seen();
      return s.subscriptions['ETF/HK/2800'] && s.text.some((x) => x.a === 'sub');
    }, 'subscriptions at the sim');
    await until(() => ['quote/detail', 'quote/aftertrades', 'rejected'].every((type) => messages().some((m) => m.type === type)),
      'pushes of every kind');
    const s1 = await seen();
    r.subscriptions = s1.subscriptions;
    r.textSubs = s1.text.filter((x) => x.a).map((x) => [x.a, x.topics]);
    r.features = s1.commands.find((c) => c.name === 'Authenticate').body.client_features;
    const first = (type) => messages().find((m) => m.type === type);
    r.detail = first('quote/detail');
    r.trade = first('quote/aftertrades');
    r.rejected = first('rejected');

    // Released by wsUnsubscribeV2 and wsUnsubscribe (one owner): the sim forgets them.
    t.wsUnsubscribeV2.call(ws, JSON.stringify([{ counter: 'ST/HK/700', subtypes: 2 }]));
    t.wsUnsubscribe.call(ws, JSON.stringify(['quote/posttrades/ETF/HK/2800', 'news_v2']));
    await until(async () => {
      const s = await seen();
      return !s.subscriptions['ST/HK/700'] && !s.subscriptions['ETF/HK/2800'] && s.text.some((x) => x.a === 'unsub');
    }, 'unsubscriptions at the sim');
    r.afterUnsubscribe = (await seen()).text.filter((x) => x.a).map((x) => [x.a, x.topics]);

    // wsResubscribe sends the text topics again.
    t.wsSubscribe.call(ws, JSON.stringify(['news_v3']));
    await until(async () => (await seen()).text.some((x) => x.a === 'sub' && x.topics.includes('news_v3')), 'news_v3');
    await sim.quote('reset');
    t.wsResubscribe();
    await until(async () => (await seen()).text.filter((x) => x.a).length >= 2, 'the topics sent again');
    r.resubscribed = (await seen()).text.filter((x) => x.a).map((x) => [x.a, x.topics]);

    // wsClose: the sockets end for good and wsState says closed.
    await until(() => t.wsState() === 1, 'open again after the resubscription');
    events.length = 0;
    t.wsClose();
    await until(() => ['closed binary', 'closed text', 'closed dual'].every((x) => states().includes(x)), 'closed');
    r.closedStates = states();
    r.closedState = t.wsState();
    return r;`);

  assert.equal(out.beforeClient, 0);
  // Binary opens only once authenticated; the dual event follows the second socket's "open".
  const opens = out.states.filter((s) => s.startsWith('open'));
  assert.equal(opens[opens.length - 1], 'open dual');
  assert.deepEqual(opens.slice(0, 2).sort(), ['open binary', 'open text']);
  assert.equal(out.authenticated.command, 'Authenticate');
  assert.equal(out.authenticated.data.member_id, '0');
  assert.equal('subtype' in out.authenticated, false);
  assert.equal(out.openState, 1);
  assert.deepEqual(out.features, { beta: '2', x: 'y' });

  // ST/HK/700 detail (2), AAPL depth refused, ETF/HK/2800 post-trade (10); one text topic.
  assert.deepEqual(out.subscriptions, { 'ST/HK/700': [2], 'ETF/HK/2800': [10] });
  assert.deepEqual(out.textSubs, [['sub', ['news_v2', 'quote/Detail/ST/HK/700']]]);
  assert.deepEqual(Object.keys(out.detail), ['command', 'type', 'counter_id', 'data', 'subtype']);
  assert.deepEqual([out.detail.command, out.detail.counter_id, out.detail.subtype], ['PushPrice', 'ST/HK/700', 2]);
  assert.equal(out.detail.data.total_amount, '9007199254740993');
  assert.deepEqual([out.trade.command, out.trade.counter_id, out.trade.subtype], ['PushTrade', 'ETF/HK/2800', 64]);
  assert.deepEqual(out.rejected.command, { Other: 9999 });
  assert.equal('subtype' in out.rejected, false);

  assert.deepEqual(out.afterUnsubscribe, [['sub', ['news_v2', 'quote/Detail/ST/HK/700']], ['unsub', ['news_v2']]]);
  assert.deepEqual(out.resubscribed, [['unsub', ['quote/Detail/ST/HK/700', 'news_v3']], ['sub', ['quote/Detail/ST/HK/700', 'news_v3']]]);

  assert.ok(out.closedStates.includes('closed binary') && out.closedStates.includes('closed text'), out.closedStates.join());
  assert.equal(out.closedState, 3);
});

test('a flood behind a callback that stalls: every push once, in order, parsed in bounded runs', { skip }, () => {
  const out = inChild(`
    // The arrays the module parses, by their length: one per run of pushes.
    const parse = JSON.parse;
    const runs = [];
    JSON.parse = function (text, ...rest) {
      const value = parse.call(JSON, text, ...rest);
      if (Array.isArray(value)) runs.push(value.length);
      return value;
    };
    const sequences = [];
    let stalled = false;
    const ws = t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, arg) => {
      if (name !== 'message' || arg.type !== 'quote/detail') return callback(name, arg);
      sequences.push(Number(arg.data.sequence));
      if (stalled) return;
      // The first push holds the JavaScript thread while the sim floods: the window fills up.
      stalled = true;
      for (const end = Date.now() + 300; Date.now() < end; );
    });
    await until(() => states().includes('open dual'), 'both sockets open');
    t.wsSubscribeV2.call(ws, JSON.stringify([{ counter: 'ST/HK/700', subtypes: 2 }]));
    await sim.quote('set', { push_interval_ms: 1, push_burst: 200 });
    await until(() => sequences.length >= 3000, '3000 pushes');
    await sim.quote('set', { push_interval_ms: 0 });
    return { sequences: sequences.slice(0, 3000), runs };`);

  // The sim numbers a counter's pushes one by one.
  const gap = out.sequences.findIndex((s, i) => i > 0 && s !== out.sequences[i - 1] + 1);
  assert.equal(gap, -1, `push ${gap}: ${out.sequences.slice(gap - 2, gap + 2)}`);
  // Behind the stall the batches are large, and each is parsed in runs of at most 128 pushes.
  assert.ok(Math.max(...out.runs) <= 128, String(Math.max(...out.runs)));
  assert.ok(out.runs.filter((n) => n >= 100).length >= 3, out.runs.join());
});

test('pushes whose run does not parse as a whole arrive one by one, the last of a batch too', { skip }, () => {
  const out = inChild(`
    // The host's parser refuses every array: each run of pushes falls back to its texts one by one.
    const parse = JSON.parse;
    let refused = 0;
    JSON.parse = function (text, ...rest) {
      if (typeof text === 'string' && text.startsWith('[')) {
        refused += 1;
        throw new SyntaxError('no arrays here');
      }
      return parse.call(JSON, text, ...rest);
    };
    const sequences = [];
    const ws = t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, arg) => {
      if (name !== 'message' || arg.type !== 'quote/detail') return callback(name, arg);
      sequences.push(Number(arg.data.sequence));
    });
    await until(() => states().includes('open dual'), 'both sockets open');
    t.wsSubscribeV2.call(ws, JSON.stringify([{ counter: 'ST/HK/700', subtypes: 2 }]));
    await sim.quote('set', { push_interval_ms: 1, push_burst: 20 });
    await until(() => sequences.length >= 500, '500 pushes');
    await sim.quote('set', { push_interval_ms: 0 });
    return { sequences: sequences.slice(0, 500), refused };`);

  assert.ok(out.refused > 0, 'no run was parsed');
  const gap = out.sequences.findIndex((s, i) => i > 0 && s !== out.sequences[i - 1] + 1);
  assert.equal(gap, -1, `push ${gap}: ${out.sequences.slice(gap - 2, gap + 2)}`);
});

test('faults with the engine clock moved: drop, bad packets, push counts, a refused password', { skip }, () => {
  const out = inChild(`
    const r = {};
    const ws = t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, callback);
    await until(() => states().includes('open dual'), 'both sockets open');
    await sim.quote('set', { push_interval_ms: 30 });
    t.wsSubscribeV2.call(ws, JSON.stringify([{ counter: 'ST/HK/700', subtypes: 2 }]));
    const details = () => messages().filter((m) => m.type === 'quote/detail').length;
    await until(() => details() > 0, 'the first pushes');

    // A dropped binary socket: reconnecting, then open again after the back-off, resumed with
    // Reconnect (no new password), subscriptions sent again, pushes flowing again.
    await sim.quote('reset');
    await sim.quote('set', { push_interval_ms: 30 });
    events.length = 0;
    await sim.quote('drop', { socket: 'binary' });
    await until(() => states().includes('reconnecting dual'), 'reconnecting');
    r.reconnectingState = t.wsState();
    // Pushes of the old socket may still be on their way: count only those after the new open.
    const pushesSinceOpen = () => {
      const open = events.findIndex((e) => e[0] === 'open' && e[1].type === 'binary');
      return open >= 0 && events.slice(open).some((e) => e[0] === 'message' && e[1].type === 'quote/detail');
    };
    await until(pushesSinceOpen, 'open again with pushes', 1000);
    r.dropStates = states();
    const s1 = await seen();
    r.dropCommands = [...new Set(s1.commands.map((c) => c.name + ' ' + c.status))];
    r.dropOtp = s1.otp.length;
    r.dropSubscriptions = s1.subscriptions;

    // Bad packets are logged and the next push still arrives.
    await sim.quote('set', { push_interval_ms: 0 });
    r.bad = [];
    for (const kind of ['type5', 'truncated', 'gzip', 'body', 'unknown_id', 'unknown_command']) {
      await sim.quote('bad', { kind });
      const before = details();
      await until(async () => {
        if (details() > before) return true;
        await sim.quote('push', { command: 102, counter_id: 'ST/HK/700' });
        return false;
      }, 'a push after ' + kind, 1000);
      r.bad.push(kind);
    }
    r.parseFailures = await until(() => {
      const lines = logLines('fail to parse binary packet');
      return lines.length >= 4 && lines.length;
    }, 'the bad packets in the log');

    // The push-count line: pushes counted per counter, one line a period.
    await sim.quote('push', { command: 102, counter_id: 'ST/HK/700' });
    await sim.quote('push', { command: 102, counter_id: 'ST/HK/700' });
    await until(() => details() >= 2, 'two pushes');
    t.advanceClock(15000);
    r.countLine = (await until(() => {
      const lines = logLines('binary pushes in 15s: {').filter((l) => l.includes('ST/HK/700: '));
      return lines.length > 0 && lines;
    }, 'the count line'))[0];

    // A refused password (401005) closes the binary socket for good; wsReconnect opens it again.
    await sim.quote('set', { refuse_reconnect: true });
    await sim.quote('refuse_otp', { socket: 'binary', code: 401005 });
    events.length = 0;
    await sim.quote('drop', { socket: 'binary' });
    await until(() => states().includes('closed dual'), 'closed for good', 1000);
    for (let i = 0; i < 20; i++) { t.advanceClock(5000); await tick(); }
    r.refusedStates = states();
    r.refusedState = t.wsState();
    events.length = 0;
    t.wsReconnect();
    await until(() => states().includes('open dual'), 'open after wsReconnect', 1000);
    r.reopenedState = t.wsState();
    r.reopenedOtp = (await seen()).otp.length;
    return r;`, { clock: true, login: true });

  // The socket may already be open again by the time JavaScript asks after the event, so
  // only "not closed" is certain here; the value of each state pair is pinned by the C++ table.
  assert.notEqual(out.reconnectingState, 3);
  assert.deepEqual(out.dropStates.slice(0, 2), ['reconnecting binary', 'reconnecting dual']);
  assert.ok(out.dropStates.includes('open binary') && out.dropStates.includes('open dual'), out.dropStates.join());
  assert.ok(out.dropCommands.includes('Reconnect 0'), out.dropCommands.join());
  assert.ok(!out.dropCommands.some((c) => c.startsWith('Authenticate')), out.dropCommands.join());
  assert.equal(out.dropOtp, 0);
  assert.deepEqual(out.dropSubscriptions, { 'ST/HK/700': [2] });

  assert.deepEqual(out.bad, ['type5', 'truncated', 'gzip', 'body', 'unknown_id', 'unknown_command']);
  assert.ok(out.parseFailures >= 4);
  assert.match(out.countLine, /INFO.*marketcore::ws.*binary pushes in 15s: \{ST\/HK\/700: \d+\}$/);

  assert.ok(out.refusedStates.includes('closed binary'), out.refusedStates.join());
  assert.ok(!out.refusedStates.includes('open binary'), out.refusedStates.join());
  assert.equal(out.refusedState, 3);
  assert.equal(out.reopenedState, 1);
  assert.ok(out.reopenedOtp >= 2, `${out.reopenedOtp} passwords fetched`);
});

test('before any wsClient; a throwing callback; wsSetURL reopens unless the URLs were applied last', { skip }, () => {
  const out = inChild(`
    const r = {};
    // Before any client the exports make the default pair and act on it.
    r.early = [typeof t.wsReconnect(), typeof t.wsClose(), typeof t.wsResubscribe()];
    r.earlyState = await until(() => t.wsState() === 3 && 3, 'the default pair closed');

    // A callback that throws on every call still gets every later event.
    let calls = 0;
    const throwing = (name, arg) => { events.push([name, arg]); calls++; throw new Error('callback broke'); };
    const A = [sim.quoteSocketUrl, sim.textSocketUrl];
    const B = [sim.quoteSocketUrl + '?b=1', sim.textSocketUrl + '?b=1'];
    const ws = t.wsClient(...A, throwing);
    await until(() => states().includes('open dual'), 'both sockets open');
    await sim.quote('set', { push_interval_ms: 30 });
    t.wsSubscribeV2.call(ws, JSON.stringify([{ counter: 'ST/HK/700', subtypes: 2 }]));
    await until(() => messages().length >= 3, 'pushes after throws');
    r.emitFailures = await until(() => logLines('ERROR', 'marketcore::ws', 'fail to emit message: JavaScript Error').length, 'the log line');
    r.unhandled = 0;
    process.on('unhandledRejection', () => { r.unhandled++; });

    // wsSetURL: the URLs last applied are skipped, any other pair reopens; A, B, A ends on A.
    const upgrades = async () => (await seen()).upgrades;
    await sim.quote('reset');
    t.wsSetURL.call(ws, ...A);
    t.wsSetURL.call(ws, ...B);
    await until(async () => (await upgrades()).filter((u) => u.accepted).length >= 2, 'reopened on B');
    t.wsSetURL.call(ws, ...B);
    t.wsSetURL.call(ws, ...A);
    await until(async () => (await upgrades()).filter((u) => u.accepted && !u.query.b).length >= 2, 'reopened on A');
    await until(() => t.wsState() === 1, 'open on A');
    // Which URLs each upgrade used, in order, with repeats of one reopening merged.
    const labels = (await upgrades()).map((u) => (u.query.b ? 'B' : 'A'));
    r.reopenings = labels.filter((label, i) => label !== labels[i - 1]);
    const accepted = (await upgrades()).filter((u) => u.accepted);
    r.lastOpened = ['binary', 'text'].map((socket) => {
      const found = accepted.filter((u) => u.socket === socket).pop();
      return socket + (found.query.b ? ' B' : ' A');
    });
    return r;`);
  assert.deepEqual(out.early, ['undefined', 'undefined', 'undefined']);
  assert.equal(out.earlyState, 3);
  assert.ok(out.emitFailures >= 1);
  assert.equal(out.unhandled, 0);
  // The first wsSetURL(A) was skipped; B and then A again each reopened both sockets.
  assert.deepEqual(out.reopenings, ['B', 'A']);
  assert.deepEqual(out.lastOpened, ['binary A', 'text A']);
});

test('a language change sets the accept-language metadata on the open binary socket', { skip }, () => {
  const out = inChild(`
    const metadata = async () => (await seen()).commands.filter((c) => c.name === 'SetMetaData').map((c) => c.body.metadata);
    t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, callback);
    await until(() => states().includes('open dual'), 'both sockets open');
    // The socket states the current language itself once it is open.
    await until(async () => (await metadata()).length === 1, 'the language of the new socket');
    t.engineSetLanguage('zh-HK');
    await until(async () => (await metadata()).length === 2, 'the change');
    t.engineSetLanguage('zh-HK');  // the same language again starts nothing
    t.engineSetLanguage('en');
    await until(async () => (await metadata()).length >= 3, 'the two changes');
    await tick();
    return { sent: await metadata() };`);
  assert.deepEqual(out.sent, [{ 'accept-language': 'en' }, { 'accept-language': 'zh-HK' }, { 'accept-language': 'en' }]);
});

test('wsClient, wsClose, wsSetURL and wsReconnect act on the pair in the order called', { skip }, () => {
  const out = inChild(`
    const r = {};
    const sockets = async () => (await seen()).sockets;
    const none = (s) => s.binary === 0 && s.text === 0;
    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    // Nothing is left to open late: the gateway still holds no socket a while later.
    const stillNone = async () => { await wait(300); return none(await sockets()); };

    // wsClose soon after wsClient: the close comes after the open and closes what it opened.
    r.closedSoon = [];
    for (const delay of [0, 2, 5, 10, 20]) {
      t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, callback);
      if (delay) await wait(delay);
      t.wsClose();
      // The pair left closed by the round before also reads "closed, no socket" until this
      // round's open has run, so look again once both queued steps have surely run.
      await until(async () => t.wsState() === 3 && none(await sockets()), 'closed after ' + delay + ' ms');
      await wait(300);
      await until(async () => t.wsState() === 3 && none(await sockets()), 'still closed after ' + delay + ' ms');
      r.closedSoon.push([delay, t.wsState(), await stillNone()]);
    }

    // A second wsClient replaces the first: one socket of each kind, and the replaced callback
    // hears nothing from the moment it was replaced, right away or once open.
    r.replaced = [];
    for (const when of ['at once', 'once open']) {
      const first = [];
      const second = [];
      t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, arg) => first.push(name + ' ' + (arg.type || '')));
      if (when === 'once open') await until(() => first.includes('open dual'), 'the first client open');
      const heardBefore = first.length;
      t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, arg) => second.push(name + ' ' + (arg.type || '')));
      await until(() => second.includes('open dual'), 'the second client open');
      await until(async () => { const s = await sockets(); return s.binary === 1 && s.text === 1; }, 'one socket each');
      await wait(300);
      r.replaced.push([when, first.length - heardBefore, await sockets(), t.wsState()]);
      t.wsClose();
      await until(async () => t.wsState() === 3 && none(await sockets()), 'closed');
    }

    // wsSetURL and wsReconnect queue behind a close like the others: reconnect after close
    // reopens, and the close after it closes again.
    const ws = t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, callback);
    t.wsClose();
    t.wsReconnect();
    await until(async () => t.wsState() === 1, 'reopened by wsReconnect');
    t.wsSetURL.call(ws, sim.quoteSocketUrl + '?b=1', sim.textSocketUrl + '?b=1');
    t.wsClose();
    await until(async () => t.wsState() === 3 && none(await sockets()), 'closed after wsSetURL');
    await wait(300);
    await until(async () => t.wsState() === 3 && none(await sockets()), 'still closed after wsSetURL');
    r.lastClose = [t.wsState(), await stillNone()];
    return r;`);
  assert.deepEqual(out.closedSoon, [[0, 3, true], [2, 3, true], [5, 3, true], [10, 3, true], [20, 3, true]]);
  assert.deepEqual(out.replaced, [
    ['at once', 0, { binary: 1, text: 1 }, 1],
    ['once open', 0, { binary: 1, text: 1 }, 1],
  ]);
  assert.deepEqual(out.lastClose, [3, true]);
});
