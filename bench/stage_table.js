'use strict';
// The stage table both round-trip benchmarks print: a child process makes `requests` calls one at a
// time with the module's stage probes writing to a file, and the JavaScript side's stamps (call,
// export returned, answer in JavaScript) to another; each call's stages are matched to its stamps
// and the median and p99 of every step printed.

const fs = require('node:fs');
const path = require('node:path');
const { fork } = require('node:child_process');

const percentile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * (sorted.length - 1)))];
};

// `script` is forked with ['--stages', ...childArgs(childDir, jsFile)]. The engine's stamps are split
// into calls at each `order[0]`; the first stamp of a stage in a call counts (a heartbeat on another
// socket may add a write or a read). A call whose first or last stage falls outside its own
// JavaScript stamps is not this call's and is skipped.
async function printStageTable({ dir, script, childArgs, requests, order, title, startLabel, endLabel, wholeLabel, width }) {
  const engineFile = path.join(dir, 'stages-engine.txt');
  const jsFile = path.join(dir, 'stages-js.txt');
  const childDir = fs.mkdtempSync(path.join(dir, 'stages-'));
  await new Promise((resolve, reject) => {
    const child = fork(script, ['--stages', ...childArgs(childDir, jsFile)], {
      stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
      env: { ...process.env, MC_STAGE_PROBE_FILE: engineFile },
    });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`stage run exited with ${code}`))));
  });
  if (!fs.existsSync(engineFile) || fs.statSync(engineFile).size === 0) {
    console.log('stage table: skipped, the module has no stage probes');
    return;
  }
  const first = order[0];
  const last = order[order.length - 1];
  const groups = [];
  for (const line of fs.readFileSync(engineFile, 'utf8').split('\n')) {
    if (!line) continue;
    const [stage, ns] = line.split(' ');
    if (stage === first) groups.push(new Map());
    const group = groups[groups.length - 1];
    if (group && !group.has(stage)) group.set(stage, BigInt(ns));
  }
  const js = fs.readFileSync(jsFile, 'utf8').trim().split('\n').map((l) => l.split(' ').map(BigInt));
  const count = Math.min(requests, groups.length, js.length);
  const engineGroups = groups.slice(groups.length - count);
  const jsStamps = js.slice(js.length - count);
  const steps = new Map();
  const add = (name, us) => {
    if (!steps.has(name)) steps.set(name, []);
    steps.get(name).push(us);
  };
  let used = 0;
  for (let i = 0; i < count; i += 1) {
    const g = engineGroups[i];
    const [t0, t1, t2] = jsStamps[i];
    if (!order.every((s) => g.has(s))) continue;
    if (g.get(first) < t0 || g.get(last) > t2) continue;
    used += 1;
    add('export returns to JavaScript (synchronous part)', Number(t1 - t0) / 1e3);
    let previous = t0;
    let previousName = startLabel;
    for (const s of order) {
      add(`${previousName} -> ${s}`, Number(g.get(s) - previous) / 1e3);
      previous = g.get(s);
      previousName = s;
    }
    add(endLabel, Number(t2 - previous) / 1e3);
    add(wholeLabel, Number(t2 - t0) / 1e3);
  }
  console.log(`stage table: ${used} ${title}, µs from the previous stage`);
  console.log(`${'step'.padEnd(width)} ${'median'.padStart(8)} ${'p99'.padStart(8)}`);
  for (const [name, values] of steps) {
    console.log(`${name.padEnd(width)} ${percentile(values, 0.5).toFixed(1).padStart(8)} ${percentile(values, 0.99).toFixed(1).padStart(8)}`);
  }
}

module.exports = { printStageTable };
