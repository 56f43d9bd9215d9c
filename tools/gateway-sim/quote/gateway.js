'use strict';
// The quote gateway of gateway-sim: the binary quote socket and the text socket on the sim's own
// port, the one-time-password routes that open them, the HTTP fallbacks of the quote requests,
// pushes to what the sockets subscribed, a record of what arrived, and control routes that make it
// misbehave on demand. See README.md beside server.js for the routes.
const crypto = require('node:crypto');
const { WebSocketServer } = require('ws');
const packets = require('./packets');
const schema = require('./schema');
const fixtures = require('./fixtures');

const BINARY_PATH = '/ws/quote';
const TEXT_PATH = '/ws/text';
const SESSION_COMMANDS = new Set([2, 3, 8]);
const RECORD_LIMIT = 5000;
const REDACTED = '[[REDACTED]]';

// Text topics that carry their own bodies and get no periodic Normal push.
const QUIET_TOPICS = /^(private|watchlist\/|news_v2|stock_news_v2|stock_news_hk_v2|err$|quote\/sub_market_)/;

function defaultSettings(pushIntervalMs) {
  return {
    push_interval_ms: pushIntervalMs,
    push_burst: 1,
    gzip: false,
    hold: false,              // true: every quote answer; or a list of command numbers
    delay_ms: 0,
    out_of_order: 0,          // the next N quote answers are sent in reverse order once all N are ready
    refuse_reconnect: false,
    reject_sub_types: [],
    session_expires_us: 3600 * 1000 * 1000,
  };
}

function emptyRecord() {
  return { commands: [], upgrades: [], text: [], otp: [], http: [], bad: [], pushes: 0, text_pushes: 0 };
}

// SubscribeType → the push commands it brings, for a counter of that product.
function pushesFor(subType, counter) {
  const option = fixtures.kindOf(counter) === 'option';
  switch (subType) {
    case 1: return [[option ? 107 : 103]];
    case 2: return [[option ? 106 : 102]];
    case 3: return [[107]];
    case 4: return [[104]];
    case 5: return [[105]];
    case 6: return [[108, { trade_session: 3 }]];
    case 8: return [[109]];
    case 9: return [[108, { trade_session: 1 }]];
    case 10: return [[108, { trade_session: 2 }]];
    case 11: return [[108, { trade_session: 4 }]];
    case 12: return [[110]];
    default: return [];
  }
}

