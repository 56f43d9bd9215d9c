#!/usr/bin/env node
'use strict';
// gateway-sim: a local stand-in for the back-end API, for the demo and the JavaScript tests.
//
// Listens on 127.0.0.1 over HTTPS with a certificate authority of its own, made at start in a
// temporary folder with the `openssl` command. Prints one JSON line once it listens:
//   {"port": 43121, "url": "https://127.0.0.1:43121", "ca": "/tmp/gateway-sim-XXXX/ca.pem"}
// The engine trusts it through SSL_CERT_FILE (or the transport's extra CA file) set to "ca".
//
// It checks request signatures the way the back-end does (x-api-key, x-timestamp,
// x-api-signature over method, path, timestamp, session token and the canonical body), issues and
// renews tokens, and answers errors on demand.
//
// Options: --port N (0: any free port), --http (plain HTTP instead, no CA),
//          --keys FILE (JSON {"app key": "app secret", ...} on top of the built-in test keys).
// Stops on SIGTERM / SIGINT and removes its temporary folder.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// ---------------------------------------------------------------------------------------------
// Options

function parseArgs(argv) {
  const options = { port: 0, plain: false, keys: null, pushInterval: 200 };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--port') options.port = Number(argv[++i]);
    else if (arg === '--http') options.plain = true;
    else if (arg === '--keys') options.keys = argv[++i];
    else if (arg === '--push-interval') options.pushInterval = Number(argv[++i]);
    else throw new Error(`unknown option ${arg}`);
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// Keys: the repository's test key table (the plain values behind the enciphered table of the
// build settings) and any keys given with --keys.

function sha256Hex(text) {
  return crypto.createHash('sha256').update(text).digest('hex');
}

function testKeys() {
  const keys = new Map();
  for (const kind of ['pro', 'qrn']) {
    for (const env of ['canary', 'sit', 'prod']) {
      keys.set(sha256Hex(`api-key:${kind}:${env}`).slice(0, 32), sha256Hex(`api-secret:${kind}:${env}`));
    }
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Certificates

function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=gateway-sim test CA', '-keyout', 'ca-key.pem', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', '/CN=127.0.0.1', '-keyout', 'server-key.pem', '-out', 'server.csr']);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial',
    '-days', '2', '-out', 'server.pem', '-extfile', 'server.ext']);
  return {
    ca: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server-key.pem')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

// ---------------------------------------------------------------------------------------------
// Canonical body text: a JSON reader that keeps member order and the raw text of numbers (the
// signer writes numbers in its own compact form; JSON.parse would reorder integer-like keys and
// rewrite numbers).

function readJsonRaw(text) {
  let i = 0;
  const ws = () => { while (i < text.length && ' \t\r\n'.includes(text[i])) i++; };
  const fail = () => { throw new Error(`bad JSON at ${i}`); };
  function value() {
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      const members = [];
      ws();
      if (text[i] === '}') { i++; return { kind: 'object', members }; }
      for (;;) {
        ws();
        const key = string();
        ws();
        if (text[i++] !== ':') fail();
        members.push([key, value()]);
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === '}') { i++; return { kind: 'object', members }; }
        fail();
      }
    }
    if (c === '[') {
      i++;
      const items = [];
      ws();
      if (text[i] === ']') { i++; return { kind: 'array', items }; }
      for (;;) {
        items.push(value());
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === ']') { i++; return { kind: 'array', items }; }
        fail();
      }
    }
    if (c === '"') return { kind: 'string', text: string() };
    for (const word of ['true', 'false', 'null']) {
      if (text.startsWith(word, i)) {
        i += word.length;
        return word === 'null' ? { kind: 'null' } : { kind: 'scalar', text: word };
      }
    }
    const m = /^-?\d+(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
    if (!m) fail();
    i += m[0].length;
    return { kind: 'scalar', text: m[0] };
  }
  function string() {
    if (text[i] !== '"') fail();
    const start = i;
    i++;
    while (i < text.length && text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    i++;
    return JSON.parse(text.slice(start, i));
  }
  const v = value();
  ws();
  if (i !== text.length) fail();
  return v;
}

function flattenPairs(node, key, out) {
  switch (node.kind) {
    case 'null': return;
    case 'string': out.push([key, node.text]); return;
    case 'scalar': out.push([key, node.text]); return;
    case 'object':
      for (const [name, child] of node.members) flattenPairs(child, key === '' ? name : `${key}[${name}]`, out);
      return;
    case 'array':
      node.items.forEach((child, index) => flattenPairs(child, `${key}[${index}]`, out));
  }
}

