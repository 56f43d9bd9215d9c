'use strict';
// httpRequest from JavaScript through marketcore.node against Node's own https client, both on one
// local HTTPS server in the same run: requests per second with a fixed number of requests and a
// fixed number in flight, the median of several rounds, and the ratio engine ÷ node. Nothing is
// asserted; the numbers are printed. The engine's side is the whole export: argument parsing, the
// service pipeline (signing, default headers, answer decoding), the transport and the promise.
//
//   MARKETCORE_NODE=build/bench/marketcore.node node bench/http_request_bench.js
//
// The server runs in a child process (this file with --serve), so neither client shares its event
// loop with it. It answers every route with the back-end's success envelope. Each request carries a
// query of its own: identical GETs in flight would be merged into one by the engine's pipeline.
//
// Client CPU: the process's CPU time (every thread, the engine's workers included) per request at 16
// in flight with keep-alive, each client measured while only it runs, the median of the rounds.
//
// Stage table: a build with stage probes (the benchmark build; engine/helper/tls/stage_probe.h)
// runs a child process that sends requests one at a time with the probes on, stamps the export's
// entry, its return and the promise's resolution on the JavaScript side, and the engine's stages
// in between; the median and p99 of each step print as a table.
//
// The engine's keepalive=false does not mean one connection per request: those requests go through
// a copy of the client made once per base URL on the calling environment's event loop, with a
// transport and connection pool of its own, where keepalive=true requests share the one transport
// of the JsHttp's client (its copy on that loop). Node's
// baseline for it is an Agent without keep-alive, a new TCP and TLS connection per request.
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, fork } = require('node:child_process');
const { printStageTable } = require('./stage_table');
const { round, alternatingRounds, serverBusyText, exitWhenDone } = require('./rounds');
const { loadEngine } = require('../tests/js/helpers');

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
// Requests per round, by keep-alive (Node's baseline without it makes a TLS connection per request,
// an order slower); the defaults keep the whole run near 20 s.
const REQUESTS = { true: Number(process.env.BENCH_REQUESTS || 1000), false: Number(process.env.BENCH_REQUESTS_NO_KEEPALIVE || 300) };
const IN_FLIGHT = [1, 16];
const ROUTE = '/v1/bench';
const ANSWER = JSON.stringify({ code: 0, message: '', data: { ok: true, quote: { symbol: 'DEMO.US', last: '187.25' } } });

// ----- server (child process) -----

function serve(dir) {
  const server = https.createServer(
    { key: fs.readFileSync(path.join(dir, 'server-key.pem')), cert: fs.readFileSync(path.join(dir, 'server.pem')), keepAliveTimeout: 60000 },
    (req, res) => {
      req.resume();
      req.on('end', () => {
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(ANSWER) });
        res.end(ANSWER);
      });
    },
  );
  server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port }));
  process.on('disconnect', () => process.exit(0));
}

// A CA and a server certificate for 127.0.0.1, made now in a temporary folder.
function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-days', '1', '-subj', '/CN=bench CA', '-keyout', 'ca-key.pem', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', 'server-key.pem', '-out', 'server.csr']);
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial', '-days', '1',
    '-out', 'server.pem', '-extfile', 'server.ext']);
  return path.join(dir, 'ca.pem');
}

function startServer(dir) {
  return new Promise((resolve, reject) => {
    const child = fork(__filename, ['--serve', dir], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`bench server exited with ${code}`)));
    child.once('message', ({ port }) => {
      child.removeAllListeners('exit');
      resolve({ child, url: `https://127.0.0.1:${port}`, port });
    });
  });
}

// ----- clients -----

function engineCaller(m, client, keepalive) {
  const options = JSON.stringify({ keepalive });
  return (n) => m.httpRequest.call(client, 'GET', ROUTE, `{"n":${n}}`, options);
}

// What the engine does for its caller at the least: send, read the whole answer, decode the JSON.
function nodeCaller(port, agent) {
  return (n) =>
    new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', port, path: `${ROUTE}?n=${n}`, method: 'GET', agent }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => {
          try {
            resolve(JSON.parse(text));
          } catch (e) {
            reject(e);
          }
        });
        res.on('error', reject);
      });
      req.on('error', reject);
      req.end();
    });
}