class QuoteGateway {
  constructor({ pushIntervalMs = 200 } = {}) {
    this.initialPushInterval = pushIntervalMs;
    this.settings = defaultSettings(pushIntervalMs);
    this.record = emptyRecord();
    this.refuseOtp = { binary: null, text: null };
    this.binaryOtps = new Map();   // one-time password → member id
    this.textTokens = new Set();   // single-use tokens of the text socket
    this.sessions = new Map();     // session id → { member_id, expires (ms) }
    this.binary = new Set();       // open binary connections
    this.text = new Set();         // open text connections
    this.held = [];
    this.reordered = [];
    this.connections = 0;
    this.tick = 0;
    this.timer = null;
    this.wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 32 * 1024 * 1024 });
    this.schedule();
  }

  // Set by addRoutes to the API's token store, which keeps every secret handed out.
  noteSecret() {}

  note(list, entry) {
    list.push(entry);
    if (list.length > RECORD_LIMIT) list.shift();
  }

  // ----- pushes on a timer -----

  schedule() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    const interval = Number(this.settings.push_interval_ms);
    if (interval > 0) {
      this.timer = setInterval(() => this.pushRound(), interval);
      this.timer.unref();
    }
  }

  pushRound() {
    // A round's frames leave in as few writes as the sockets allow: corked until the round ends.
    const corked = [];
    for (const conn of this.binary) {
      const socket = conn.ws._socket;
      if (socket && typeof socket.cork === 'function') {
        socket.cork();
        corked.push(socket);
      }
    }
    try {
      this.pushBursts();
    } finally {
      for (const socket of corked) socket.uncork();
    }
  }

  pushBursts() {
    for (let burst = 0; burst < Math.max(1, Number(this.settings.push_burst) || 1); burst++) {
      const n = ++this.tick;
      for (const conn of this.binary) {
        for (const [counter, types] of conn.subs) {
          for (const subType of types) {
            for (const [command, extra] of pushesFor(subType, counter)) this.sendPush(conn, command, counter, n, extra);
          }
        }
      }
      for (const conn of this.text) {
        for (const topic of conn.topics) this.sendTextPush(conn, topic, n);
      }
    }
  }

  sendPush(conn, command, counter, n, extra) {
    const body = schema.encode(schema.pushType(command), fixtures.pushBody(command, counter, n, extra));
    this.sendBinary(conn, packets.encodePush(command, body, { gzip: this.settings.gzip }));
    this.record.pushes += 1;
  }

  sendBinary(conn, bytes) {
    if (conn.ws.readyState === conn.ws.OPEN) conn.ws.send(bytes, { binary: true });
  }

  // One text push: {"t": topic, "d": Base64 of the body}.
  textMessage(topic, bytes) {
    return JSON.stringify({ t: topic, d: Buffer.from(bytes).toString('base64') });
  }

  sendTextPush(conn, topic, n) {
    let message = null;
    if (topic.startsWith('quote/change')) {
      const counter = topic.split('/').slice(2).join('/') || 'ST/HK/700';
      message = this.textMessage(topic, schema.encode(schema.QuoteChange, fixtures.quoteChange(counter, n)));
    } else if (topic.startsWith('quote/markettime')) {
      const market = topic.split('/')[2] || 'HK';
      message = this.textMessage(topic, schema.encode(schema.MarketTime, fixtures.marketTime(market, n)));
    } else if (topic.startsWith('quote/marketclear')) {
      const m = fixtures.marketTime(topic.split('/')[2] || 'HK', n);
      const json = { ...m, timestamp: Number(m.timestamp), delay_timestamp: Number(m.delay_timestamp) };
      message = this.textMessage(topic, Buffer.from(JSON.stringify(json)));
    } else if (!QUIET_TOPICS.test(topic)) {
      message = this.textMessage(topic, Buffer.from(JSON.stringify({ topic, seq: n })));
    }
    if (message && conn.ws.readyState === conn.ws.OPEN) {
      conn.ws.send(message);
      this.record.text_pushes += 1;
    }
  }

  // ----- upgrades -----

  // Takes the upgrade requests of the two socket paths; false for any other path.
  handleUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const query = Object.fromEntries(url.searchParams);
    if (url.pathname === BINARY_PATH) {
      this.note(this.record.upgrades, { socket: 'binary', path: url.pathname, query, accepted: true });
      this.wss.handleUpgrade(req, socket, head, (ws) => this.openBinary(ws));
      return true;
    }
    if (url.pathname === TEXT_PATH) {
      const token = url.searchParams.get('token');
      const accepted = token !== null && this.textTokens.delete(token);
      if (token !== null) query.token = REDACTED;
      this.note(this.record.upgrades, { socket: 'text', path: url.pathname, query, accepted });
      if (!accepted) {
        socket.end('HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        return true;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.openText(ws));
      return true;
    }
    return false;
  }

  openBinary(ws) {
    const conn = { ws, n: ++this.connections, subs: new Map(), member_id: null };
    this.binary.add(conn);
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return this.note(this.record.bad, { socket: conn.n, error: 'text message on the binary socket' });
      this.onBinaryMessage(conn, data);
    });
    ws.on('close', () => this.binary.delete(conn));
    ws.on('error', () => this.binary.delete(conn));
  }

  openText(ws) {
    const conn = { ws, n: ++this.connections, topics: new Set() };
    this.text.add(conn);
    ws.on('message', (data, isBinary) => this.onTextMessage(conn, data, isBinary));
    ws.on('close', () => this.text.delete(conn));
    ws.on('error', () => this.text.delete(conn));
  }

  onTextMessage(conn, data, isBinary) {
    if (isBinary) return this.note(this.record.text, { socket: conn.n, binary: data.length });
    const raw = data.toString('utf8');
    let request;
    try {
      request = JSON.parse(raw);
    } catch {
      return this.note(this.record.text, { socket: conn.n, raw });
    }
    const topics = request && request.p && Array.isArray(request.p.topics) ? request.p.topics.map(String) : null;
    if ((request.a !== 'sub' && request.a !== 'unsub') || !topics) return this.note(this.record.text, { socket: conn.n, raw });
    this.note(this.record.text, { socket: conn.n, a: request.a, topics });
    for (const topic of topics) {
      if (request.a === 'sub') conn.topics.add(topic);
      else conn.topics.delete(topic);
    }
  }

  // ----- binary requests -----

  onBinaryMessage(conn, data) {
    let packet;
    try {
      packet = packets.readPacket(data);
    } catch (e) {
      return this.note(this.record.bad, { socket: conn.n, error: e.message });
    }
    if (packet.type !== 'request') return this.note(this.record.bad, { socket: conn.n, error: `unexpected ${packet.type} packet` });
    const entry = { socket: conn.n, command: packet.command, name: schema.commandName(packet.command), id: packet.id,
      timeout_in_ms: packet.timeout_in_ms };
    try {
      entry.metadata = Object.fromEntries(packets.decodeMetadata(packet.metadata));
    } catch (e) {
      entry.metadata_error = e.message;
    }
    const requestType = schema.requestType(packet.command);
    let body = {};
    try {
      if (requestType) body = schema.decode(requestType, packet.body);
    } catch (e) {
      entry.error = e.message;
      this.note(this.record.commands, entry);
      return this.reply(conn, packet, this.failure(400, `bad request body: ${e.message}`));
    }
    entry.body = { ...body };
    if (packet.command === 2 && 'token' in entry.body) entry.body.token = REDACTED;
    if (packet.command === 3 && 'session_id' in entry.body) entry.body.session_id = REDACTED;
    this.note(this.record.commands, entry);
    let answer;
    try {
      answer = this.answer(conn, packet.command, body);
    } catch (e) {
      answer = this.failure(500, `sim failed: ${e.message}`);
    }
    entry.status = answer.status;
    this.reply(conn, packet, answer);
  }

  failure(code, msg) {
    return { status: 3, body: schema.encode(schema.ErrorMessage, { code, msg }) };
  }

  success(command, object) {
    return { status: 0, body: schema.encode(schema.answerType(command), object) };
  }

  // Adds sub types to a connection's subscriptions; gives back the types refused.
  subscribe(conn, counter, types) {
    const rejected = [];
    for (const t of types || []) {
      if (this.settings.reject_sub_types.includes(t)) {
        rejected.push(t);
        continue;
      }
      if (!conn.subs.has(counter)) conn.subs.set(counter, new Set());
      conn.subs.get(counter).add(t);
    }
    return rejected;
  }

  newSession(member) {
    const id = `sim-session-${crypto.randomBytes(9).toString('hex')}`;
    this.noteSecret(id);
    this.sessions.set(id, { member_id: member, expires: Date.now() + Number(this.settings.session_expires_us) / 1000 });
    return id;
  }

  authResponse(sessionId) {
    return { session_id: sessionId, expires: String(this.settings.session_expires_us), user_quote: fixtures.userQuote(),
      quote_level_status: fixtures.quoteLevelStatus() };
  }

  answer(conn, command, body) {
    switch (command) {
      case 2: {
        const member = this.binaryOtps.get(body.token || '');
        if (member === undefined) return this.failure(401, 'invalid one-time password');
        this.binaryOtps.delete(body.token);
        conn.member_id = member;
        return this.success(command, this.authResponse(this.newSession(member)));
      }
      case 3: {
        const session = this.sessions.get(body.session_id || '');
        if (this.settings.refuse_reconnect || !session || session.expires <= Date.now()) {
          return this.failure(401, 'session expired');
        }
        session.expires = Date.now() + Number(this.settings.session_expires_us) / 1000;
        conn.member_id = session.member_id;
        return this.success(command, this.authResponse(body.session_id));
      }
      case 8: return this.success(command, {});
      case 10: return this.success(command, fixtures.quoteLevelStatus());
      case 16: {
        const pairs = [];
        const rejected = [];
        for (const pair of body.pairs || []) {
          const refused = this.subscribe(conn, pair.counter_id || '', pair.type);
          const kept = (pair.type || []).filter((t) => !refused.includes(t));
          if (kept.length) pairs.push({ type: kept, counter_id: pair.counter_id });
          if (refused.length) rejected.push({ type: refused, counter_id: pair.counter_id });
        }
        return this.success(command, { pairs, rejected });
      }
      case 17: {
        for (const pair of body.pairs || []) {
          const held = conn.subs.get(pair.counter_id || '');
          if (!held) continue;
          for (const t of pair.type || []) {
            if (t === 100) held.clear();
            else held.delete(t);
          }
          if (held.size === 0) conn.subs.delete(pair.counter_id || '');
        }
        return this.success(command, {});
      }
      case 18: case 29: {
        const counters = (body.securities || []).map((s) => s.counter_id || '');
        for (const counter of counters) this.subscribe(conn, counter, body.sub_type);
        const row = command === 18 ? fixtures.stockRow : fixtures.optionRow;
        return this.success(command, { securities: counters.map(row) });
      }
      case 19: case 28: case 33: {
        const counter = body.counter_id || '';
        this.subscribe(conn, counter, body.sub_type);
        const make = { 19: fixtures.stockDetail, 28: fixtures.optionDetail, 33: fixtures.warrantDetail }[command];
        return this.success(command, make(counter));
      }
      case 20: return this.success(command, fixtures.klines(body));
      case 31:
        this.subscribe(conn, body.counter_id || '', body.sub_type);
        return this.success(command, fixtures.trades(body));
      case 34: {
        const rejected = this.subscribe(conn, body.counter_id || '', body.sub_type);
        return this.success(command, fixtures.orderBook(body.counter_id || '', 1000 + this.tick, rejected));
      }
      default:
        return this.failure(404, `unknown command ${command}`);
    }
  }

  // Sends an answer, held, delayed or reordered as the settings say (never the session's own).
  reply(conn, packet, answer) {
    const bytes = packets.encodeResponse(packet.command, packet.id, answer.status, answer.body, { gzip: this.settings.gzip });
    const s = this.settings;
    if (!SESSION_COMMANDS.has(packet.command)) {
      if (s.hold === true || (Array.isArray(s.hold) && s.hold.includes(packet.command))) {
        this.held.push({ conn, bytes });
        return;
      }
      if (s.out_of_order > 0) {
        this.reordered.push({ conn, bytes });
        if (this.reordered.length < s.out_of_order) return;
        s.out_of_order = 0;
        const batch = this.reordered.reverse();
        this.reordered = [];
        for (const held of batch) this.sendBinary(held.conn, held.bytes);
        return;
      }
      if (s.delay_ms > 0) {
        setTimeout(() => this.sendBinary(conn, bytes), s.delay_ms);
        return;
      }
    }
    this.sendBinary(conn, bytes);
  }

  // ----- HTTP routes -----

  // Adds the one-time-password routes, the quote fallbacks and the control routes to the sim's
  // route table. `ok` and `fail` write the sim's JSON answers; `tokens` holds its session tokens.
  addRoutes(routes, { ok, fail, tokens }) {
    this.noteSecret = (value) => tokens.noteSecret(value);
    const refused = (socket, res) => {
      const refusal = this.refuseOtp[socket];
      if (!refusal || refusal.times <= 0) return false;
      refusal.times -= 1;
      fail(res, refusal.status, refusal.code, refusal.message);
      return true;
    };
    routes.set('/v1/socket/otp', (ctx) => {
      const member = tokens.valid(ctx.req.headers.authorization || '') ? '10001' : '0';
      this.note(this.record.otp, { socket: 'binary', member_id: member, refused: Boolean(this.refuseOtp.binary?.times) });
      if (refused('binary', ctx.res)) return;
      const otp = `otp-${crypto.randomBytes(12).toString('hex')}`;
      this.binaryOtps.set(otp, member);
      this.noteSecret(otp);
      ok(ctx.res, { otp, member_id: member });
    });
    routes.set('/v2/websocket/otp', (ctx) => {
      this.note(this.record.otp, { socket: 'text', refused: Boolean(this.refuseOtp.text?.times) });
      if (refused('text', ctx.res)) return;
      // Standard Base64: the token may hold "+" and "/", which the URL must carry encoded.
      const otp = crypto.randomBytes(15).toString('base64');
      this.textTokens.add(otp);
      this.noteSecret(otp);
      ok(ctx.res, { otp });
    });

    // HTTP fallbacks: the answer message inside an APIResponse envelope, as "application/proto".
    const proto = (ctx, answerName, object) => {
      const t = schema.type(schema.Q + answerName);
      const envelope = schema.encode(schema.APIResponse, {
        code: 0, message: '', data: { type_url: `type.googleapis.com/${schema.Q}${answerName}`, value: schema.encode(t, object) },
      });
      ctx.res.writeHead(200, { 'content-type': 'application/proto' });
      ctx.res.end(envelope);
    };
    const seenHttp = (ctx) => this.note(this.record.http, { method: ctx.req.method, path: ctx.url.pathname,
      query: Object.fromEntries(ctx.url.searchParams), accept: ctx.req.headers.accept || '', body: ctx.json });
    const fields = (answerName, row) => (ctx) => {
      seenHttp(ctx);
      const counters = ((ctx.json && ctx.json.securities) || []).map((s) => String((s && s.counter_id) || ''));
      proto(ctx, answerName, { securities: counters.map(row) });
    };
    const detail = (answerName, make) => (ctx) => {
      seenHttp(ctx);
      proto(ctx, answerName, make(ctx.url.searchParams.get('counter_id') || ''));
    };
    routes.set('/v2/quote/stock/fields', fields('GetStocksFieldsResponse', fixtures.stockRow));
    routes.set('/v1/quote/option/fields', fields('OptionFieldsResponse', fixtures.optionRow));
    routes.set('/v3/quote/stock/detail', detail('StockDetail', fixtures.stockDetail));
    routes.set('/v1/quote/option/detail', detail('OptionDetailResponse', fixtures.optionDetail));
    routes.set('/v1/quote/warrant/detail', detail('WarrantDetailResponse', fixtures.warrantDetail));

    // Control routes.
    const body = (ctx) => ctx.json || {};
    routes.set('/sim/quote/seen', (ctx) => ok(ctx.res, this.seen()));
    routes.set('/sim/quote/reset', (ctx) => {
      this.record = emptyRecord();
      this.settings = defaultSettings(this.initialPushInterval);
      this.refuseOtp = { binary: null, text: null };
      this.held = [];
      this.reordered = [];
      this.schedule();
      ok(ctx.res, {});
    });
    routes.set('/sim/quote/set', (ctx) => {
      const given = Object.entries(body(ctx));
      for (const [key, value] of given) {
        const problem = settingProblem(key, value);
        if (problem) return fail(ctx.res, 400, 400000, problem);
      }
      for (const [key, value] of given) this.settings[key] = value;
      this.schedule();
      ok(ctx.res, this.settings);
    });
    routes.set('/sim/quote/release', (ctx) => {
      const held = this.held;
      this.held = [];
      for (const h of held) this.sendBinary(h.conn, h.bytes);
      ok(ctx.res, { sent: held.length });
    });
    routes.set('/sim/quote/refuse_otp', (ctx) => {
      const b = body(ctx);
      const socket = b.socket === 'text' ? 'text' : 'binary';
      this.refuseOtp[socket] = { code: Number(b.code ?? 401005), status: Number(b.status ?? 200),
        message: String(b.message ?? 'token is invalid'), times: Number(b.times ?? 1) };
      ok(ctx.res, this.refuseOtp[socket]);
    });
    const sockets = (which) => [...(which === 'text' ? [] : this.binary), ...(which === 'binary' ? [] : this.text)];
    routes.set('/sim/quote/drop', (ctx) => {
      const list = sockets(body(ctx).socket || 'both');
      for (const conn of list) conn.ws.terminate();
      ok(ctx.res, { sent: list.length });
    });
    routes.set('/sim/quote/close', (ctx) => {
      const b = body(ctx);
      const list = sockets(b.socket || 'both');
      try {
        for (const conn of list) conn.ws.close(Number(b.code ?? 1000), String(b.reason ?? ''));
      } catch (e) {
        return fail(ctx.res, 400, 400000, e.message);
      }
      ok(ctx.res, { sent: list.length });
    });
    routes.set('/sim/quote/bad', (ctx) => {
      const bytes = badPacket(body(ctx).kind);
      if (!bytes) return fail(ctx.res, 400, 400000, `unknown kind ${body(ctx).kind}`);
      for (const conn of this.binary) this.sendBinary(conn, bytes);
      ok(ctx.res, { sent: this.binary.size });
    });
    routes.set('/sim/quote/push', (ctx) => {
      const b = body(ctx);
      const command = Number(b.command);
      if (!schema.PUSHES[command]) return fail(ctx.res, 400, 400000, `no push ${b.command}`);
      const n = ++this.tick;
      for (const conn of this.binary) this.sendPush(conn, command, String(b.counter_id || 'ST/HK/700'), n, b);
      ok(ctx.res, { sent: this.binary.size });
    });
    routes.set('/sim/quote/text', (ctx) => {
      const b = body(ctx);
      let message;
      if (b.binary) message = Buffer.from([1, 2, 3]);
      else if (b.raw !== undefined) message = String(b.raw);
      else if (typeof b.topic === 'string') message = this.textMessage(b.topic, Buffer.from(JSON.stringify(b.data ?? null)));
      else return fail(ctx.res, 400, 400000, 'give topic and data, raw or binary');
      let sent = 0;
      for (const conn of this.text) {
        if (conn.ws.readyState !== conn.ws.OPEN) continue;
        conn.ws.send(message, { binary: Boolean(b.binary) });
        sent += 1;
      }
      ok(ctx.res, { sent });
    });
  }

  seen() {
    const subscriptions = {};
    for (const conn of this.binary) {
      for (const [counter, types] of conn.subs) {
        subscriptions[counter] = [...new Set([...(subscriptions[counter] || []), ...types])].sort((a, b) => a - b);
      }
    }
    const topics = new Set();
    for (const conn of this.text) for (const t of conn.topics) topics.add(t);
    return { ...this.record, subscriptions, text_topics: [...topics].sort(), held: this.held.length,
      sockets: { binary: this.binary.size, text: this.text.size } };
  }

  close() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    for (const conn of [...this.binary, ...this.text]) conn.ws.terminate();
  }
}

