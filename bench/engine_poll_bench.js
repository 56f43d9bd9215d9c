'use strict';
// enginePoll round trips on ready batches of 1024 messages, against the bare round trip of a
// promise that a runtime task resolves at once (the test module's resolveNow), both in the same
// run: round trips per second, the median of several rounds, and the ratio poll ÷ baseline.
// Nothing is asserted; the numbers are printed.
//
//   MARKETCORE_NODE=build/bench/marketcore.node node bench/engine_poll_bench.js
//
// Each poll finds its App's queue full (1024 error events queued by the test module just before),
// so a round trip is: the export, the poll task taking the batch and writing 1024 elements, the
// module channel, the joined text and its JavaScript string.
const path = require('node:path');
const fs = require('node:fs');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const TRIPS = Number(process.env.BENCH_TRIPS || 200);
const BATCH = 1024;

const modulePath = path.resolve(process.env.MARKETCORE_NODE || path.join(__dirname, '..', 'build', 'bench', 'marketcore.node'));
const testkitPath = path.join(path.dirname(modulePath), 'marketcore_testkit.node');
if (!fs.existsSync(testkitPath)) {
  console.log(`engine_poll_bench: skipped, no test module beside ${modulePath}`);
  process.exit(0);
}
const t = require(testkitPath);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function pollRound(app) {
  const start = process.hrtime.bigint();
  let elements = 0;
  for (let i = 0; i < TRIPS; i++) {
    t.queueErrorEvents.call(app, BATCH);
    const text = await t.enginePoll.call(app);
    elements += text.length > 2 ? BATCH : 0;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (elements !== TRIPS * BATCH) throw new Error(`a poll took ${elements / TRIPS} elements, not ${BATCH}`);
  return TRIPS / seconds;
}

async function baselineRound() {
  const start = process.hrtime.bigint();
  for (let i = 0; i < TRIPS; i++) await t.resolveNow('x');
  return TRIPS / (Number(process.hrtime.bigint() - start) / 1e9);
}

async function main() {
  const app = t.engineNew();
  // Warm up both paths (runtime threads, allocations).
  await pollRound(app);
  await baselineRound();
  const polls = [];
  const baselines = [];
  for (let r = 0; r < ROUNDS; r++) {
    polls.push(await pollRound(app));
    baselines.push(await baselineRound());
  }
  const poll = median(polls);
  const baseline = median(baselines);
  console.log(`enginePoll, ${BATCH}-message batches: ${poll.toFixed(0)} round trips/s (${(poll * BATCH).toFixed(0)} messages/s)`);
  console.log(`resolveNow, empty round trip:      ${baseline.toFixed(0)} round trips/s`);
  console.log(`ratio enginePoll ÷ resolveNow: ${(poll / baseline).toFixed(3)}`);
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
