'use strict';
// Account notices on the text socket refresh a mounted App: gateway-sim pushes a "private" event
// on its text socket, the text channel holds it until its next tick of the engine clock, the App's
// listener re-runs the components of the named account, and enginePoll gives the new view.
//
// `wsClient` starts an event pump that keeps the event loop alive for good, so the case runs in a
// process of its own that ends itself.
const test = require('node:test');
const assert = require('node:assert/strict');
const { hasTestkit, runScript } = require('./helpers');

const skip = !hasTestkit && 'the test module is not built';

test('a private notice on the text socket refreshes the named account at the next tick; a new view is polled', { skip, timeout: 180000 }, () => {
  const run = runScript(`
    const h = require(${JSON.stringify(require.resolve('./helpers'))});
    const t = require(process.env.TESTKIT);
    const events = [];
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    async function until(pred, what) {
      for (const giveUp = Date.now() + 30000; Date.now() < giveUp; await pause(10)) {
        const v = await pred();
        if (v) return v;
      }
      throw new Error('timed out waiting for ' + what);
    }
    // Whether 'promise' is still unsettled after a short real pause.
    async function pending(promise) {
      const marker = Symbol('pending');
      return (await Promise.race([promise, pause(200).then(() => marker)])) === marker;
    }
    (async () => {
      t.controlClock();
      const sim = await h.startEngineWithSim(t, 'app-events');
      const out = {};
      try {
        const client = t.httpNew(JSON.stringify({ base_url: sim.url }));
        const answer = JSON.parse(await t.httpRequest.call(client, 'POST', '/auth/password_login', '{"account":"a","password":"p"}', '{}'));
        await h.sessionReaders(t).settled(client, 'token', { value: answer.data.credentials.token });
        const simGet = async (path) => JSON.parse(await t.httpRequest.call(client, 'GET', path, 'null', '{}')).data;
        const simPost = (path, body) => t.httpRequest.call(client, 'POST', path, JSON.stringify(body), '{}');
        const detailRuns = async () =>
          (await simGet('/sim/routes/seen')).requests.filter((r) => r.path === '/v5/portfolio/detail').map((r) => r.headers['x-target-aaid']);
        // No quote pushes: a view after the notice comes from the refresh, not from a price change.
        await sim.quote('set', { push_interval_ms: 0 });

        const app = t.engineNew();
        const full = (batch, aaid) => batch.some((e) => e.portfolio && e.portfolio[aaid] && e.portfolio[aaid].leverage.main_currency !== '');
        const mount = (uuid, aaid) => t.engineMount.call(app, JSON.stringify({ uuid, component: 'portfolio', account_channel: 'zq', aaid }));
        mount('c1', '20001');
        mount('c2', '20002');
        for (const seen = new Set(); seen.size < 2; ) {
          const batch = JSON.parse(await t.enginePoll.call(app));
          for (const aaid of ['20001', '20002']) if (full(batch, aaid)) seen.add(aaid);
        }

        t.wsClient(sim.quoteSocketUrl, sim.textSocketUrl, (name, arg) => events.push([name, arg]));
        await until(() => events.some((e) => e[0] === 'open' && e[1].type === 'dual'), 'both sockets open');
        const privates = () => events.filter((e) => e[0] === 'message' && e[1].type === 'private').length;

        // Whatever the runs left to render at the watch tick is drained first.
        for (let i = 0; i < 3; ++i) {
          t.advanceClock(300);
          let poll = t.enginePoll.call(app);
          while (!(await pending(poll))) poll = t.enginePoll.call(app);
          t.queueErrorEvents.call(app, 1);
          await poll;
        }
        await simPost('/sim/routes/reset', {});

        // A burst of equal notices for one account: one refresh, after the text channel's tick.
        const poll = t.enginePoll.call(app);
        const notice = { e: 'account_balance_v2', d: { account_channel: 'zq', aaid: '20001' } };
        for (let i = 0; i < 3; ++i) await sim.quote('text', { topic: 'private', data: notice });
        await until(() => privates() === 3, 'the notices at the callback');
        out.pendingBeforeTick = await pending(poll);
        out.runsBeforeTick = await detailRuns();
        t.advanceClock(2000);
        await until(async () => (await detailRuns()).length >= 1, 'the refresh');
        const after = [JSON.parse(await poll)];
        while (!full(after.flat(), '20001')) after.push(JSON.parse(await t.enginePoll.call(app)));
        out.viewedAfterTick = full(after.flat(), '20001');
        out.runsAfterTick = await detailRuns();

        // A holdings notice: the account change at the next tick, the holdings change 5 s later,
        // which the App passes by; an account of no mounted component runs nothing.
        await simPost('/sim/routes/reset', {});
        await sim.quote('text', { topic: 'private', data: { e: 'stock_holding', d: { account_channel: 'zq', aaid: '20002' } } });
        await sim.quote('text', { topic: 'private', data: { e: 'order_changed', d: { account_channel: 'zq', aaid: '30003' } } });
        await until(() => privates() === 5, 'the notices at the callback');
        t.advanceClock(2000);
        await until(async () => (await detailRuns()).length >= 1, 'the second refresh');
        for (let i = 0; i < 4; ++i) {
          t.advanceClock(2000);
          await pause(100);
        }
        out.runsForHoldings = await detailRuns();
        t.engineUnmount.call(app);
      } catch (e) {
        out.failed = String((e && e.stack) || e);
      }
      await sim.stop();
      console.log(JSON.stringify(out));
      process.exit(0);
    })();`, { timeout: 170000 });
  assert.ok(run.json, `no result; stderr:\n${run.stderr}`);
  assert.equal(run.json.failed, undefined, run.json.failed);
  assert.equal(run.json.pendingBeforeTick, true, 'no view before the tick');
  assert.deepEqual(run.json.runsBeforeTick, [], 'no refresh before the tick');
  assert.equal(run.json.viewedAfterTick, true);
  assert.deepEqual(run.json.runsAfterTick, ['20001'], 'one refresh, of the named account only');
  assert.deepEqual(run.json.runsForHoldings, ['20002'], 'the holdings change refreshes nothing more');
});