// Why a setting cannot take that value, or null when it can.
function settingProblem(key, value) {
  const numbers = (v) => Array.isArray(v) && v.every((n) => Number.isInteger(n));
  const check = {
    push_interval_ms: (v) => Number.isFinite(v) && v >= 0,
    push_burst: (v) => Number.isInteger(v) && v >= 1,
    gzip: (v) => typeof v === 'boolean',
    hold: (v) => typeof v === 'boolean' || numbers(v),
    delay_ms: (v) => Number.isFinite(v) && v >= 0,
    out_of_order: (v) => Number.isInteger(v) && v >= 0,
    refuse_reconnect: (v) => typeof v === 'boolean',
    reject_sub_types: numbers,
    session_expires_us: (v) => Number.isInteger(v),
  }[key];
  if (!check) return `unknown setting ${key}`;
  return check(value) ? null : `bad value for ${key}: ${JSON.stringify(value)}`;
}

// Packets the engine must log and survive.
function badPacket(kind) {
  switch (kind) {
    case 'type5': return Buffer.from([0x05, 0x66, 0, 0, 0, 0, 1, 0]);
    case 'truncated': return Buffer.from([0x03, 0x66, 0, 0, 0, 0, 10, 8, 1, 16]);
    case 'gzip': return Buffer.from([0x23, 0x66, 0, 0, 0, 0, 4, 1, 2, 3, 4]);
    case 'body': return packets.encodePush(102, Buffer.from([0x0a, 0x05, 0x41]));
    case 'unknown_id': return packets.encodeResponse(19, 0xfffffff0, 0, Buffer.alloc(0));
    case 'unknown_command': return packets.encodePush(120, Buffer.from([8, 1]));
    default: return null;
  }
}

module.exports = { QuoteGateway, BINARY_PATH, TEXT_PATH, badPacket, pushesFor };
