'use strict';
// Signed calls to a running gateway-sim from a test or the demo, without the engine: the quote
// gateway's control routes and any other route. Signed with the first of the repository's test
// keys, the way the engine signs.
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { expectedSignature, testKeys } = require('../server');

// `info` is the sim's address line {url, ca}. Returns {call, quote, seen, quoteSocketUrl, textSocketUrl}:
//   call(method, path, body = null, headers = {}) → {status, headers, body (Buffer), json}
//   quote(route, body = {}) → the JSON answer of POST /sim/quote/<route>
//   seen() → the data of GET /sim/quote/seen
//   quoteSocketUrl, textSocketUrl: the two socket URLs without a query ("wss://…/ws/quote")
function controlClient(info) {
  const [apiKey, apiSecret] = [...testKeys()][0];
  const ca = info.ca ? fs.readFileSync(info.ca) : undefined;
  const transport = info.url.startsWith('https:') ? https : http;

  function call(method, path, body = null, headers = {}) {
    const text = body === null ? '' : JSON.stringify(body);
    const signed = { 'x-api-key': apiKey, 'x-timestamp': String(Math.floor(Date.now() / 1000)), ...headers };
    signed['x-api-signature'] = expectedSignature(apiSecret, { method, url: path, headers: signed }, text);
    if (text) signed['content-type'] = 'application/json';
    return new Promise((resolve, reject) => {
      // A connection of its own for each call: a kept-alive one may have been closed by the sim's
      // idle time-out just as it is used again (after a caller's long pause, or a busy event loop),
      // and the call would fail with "socket hang up".
      const req = transport.request(`${info.url}${path}`, { method, headers: signed, ca, agent: false }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const all = Buffer.concat(chunks);
          let json = null;
          try {
            json = JSON.parse(all.toString('utf8'));
          } catch {
            // not JSON: a protocol-buffer answer
          }
          resolve({ status: res.statusCode, headers: res.headers, body: all, json });
        });
      });
      req.on('error', reject);
      req.end(text);
    });
  }

  const quote = async (route, body = {}) => (await call('POST', `/sim/quote/${route}`, body)).json;
  const seen = async () => (await call('GET', '/sim/quote/seen')).json.data;
  const socketBase = info.url.replace(/^http/, 'ws');
  return { call, quote, seen, quoteSocketUrl: `${socketBase}/ws/quote`, textSocketUrl: `${socketBase}/ws/text` };
}

module.exports = { controlClient };