function canonicalBody(bodyText) {
  const pairs = [];
  flattenPairs(readJsonRaw(bodyText), '', pairs);
  if (pairs.length === 0) return null;
  // Stable sort by the keys' UTF-8 bytes.
  const indexed = pairs.map((p, n) => [Buffer.from(p[0]), n, p]);
  indexed.sort((a, b) => Buffer.compare(a[0], b[0]) || a[1] - b[1]);
  return indexed.map(([, , [k, v]]) => `${k}=${v}`).join('&');
}

function expectedSignature(secret, req, bodyText) {
  const token = req.headers.authorization || '';
  let toSign = `${req.method.toLowerCase()}|${req.url}|${req.headers['x-timestamp'] || ''}|token=${token}`;
  if (bodyText.length > 0) {
    const canonical = canonicalBody(bodyText);
    if (canonical !== null) toSign += `|${Buffer.from(canonical).toString('base64')}`;
  }
  return crypto.createHmac('sha256', secret).update(toSign).digest('base64');
}

// ---------------------------------------------------------------------------------------------
// Tokens

// Secrets kept for GET /sim/secrets: enough for a long soak's logins and reconnects.
const SECRET_LIMIT = 100000;

class Tokens {
  constructor() {
    this.session = new Map();  // token -> refresh token
    this.refresh = new Map();  // refresh token -> { kind }
    this.secrets = [];         // the latest secrets handed out (GET /sim/secrets), oldest first
    this.secretsDropped = 0;   // older ones no longer kept
  }
  // Remembers a secret the sim handed out, for a test that checks none of them is ever logged.
  noteSecret(value) {
    this.secrets.push(value);
    if (this.secrets.length > SECRET_LIMIT) {
      this.secrets.shift();
      this.secretsDropped += 1;
    }
  }
  issue(kind) {
    const token = `${kind}-${crypto.randomBytes(12).toString('hex')}`;
    const refresh = `${kind}-refresh-${crypto.randomBytes(12).toString('hex')}`;
    this.session.set(token, refresh);
    this.refresh.set(refresh, { kind });
    this.noteSecret(token);
    this.noteSecret(refresh);
    return { token, refresh_token: refresh, expires_in: 7200 };
  }
  // A refresh token is used up by its renewal.
  renew(kind, refresh) {
    const entry = this.refresh.get(refresh);
    if (!entry || entry.kind !== kind) return null;
    this.refresh.delete(refresh);
    return this.issue(kind);
  }
  valid(token) {
    return this.session.has(token);
  }
}

// ---------------------------------------------------------------------------------------------
// Answers

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': typeof body === 'string' ? 'text/plain' : 'application/json', ...headers });
  res.end(text);
}

function ok(res, data, headers) {
  send(res, 200, { code: 0, message: '', data }, headers);
}

function fail(res, status, code, message, detail = '') {
  const headers = { 'x-trace-id': `sim-${crypto.randomBytes(4).toString('hex')}` };
  if (detail) headers['x-error-detail'] = encodeURIComponent(detail);
  send(res, status, { code, message, data: null }, headers);
}

let searchFile = null;