async function main() {
  const root = path.resolve(__dirname, '..');
  const modulePath = path.resolve(process.env.MARKETCORE_NODE || path.join(root, 'build', 'bench', 'marketcore.node'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mc-http-bench-'));
  let server;
  try {
    const caFile = makeCertificates(dir);
    server = await startServer(dir);

    const m = loadEngine(modulePath, dir, caFile);
    const client = m.httpNew(JSON.stringify({ base_url: server.url }));

    const ca = fs.readFileSync(caFile);
    const agents = {
      true: new https.Agent({ keepAlive: true, ca, maxSockets: Infinity }),
      false: new https.Agent({ keepAlive: false, ca }),
    };
    const label = { true: 'node https keep-alive', false: 'node https no keep-alive' };
    const rows = [];

    console.log(`httpRequest bench: ${modulePath}`);
    console.log(`GET ${server.url}${ROUTE}, median of ${ROUNDS} rounds, node ${process.version}`);
    for (const keepalive of [true, false]) {
      const engine = engineCaller(m, client, keepalive);
      const node = nodeCaller(server.port, agents[keepalive]);
      const total = REQUESTS[keepalive];
      for (const inFlight of IN_FLIGHT) {
        // Warm-up: connections, TLS sessions, the engine's per-thread clients, the JIT.
        await round(engine, Math.max(200, inFlight * 20), inFlight);
        await round(node, Math.max(200, inFlight * 20), inFlight);
        const measured = await alternatingRounds(engine, node, total, inFlight, ROUNDS, undefined, server.child.pid);
        const { ours: e, theirs: n, oursCpu: ec, theirsCpu: nc } = measured;
        console.log(`httpRequest keepalive=${keepalive} in-flight=${inFlight}: ${e.toFixed(0)} req/s, ` +
          `${label[keepalive]} ${n.toFixed(0)} req/s, ratio ${(e / n).toFixed(2)}; ` +
          `client CPU ${ec.toFixed(0)} µs/req against ${nc.toFixed(0)} µs/req, ratio ${(ec / nc).toFixed(2)}` +
          serverBusyText(measured));
        rows.push(`| bench/http_request_bench.js, ${keepalive ? 'keepalive' : 'no keepalive'}, ${inFlight} in flight | ` +
          `${e.toFixed(0)} req/s | ${label[keepalive]} ${n.toFixed(0)} req/s | ${(e / n).toFixed(2)}× |`);
        if (keepalive && inFlight === 16) {
          rows.push(`| bench/http_request_bench.js, client CPU per httpRequest (process CPU ÷ requests, keepalive, 16 in flight) | ` +
            `${ec.toFixed(0)} µs | ${label[keepalive]} ${nc.toFixed(0)} µs | ${(ec / nc).toFixed(2)}× |`);
        }
      }
    }
    agents.true.destroy();
    await stageTable(dir, server.url, caFile);
    // Rows of the table `make bench` prints at its end.
    for (const row of rows) console.log(row);
  } finally {
    server?.child.disconnect();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ----- stage table -----

const STAGE_REQUESTS = Number(process.env.BENCH_STAGE_REQUESTS || 2000);
const STAGE_WARMUP = 300;

// The child of the stage table: requests one at a time, the JavaScript stamps written to `out`; the
// engine writes its own when the process exits.
async function stageChild(modulePath, dir, url, caFile, out) {
  const m = loadEngine(modulePath, dir, caFile);
  const client = m.httpNew(JSON.stringify({ base_url: url }));
  const call = engineCaller(m, client, true);
  const lines = [];
  for (let i = 0; i < STAGE_WARMUP + STAGE_REQUESTS; i += 1) {
    const t0 = process.hrtime.bigint();
    const promise = call(i);
    const t1 = process.hrtime.bigint();
    await promise;
    const t2 = process.hrtime.bigint();
    lines.push(`${t0} ${t1} ${t2}`);
  }
  fs.writeFileSync(out, lines.join('\n') + '\n');
}

async function stageTable(dir, url, caFile) {
  const modulePath = path.resolve(process.env.MARKETCORE_NODE || path.join(__dirname, '..', 'build', 'bench', 'marketcore.node'));
  await printStageTable({
    dir,
    script: __filename,
    childArgs: (childDir, jsFile) => [modulePath, childDir, url, caFile, jsFile],
    requests: STAGE_REQUESTS,
    order: ['task_start', 'send_ready', 'singleflight', 'decrypt', 'signing', 'request_signed', 'beacon', 'transport_service',
      'execute', 'transfer_ready', 'transfer_start', 'request_sent', 'first_byte', 'transfer_end', 'transfer_resumed',
      'answer_decoded', 'beacon_done', 'signing_done', 'singleflight_done', 'task_end', 'promise_settled', 'turn_handlers_end',
      'turn_deferred_end'],
    title: 'requests one at a time (keepalive)',
    startLabel: 'export entry',
    endLabel: 'turn_deferred_end -> promise resolved in JavaScript (scope close, reactions)',
    wholeLabel: 'whole request (export entry -> resolution)',
    width: 62,
  });
}

if (process.argv[2] === '--serve') {
  serve(process.argv[3]);
} else {
  // The engine's runtime does not hold the event loop open by itself; exit at once anyway.
  exitWhenDone(process.argv[2] === '--stages' ? stageChild(...process.argv.slice(3)) : main());
}
