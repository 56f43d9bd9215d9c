'use strict';
// The timed rounds the JavaScript benchmarks share: calls with a fixed number outstanding, the
// process's CPU time per call, and the median of several rounds.

const fs = require('node:fs');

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

// The CPU time in seconds that process `pid` has used so far (user and system, all its threads),
// from /proc; null where that cannot be read.
function processCpuSeconds(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The fields after the command name, which is in parentheses and may hold spaces.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks
  } catch {
    return null;
  }
}

// The same, returning the process's CPU time per call in µs beside the rate (a peer in a process
// of its own does not count, so this is the client's cost alone). With `serverPid`, also the share
// of one core the server process was busy during the round (`serverBusy`, 1 for a core's full
// time): a server near 1 is what limits the round's rate, whichever client runs.
async function measuredRound(call, total, inFlight, serverPid) {
  const serverBefore = serverPid ? processCpuSeconds(serverPid) : null;
  const started = process.hrtime.bigint();
  const cpu = process.cpuUsage();
  const rate = await round(call, total, inFlight);
  const used = process.cpuUsage(cpu);
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const serverAfter = serverBefore === null ? null : processCpuSeconds(serverPid);
  const serverBusy = serverAfter === null ? null : (serverAfter - serverBefore) / wall;
  return { rate, cpu: (used.user + used.system) / total, serverBusy };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// `rounds` measured rounds of `ours` and `theirs` in turn, so a change in the machine's load
// reaches both sides alike, `beforeEach` awaited ahead of each pair. Which side goes first changes
// from pair to pair: the first round after `beforeEach` (a server that has just emptied its
// records, or is still warming its JIT) must not always be the same side's. Returns the median rates
// (`ours`, `theirs`) and CPU times per call (`oursCpu`, `theirsCpu`), and with `serverPid` the
// server's median busy share of a core under each (`oursServerBusy`, `theirsServerBusy`).
async function alternatingRounds(ours, theirs, total, inFlight, rounds, beforeEach = async () => {}, serverPid = undefined) {
  const oursRuns = [];
  const theirsRuns = [];
  for (let i = 0; i < rounds; i += 1) {
    await beforeEach();
    const pair = i % 2 === 0 ? [[ours, oursRuns], [theirs, theirsRuns]] : [[theirs, theirsRuns], [ours, oursRuns]];
    for (const [call, runs] of pair) runs.push(await measuredRound(call, total, inFlight, serverPid));
  }
  const busy = (runs) => (runs.some((r) => r.serverBusy === null) ? null : median(runs.map((r) => r.serverBusy)));
  return {
    ours: median(oursRuns.map((r) => r.rate)),
    theirs: median(theirsRuns.map((r) => r.rate)),
    oursCpu: median(oursRuns.map((r) => r.cpu)),
    theirsCpu: median(theirsRuns.map((r) => r.cpu)),
    oursServerBusy: busy(oursRuns),
    theirsServerBusy: busy(theirsRuns),
  };
}

// ", server busy 0.97 / 0.95 of a core" for a log line, or nothing when it was not measured.
function serverBusyText({ oursServerBusy, theirsServerBusy }) {
  if (oursServerBusy == null || theirsServerBusy == null) return '';
  return `; server busy ${oursServerBusy.toFixed(2)} / ${theirsServerBusy.toFixed(2)} of a core`;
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

module.exports = { round, measuredRound, median, alternatingRounds, serverBusyText, exitWhenDone };
