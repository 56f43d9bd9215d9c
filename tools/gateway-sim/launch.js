'use strict';
// Starts gateway-sim as a child process and waits for its address line. For the demo's and the
// tests' JavaScript: const sim = await startGatewaySim(); ... sim.url, sim.ca ...; sim.stop().
// sim.quote('set', {...}) and sim.seen() drive and read the quote gateway.
const path = require('node:path');
const { spawn } = require('node:child_process');

function startGatewaySim(args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), ...args], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`gateway-sim exited with ${code} before listening`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const newline = out.indexOf('\n');
      if (newline < 0) return;
      const info = JSON.parse(out.slice(0, newline));
      child.removeAllListeners('exit');
      child.stdout.resume();
      const stop = () =>
        new Promise((done) => {
          if (child.exitCode !== null) return done();
          child.once('exit', () => done());
          child.kill('SIGTERM');
        });
      // Signed calls: sim.call(method, path, body), sim.quote(route, body), sim.seen() (quote/control.js).
      const { controlClient } = require('./quote/control');
      resolve({ ...info, pid: child.pid, stop, ...controlClient(info) });
    });
  });
}

module.exports = { startGatewaySim };
