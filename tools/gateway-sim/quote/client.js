'use strict';
// A plain client of the binary quote socket: the packet codec and protobufjs over `ws`, nothing of
// the engine. The tests drive the sim with it, and it is the baseline a benchmark can hold the
// engine against.
const WebSocket = require('ws');
const packets = require('./packets');
const schema = require('./schema');

class BinaryQuoteClient {
  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.waiting = new Map();   // request id → resolve(response packet)
    this.pushes = [];           // push packets, as read
    this.raw = [];              // every binary message, as received
    this.waiters = [];
    ws.on('message', (data) => this.onMessage(Buffer.from(data)));
  }

  // Opens `url` (wss://…/ws/quote?…); `ca` is the sim's CA certificate (bytes).
  static async open(url, { ca } = {}) {
    const ws = new WebSocket(url, { ca });
    await new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
    });
    return new BinaryQuoteClient(ws);
  }

  onMessage(bytes) {
    this.raw.push(bytes);
    let packet = null;
    try {
      packet = packets.readPacket(bytes);
    } catch {
      // kept in `raw` only
    }
    if (packet && packet.type === 'response' && this.waiting.has(packet.id)) {
      const resolve = this.waiting.get(packet.id);
      this.waiting.delete(packet.id);
      resolve(packet);
    } else if (packet && packet.type === 'push') {
      this.pushes.push(packet);
    }
    for (const wake of this.waiters.splice(0)) wake();
  }

  // Resolves with the first truthy value of `check()`, tried now and after every message; fails
  // after `ms` milliseconds.
  until(check, what, ms = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
      const poll = () => {
        const value = check();
        if (!value) return this.waiters.push(poll);
        clearTimeout(timer);
        resolve(value);
      };
      poll();
    });
  }

  // Sends one request; gives its id and a promise of the response packet.
  send(command, body = {}, metadata = { 'uber-trace-id': 'sim-client:1' }) {
    const id = this.nextId++;
    const t = schema.requestType(command);
    const bytes = t ? schema.encode(t, body) : Buffer.alloc(0);
    const answer = new Promise((resolve) => this.waiting.set(id, resolve));
    this.ws.send(packets.encodeRequest(command, id, bytes, { metadata }));
    return { id, answer };
  }

  // The decoded answer, or {status, error: {code, msg}} when the gateway refused the request.
  async request(command, body = {}) {
    const packet = await this.send(command, body).answer;
    if (packet.status !== 0) return { status: packet.status, error: schema.decode(schema.ErrorMessage, packet.body) };
    return schema.decode(schema.answerType(command), packet.body);
  }

  authenticate(otp) {
    return this.request(2, { token: otp, accept_language: 'en', support_overnight: true, client_features: { a: '1' } });
  }

  // The decoded body of a push packet.
  static pushData(packet) {
    return schema.decode(schema.pushType(packet.command), packet.body);
  }

  close() {
    this.ws.terminate();
  }
}

module.exports = { BinaryQuoteClient };