function makeHandler(keys, tokens, quote = null) {
  const routes = new Map();
  const renew = (kind) => (ctx) => {
    const refresh = ctx.json && typeof ctx.json.refresh_token === 'string' ? ctx.json.refresh_token : '';
    const issued = tokens.renew(kind, refresh);
    if (!issued) return fail(ctx.res, 200, kind === 'trade' ? 402001 : 401004, 'refresh token is invalid');
    ok(ctx.res, kind === 'trade' ? { token: issued } : { credentials: issued });
  };

  // Echo of what arrived, for the demo and the tests.
  routes.set('/v1/echo', (ctx) => ok(ctx.res, {
    method: ctx.req.method,
    path: ctx.url.pathname,
    query: Object.fromEntries(ctx.url.searchParams),
    headers: ctx.req.headers,
    body: ctx.bodyText,
    signed: ctx.signed,
  }));
  // Login: the credentials the signing layer stores ("token", "refresh_token").
  routes.set('/auth/password_login', (ctx) => ok(ctx.res, { credentials: tokens.issue('session') }));
  routes.set('/member/trade/auth', (ctx) => ok(ctx.res, { token: tokens.issue('trade') }));
  routes.set('/auth/refresh_token', renew('session'));
  routes.set('/admin-api/v2/auth/refresh-token', renew('session'));
  routes.set('/member/trade/refresh_token', renew('trade'));
  // A route that needs a live session token.
  routes.set('/v1/me', (ctx) => {
    if (!tokens.valid(ctx.req.headers.authorization || '')) return fail(ctx.res, 200, 401001, 'please log in');
    ok(ctx.res, { user: 'demo', token_ok: true });
  });
  // Errors on demand: /sim/error?status=503&code=500001&message=...&detail=...
  routes.set('/sim/error', (ctx) => {
    const q = ctx.url.searchParams;
    fail(ctx.res, Number(q.get('status') || 500), Number(q.get('code') || 500000), q.get('message') || 'simulated error',
      q.get('detail') || '');
  });

  // ----- quote configuration and server clock -----
  // The quote configuration: a small fixture, delivered Base64-encoded unless the caller already
  // holds its hash. The server clock: "_ping" answers the time in "x-now" (seconds, fractional).
  // What these two routes saw: GET /sim/quote_config/seen gives {"app_config": [query texts], "ping": n}.
  const quoteConfigText = JSON.stringify({
    exchange_detail: { SEHK: 'Main Board' },
    extra_config: { interest_rate: '0.0425' },
    guide: { welcome: { guide_url: 'https://example.test/guide', title_map: { en: 'Welcome', 'zh-CN': '欢迎', 'zh-HK': '歡迎' }, type: 'web' } },
    quote_code: { 105: { sub_code: {}, title_map: { en: 'Trading', 'zh-CN': '交易中', 'zh-HK': '交易中' } } },
    quote_tag: {},
    region: { HK: { exchange: { SEHK: { abbr_map: { en: 'SEHK' }, title_map: { en: 'Hong Kong Exchange' } } }, timezone: { title_map: { en: 'HKT' } } } },
    tradeday_config: {
      HK: {
        all_day: { regular: [{ count: 330, end: '16:00', ignore_end: false, ignore_start: false, mini_count: 1, start: '09:30' }] },
        axis: { trading: [{ index: 0, value: '09:30' }, { index: 330, value: '16:00' }], trading_point_count: 331 },
        half_day: {},
        half_trade_days: ['2026-12-24'],
        halfday_axis: {},
        market: 'HK',
      },
    },
  });
  const quoteConfigHash = sha256Hex(quoteConfigText).slice(0, 16);
  const quoteConfigSeen = { app_config: [], ping: 0 };
  routes.set('/v2/quote/app_config', (ctx) => {
    quoteConfigSeen.app_config.push(ctx.url.search.replace(/^\?/, ''));
    const held = ctx.url.searchParams.get('hash_code');
    if (held === quoteConfigHash) return ok(ctx.res, { has_update: false, hash_code: quoteConfigHash, file_data: '' });
    ok(ctx.res, { has_update: true, hash_code: quoteConfigHash, file_data: Buffer.from(quoteConfigText).toString('base64') });
  });
  routes.set('/_ping', (ctx) => {
    quoteConfigSeen.ping += 1;
    ok(ctx.res, {}, { 'x-now': (Date.now() / 1000).toFixed(3) });
  });
  routes.set('/sim/quote_config/seen', (ctx) => ok(ctx.res, quoteConfigSeen));
  // The signed-in user, the accounts and the account channels' rates and currencies.
  const needsSession = (route) => (ctx) => {
    if (!tokens.valid(ctx.req.headers.authorization || '')) return fail(ctx.res, 200, 401001, 'please log in');
    route(ctx);
  };
  const channelOf = (ctx) => ctx.req.headers['account-channel'] || 'zq';
  routes.set('/v1/member/info', needsSession((ctx) => ok(ctx.res, {
    member: { uuid: 'sim-uuid-1', member_id: '10001', nickname: 'demo', email: 'demo@example.test', mobile: '', country_code: '852' },
    setting: {
      cost_type: 'average', asset_us_prepostprice: 'YES', p_trade_auth_on: false, currency_preference: 'USD',
      zq_currency_preference: 'HKD', lang: 'en', stock_color_mode: 'red_up', watchlist_order_on: true,
      watchlist_market_order: 'HK,US', device_max_nums: 3, token_expire: '7', time_zone: 'Asia/Hong_Kong',
    },
  })));
  routes.set('/v3/account/list', needsSession((ctx) => ok(ctx.res, {
    status: [
      { no: 'ZQ-1', account_channel: 'zq', account_open: true, aaid: '20001', deposit: true, mark: [], org: null,
        account_type: 'M', setting: { p_trade_auth_on: 'YES', trade_expires_in: '1800' } },
      { no: 'VA-1', account_channel: 'zq', account_open: true, aaid: 20002, deposit: false, mark: ['va'],
        account_type: 'C', setting: {} },
    ],
  })));
  const logout = (ctx) => {
    tokens.session.delete(ctx.req.headers.authorization || '');
    ok(ctx.res, null);
  };
  routes.set('/v1/auth/logout', logout);
  routes.set('/admin-api/v2/auth/logout', logout);
  const rate = (base, other, bid, offer) => ({ average_rate: (bid + offer) / 2, base_currency: base, bid_rate: bid,
    offer_rate: offer, other_currency: other });
  routes.set('/v3/portfolio/asset/getexchangerates', (ctx) => ok(ctx.res, {
    universal_exchanges: {
      [channelOf(ctx)]: { spec_exchanges: {
        am: { exchanges: [rate('HKD', 'USD', 7.79, 7.81), rate('HKD', 'CNH', 1.07, 1.09)] },
        pm: { exchanges: [rate('HKD', 'USD', 7.78, 7.82)] },
        reference: null,
      } },
    },
  }));
  const currency = (code, region) => ({ currency: code, currency_iso: code, symbol: '$', icon: '', logo: '',
    abbreviation_multi_name: code, multi_name: `${region} dollar`, min_exchange_amount: '1', min_withdrawal_amount: '0.01',
    exchange_rate_precision: 4, amount_precision: 2, amount_round_mode: 'down', account_channel: '',
    json_config: JSON.stringify({ app_show: true, support_withdraw: 'YES', support_exchange: 1, support_deposit: false }) });
  routes.set('/v1/portfolio/currency/list', (ctx) => ok(ctx.res, {
    configs: [currency('HKD', 'HK'), currency('USD', 'US'), currency('CNH', 'CN')].map(
      (c) => ({ ...c, account_channel: channelOf(ctx) })),
  }));

  // ----- security search -----
  // The feature flags ("false", "true", "missing" or "fail"), the security list (a Parquet file the
  // test uploads Base64-encoded, served under /files/security-list.parquet) and the "/v4/search"
  // answer's data, all set by POST /sim/search/set; GET /sim/search/seen gives what arrived.
  const searchState = { flags: 'false', fileTime: '', answer: { product_list: [] } };
  const searchSeen = { flag_bodies: [], list_asks: [], queries: [] };
  routes.set('/featureflags', (ctx) => {
    searchSeen.flag_bodies.push(ctx.json);
    if (searchState.flags === 'fail') return fail(ctx.res, 500, 500000, 'flags are down');
    if (searchState.flags === 'missing') return ok(ctx.res, { flags: {} });
    ok(ctx.res, { flags: { 'engine.search.remote': searchState.flags === 'true' } });
  });
  routes.set('/v1/stock-info/security-list-file', (ctx) => {
    const held = ctx.url.searchParams.get('file_time') ?? '';
    searchSeen.list_asks.push(held);
    if (!searchFile || held === searchState.fileTime) return ok(ctx.res, { have_update: false, file_url: '', file_time: held });
    ok(ctx.res, { have_update: true, file_url: `https://${ctx.req.headers.host}/files/security-list.parquet`, file_time: searchState.fileTime });
  });
  routes.set('/v4/search', (ctx) => {
    searchSeen.queries.push(ctx.url.search.replace(/^\?/, ''));
    ok(ctx.res, searchState.answer);
  });
  routes.set('/sim/search/set', (ctx) => {
    const j = ctx.json || {};
    if (j.flags !== undefined) searchState.flags = j.flags;
    if (j.answer !== undefined) searchState.answer = j.answer;
    if (j.list !== undefined) {
      searchFile = Buffer.from(j.list, 'base64');
      searchState.fileTime = String(j.file_time ?? Date.now());
    }
    ok(ctx.res, {});
  });
  routes.set('/sim/search/seen', (ctx) => ok(ctx.res, searchSeen));

  // Every token, refresh token, one-time password and quote session id handed out so far
  // (`?from=N` skips the first N): what a log must never show.
  routes.set('/sim/secrets', (ctx) => {
    const from = Math.max(0, Number(ctx.url.searchParams.get('from') || 0) || 0);
    ok(ctx.res, { total: tokens.secretsDropped + tokens.secrets.length,
      secrets: tokens.secrets.slice(Math.max(0, from - tokens.secretsDropped)) });
  });

  // The quote gateway's one-time passwords, HTTP fallbacks and control routes (quote/gateway.js).
  if (quote) quote.addRoutes(routes, { ok, fail, tokens });
  // The portfolio routes, and the counts, errors and holds of every route (portfolio.js).
  const portfolio = require('./portfolio').install(routes, { ok, fail, channelOf });

  return (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const bodyText = Buffer.concat(chunks).toString('utf8');
      // Files, outside the API: no key, no signature.
      if (url.pathname.startsWith('/files/')) {
        if (url.pathname === '/files/hello.txt') return send(res, 200, 'hello from gateway-sim\n', { 'x-file': 'hello' });
        if (url.pathname === '/files/security-list.parquet' && searchFile) {
          res.writeHead(200, { 'content-type': 'application/octet-stream' });
          return res.end(searchFile);
        }
        return send(res, 404, '<h1>not found</h1>');
      }
      // The white-label admin back-end ("/b-api/…"): its clients send no key and no signature, only
      // their session token; the routes are those of the rest of the path.
      if (url.pathname.startsWith('/b-api/')) {
        let json = null;
        if (bodyText) {
          try { json = JSON.parse(bodyText); } catch { /* not JSON: routes that need it refuse */ }
        }
        const route = routes.get(url.pathname.slice('/b-api'.length));
        if (!route) return fail(res, 404, 404000, `no route ${url.pathname}`);
        return portfolio.dispatch(route, { req, res, url, bodyText, json, signed: false });
      }
      const apiKey = req.headers['x-api-key'] || '';
      const secret = keys.get(apiKey);
      if (secret === undefined) return fail(res, 401, 401100, 'unknown api key');
      let signed;
      try {
        signed = req.headers['x-api-signature'] === expectedSignature(secret, req, bodyText);
      } catch {
        return fail(res, 400, 400100, 'request body is not JSON');
      }
      if (!signed) return fail(res, 401, 401101, 'invalid signature');
      let json = null;
      if (bodyText) {
        try { json = JSON.parse(bodyText); } catch { /* not JSON: routes that need it refuse */ }
      }
      const route = routes.get(url.pathname);
      if (!route) return fail(res, 404, 404000, `no route ${url.pathname}`);
      portfolio.dispatch(route, { req, res, url, bodyText, json, signed });
    });
  };
}

