'use strict';
// The binary quote socket's packet codec: one packet per WebSocket binary message.
//
// Header byte: bits 7-6 unused, bit 5 gzip (the body is a gzip stream), bit 4 unused, bits 3-0
// the packet type (1 request, 2 response, 3 push). Then, big-endian:
//   request   command u8, id u32, timeout_in_ms u16, metadata_len u16, body_len u24, metadata, body
//   response  command u8, id u32, status u8,        metadata_len u16, body_len u24, metadata, body
//   push      command u8,                            metadata_len u16, body_len u24, metadata, body
// Metadata: key and value texts, each behind a length prefix of one byte (0..127) or two bytes
// with the top bit set (128..32767).
const zlib = require('node:zlib');

const TYPE = { request: 1, response: 2, push: 3 };
const GZIP_BIT = 0x20;

function lengthPrefix(n) {
  if (n < 0x80) return Buffer.from([n]);
  if (n <= 0x7fff) return Buffer.from([0x80 | (n >> 8), n & 0xff]);
  throw new Error('header too long');
}

// One metadata block from an object's entries (or an array of [key, value] pairs), in order.
function encodeMetadata(entries) {
  const pairs = Array.isArray(entries) ? entries : Object.entries(entries || {});
  const parts = [];
  for (const [key, value] of pairs) {
    for (const text of [key, value]) {
      const bytes = Buffer.from(String(text), 'utf8');
      parts.push(lengthPrefix(bytes.length), bytes);
    }
  }
  return Buffer.concat(parts);
}

// The pairs of a metadata block, in order; a block that ends inside a text throws.
function decodeMetadata(block) {
  const pairs = [];
  let at = 0;
  const text = () => {
    if (at >= block.length) throw new Error('metadata ends inside a length');
    let n = block[at++];
    if (n & 0x80) {
      if (at >= block.length) throw new Error('metadata ends inside a length');
      n = ((n & 0x7f) << 8) | block[at++];
    }
    if (at + n > block.length) throw new Error('metadata ends inside a text');
    const value = block.subarray(at, at + n).toString('utf8');
    at += n;
    return value;
  };
  while (at < block.length) {
    const key = text();
    pairs.push([key, text()]);
  }
  return pairs;
}

function u24(n) {
  if (n > 0xffffff) throw new Error('body too long');
  return [(n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
}

function u32(n) {
  return [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
}

function u16(n) {
  if (n > 0xffff) throw new Error('field too wide');
  return [(n >> 8) & 0xff, n & 0xff];
}

function prepare(body, metadata, gzip) {
  const raw = Buffer.from(body || []);
  return {
    body: gzip ? zlib.gzipSync(raw) : raw,
    meta: Buffer.isBuffer(metadata) ? metadata : encodeMetadata(metadata),
  };
}

function encodeRequest(command, id, body, { timeoutMs = 60000, metadata = {}, gzip = false } = {}) {
  const { body: b, meta } = prepare(body, metadata, gzip);
  const head = Buffer.from([TYPE.request | (gzip ? GZIP_BIT : 0), command & 0xff, ...u32(id), ...u16(timeoutMs),
    ...u16(meta.length), ...u24(b.length)]);
  return Buffer.concat([head, meta, b]);
}

function encodeResponse(command, id, status, body, { metadata = {}, gzip = false } = {}) {
  const { body: b, meta } = prepare(body, metadata, gzip);
  const head = Buffer.from([TYPE.response | (gzip ? GZIP_BIT : 0), command & 0xff, ...u32(id), status & 0xff,
    ...u16(meta.length), ...u24(b.length)]);
  return Buffer.concat([head, meta, b]);
}

function encodePush(command, body, { metadata = {}, gzip = false } = {}) {
  const { body: b, meta } = prepare(body, metadata, gzip);
  const head = Buffer.from([TYPE.push | (gzip ? GZIP_BIT : 0), command & 0xff, ...u16(meta.length), ...u24(b.length)]);
  return Buffer.concat([head, meta, b]);
}

// Reads one message. Returns {type: 'request'|'response'|'push', gzip, command, id, timeout_in_ms,
// status, metadata (bytes), body (bytes, inflated when the gzip bit is set)}; throws a reader
// error otherwise (unknown type, message too short, a body that does not inflate).
function readPacket(message) {
  const buf = Buffer.from(message);
  let at = 0;
  const need = (n) => {
    if (at + n > buf.length) throw new Error(`Not enough data, need ${n * 8} bits (or ${n} bytes)`);
  };
  const take = (n) => {
    need(n);
    let v = 0;
    for (let i = 0; i < n; i++) v = v * 256 + buf[at++];
    return v;
  };
  const header = take(1);
  const kind = header & 0x0f;
  const gzip = (header & GZIP_BIT) !== 0;
  const name = Object.keys(TYPE).find((k) => TYPE[k] === kind);
  if (!name) throw new Error(`Parse error: Could not match enum variant id = ${kind} on enum \`PacketType\``);
  const packet = { type: name, gzip, command: take(1) };
  if (name !== 'push') packet.id = take(4);
  if (name === 'request') packet.timeout_in_ms = take(2);
  if (name === 'response') {
    const status = take(1);
    packet.status = status > 8 ? 100 : status;
  }
  const metadataLen = take(2);
  const bodyLen = take(3);
  need(metadataLen);
  packet.metadata = buf.subarray(at, at + metadataLen);
  at += metadataLen;
  need(bodyLen);
  const body = buf.subarray(at, at + bodyLen);
  packet.body = gzip ? zlib.gunzipSync(body) : body;
  return packet;
}

module.exports = { TYPE, encodeMetadata, decodeMetadata, encodeRequest, encodeResponse, encodePush, readPacket };
