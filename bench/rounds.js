'use strict';
// The timed rounds the JavaScript benchmarks share: calls with a fixed number outstanding, the
// process's CPU time per call, and the median of several rounds.

let sequence = 0;

// `total` calls with `inFlight` of them outstanding at any time, each given a number unique in the
// process; returns calls per second.
async function round(call, total, inFlight) {
  let issued = 0;
  const lane = async () => {
    while (issued < total) {
      issued += 1;
      await call(sequence++);
    }
  };
  const start = process.hrtime.bigint();
  await Promise.all(Array.from({ length: Math.min(inFlight, total) }, lane));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return total / seconds;
}

// The same, returning the process's CPU time per call in µs beside the rate (a peer in a process
// of its own does not count, so this is the client's cost alone).
async function measuredRound(call, total, inFlight) {
  const cpu = process.cpuUsage();
  const rate = await round(call, total, inFlight);
  const used = process.cpuUsage(cpu);
  return { rate, cpu: (used.user + used.system) / total };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// `rounds` measured rounds of `ours` and `theirs` in turn, so a change in the machine's load
// reaches both sides alike, `beforeEach` awaited ahead of each pair; returns the median rates
// (`ours`, `theirs`) and CPU times per call (`oursCpu`, `theirsCpu`).
async function alternatingRounds(ours, theirs, total, inFlight, rounds, beforeEach = async () => {}) {
  const oursRuns = [];
  const theirsRuns = [];
  for (let i = 0; i < rounds; i += 1) {
    await beforeEach();
    oursRuns.push(await measuredRound(ours, total, inFlight));
    theirsRuns.push(await measuredRound(theirs, total, inFlight));
  }
  return {
    ours: median(oursRuns.map((r) => r.rate)),
    theirs: median(theirsRuns.map((r) => r.rate)),
    oursCpu: median(oursRuns.map((r) => r.cpu)),
    theirsCpu: median(theirsRuns.map((r) => r.cpu)),
  };
}

// Ends the process once `work` settles: 0 when it resolves, 1 with the error printed when it
// rejects. For benchmarks whose engine handles keep the event loop open.
function exitWhenDone(work) {
  work.then(
    () => process.exit(0),
    (e) => {
      console.error(e);
      process.exit(1);
    },
  );
}

module.exports = { round, measuredRound, median, alternatingRounds, exitWhenDone };