// ---------------------------------------------------------------------------------------------

function main() {
  const options = parseArgs(process.argv.slice(2));
  const keys = testKeys();
  if (options.keys) for (const [k, v] of Object.entries(JSON.parse(fs.readFileSync(options.keys, 'utf8')))) keys.set(k, v);
  // Loaded here, so that requiring this file for its signing helpers needs no npm packages.
  const { QuoteGateway } = require('./quote/gateway');
  const quote = new QuoteGateway({ pushIntervalMs: options.pushInterval });
  const handler = makeHandler(keys, new Tokens(), quote);

  let dir = null;
  let server;
  let ca = null;
  if (options.plain) {
    server = http.createServer(handler);
  } else {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gateway-sim-'));
    const certs = makeCertificates(dir);
    ca = certs.ca;
    server = https.createServer({ key: certs.key, cert: certs.cert }, handler);
  }
  const stop = () => {
    server.close();
    server.closeAllConnections?.();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
    process.exit(0);
  };
  // The quote gateway's binary and text sockets; other upgrade paths are refused.
  server.on('upgrade', (req, socket, head) => {
    if (!quote.handleUpgrade(req, socket, head)) socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  });
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  server.listen(options.port, '127.0.0.1', () => {
    const { port } = server.address();
    const scheme = options.plain ? 'http' : 'https';
    console.log(JSON.stringify({ port, url: `${scheme}://127.0.0.1:${port}`, ca }));
  });
}

if (require.main === module) main();

module.exports = { canonicalBody, expectedSignature, testKeys };
