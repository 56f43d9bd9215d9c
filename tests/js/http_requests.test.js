'use strict';
// httpNew, httpRequest, httpSetURL, httpSetHeader and httpGetFile against gateway-sim over HTTPS
// (the engine trusts the simulator's CA through SSL_CERT_FILE) and a node:http server of the test.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const http = require('node:http');
const { modulePath, sessionReaders, startEngineWithSim } = require('./helpers');

const m = require(modulePath);
const { settled } = sessionReaders(m);

let sim;
let plain;  // a node:http server: raw control over statuses and headers
let plainUrl;
let client;

test.before(async () => {
  // Before initEngine the engine has no application, so no client can be made.
  assert.throws(() => m.httpNew(JSON.stringify({ base_url: 'http://127.0.0.1:1' })), { message: 'app is not initialized' });

  sim = await startEngineWithSim(m, 'http-test');

  plain = http.createServer((req, res) => {
    if (req.url === '/moved') {
      res.writeHead(302, { location: `${sim.url}/files/hello.txt` });
      res.end();
      return;
    }
    if (req.url === '/odd-headers') {
      res.setHeader('x-plain', 'visible');
      res.setHeader('x-latin', Buffer.from('caf\xe9', 'latin1').toString('latin1'));
      res.end('ok');
      return;
    }
    res.writeHead(404, { 'content-type': 'text/html' });
    res.end('<h1>gone</h1>');
  });
  await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve));
  plainUrl = `http://127.0.0.1:${plain.address().port}`;

  client = m.httpNew(JSON.stringify({ base_url: sim.url, headers: { 'x-demo': 'yes', 'x-count': 5, 'x-flag': true, 'x-skip': {} } }));
});

test.after(async () => {
  plain?.close();
  await sim?.stop();
});

const request = (method, route, body, options = {}, on = client) =>
  m.httpRequest.call(on, method, route, typeof body === 'string' ? body : JSON.stringify(body), JSON.stringify(options));

// The test key table of the repository's build settings, for the desktop application in "sit".
const sitKey = crypto.createHash('sha256').update('api-key:pro:sit').digest('hex').slice(0, 32);

test('default and signing headers; the simulator verifies the signature', async () => {
  const answer = JSON.parse(await request('GET', '/v1/echo', { a: 1 }));
  assert.deepEqual(Object.keys(answer), ['data', 'headers'], 'JsApiResponse is {data, headers}');
  const { headers, signed } = answer.data;
  assert.equal(signed, true);
  assert.equal(headers['x-api-key'], sitKey);
  assert.match(headers['x-timestamp'], /^\d+\.\d{3}$/);
  assert.match(headers['x-api-signature'], /^[A-Za-z0-9+/]{43}=$/);
  assert.equal(headers['accept-language'], 'en');
  assert.match(headers['user-agent'], / engine\//);
  assert.equal(headers['x-demo'], 'yes');
  assert.equal(headers['x-count'], '5', 'numbers in the config headers become texts');
  assert.equal(headers['x-skip'], undefined, 'objects in the config headers are skipped');
  assert.equal(answer.headers['content-type'], 'application/json');
});

test('GET sends the body as the query; other methods send it as JSON', async () => {
  const cases = [
    ['GET', { a: 1, b: 'x y' }, { query: { a: '1', b: 'x y' }, body: '' }],
    ['GET', null, { query: {}, body: '' }],
    ['get', null, { method: 'GET', query: {}, body: '' }],
    ['POST', { b: 2, a: { y: [1, 'x'], x: true, z: null } }, { body: '{"b":2,"a":{"y":[1,"x"],"x":true,"z":null}}' }],
    ['PUT', { price: 1.5 }, { body: '{"price":1.5}' }],
    ['DELETE', { id: '42' }, { body: '{"id":"42"}' }],
    ['POST', null, { body: '' }],
  ];
  for (const [method, body, expected] of cases) {
    const { data } = JSON.parse(await request(method, '/v1/echo', body));
    const label = `${method} ${JSON.stringify(body)}`;
    assert.equal(data.method, expected.method ?? method, label);
    assert.equal(data.path, '/v1/echo', label);
    if ('query' in expected) assert.deepEqual(data.query, expected.query, label);
    assert.equal(data.body, expected.body, label);
    assert.equal(data.signed, true, label);
  }
});

// httpNew picks the service stack by the base URL: one holding "b-api" gets the admin back-end's
// layer (the session token, no key and no signature), any other the signing layer.
test('a "b-api" base URL gets the admin stack', async () => {
  const admin = m.httpNew(JSON.stringify({ base_url: `${sim.url}/b-api` }));
  m.httpSetSession.call(admin, 'token', 'admin-session');
  await settled(admin, 'token', { value: 'admin-session' });
  const { data } = JSON.parse(await request('GET', '/v1/echo', null, {}, admin));
  assert.equal(data.path, '/b-api/v1/echo');
  assert.equal(data.headers['x-api-key'], undefined);
  assert.equal(data.headers['x-api-signature'], undefined);
  assert.equal(data.headers.authorization, 'admin-session');
  m.httpSetSession.call(admin, 'token', '');
  await settled(admin, 'token', { rejected: 'not found' });

  const signing = JSON.parse(await request('GET', '/v1/echo', null));
  assert.equal(signing.data.signed, true);
  assert.equal(typeof signing.data.headers['x-api-signature'], 'string');
});

// Short argument texts are read into a fixed room, longer ones the usual way: texts around that
// room's size, ending in characters of every UTF-8 length, must arrive whole either way.
test('argument texts of any length arrive whole, multi-byte characters at the end included', async () => {
  for (const tail of ['', '\u00e9', '\u2713', '\u{1f600}']) {
    for (let pad = 490; pad <= 515; pad++) {
      const text = 'a'.repeat(pad) + tail;
      const label = `${pad} + ${JSON.stringify(tail)}`;
      const { data } = JSON.parse(await request('POST', '/v1/echo', { s: text }));
      assert.equal(data.body, JSON.stringify({ s: text }), label);
      const query = JSON.parse(await request('GET', `/v1/echo?q=${'q'.repeat(pad)}`, null, { headers: { 'x-long': 'v'.repeat(pad) } }));
      assert.equal(query.data.query.q, 'q'.repeat(pad), label);
      assert.equal(query.data.headers['x-long'], 'v'.repeat(pad), label);
    }
  }
});

test('request options: headers and meta texts, account channel, time-out forms', async () => {
  const { data } = JSON.parse(await request('GET', '/v1/echo', null, { headers: { 'x-opt': 'on', 'x-num': 7 }, timeout: '5s', keepalive: 'YES' }));
  assert.equal(data.headers['x-opt'], 'on');
  assert.equal(data.headers['x-num'], '7');
  for (const options of ['{}', '{"timeout":1500}', '{"timeout":1.5}', '{"timeout":"250"}', '{"keepalive":0}', '{"account_channel":null}']) {
    const answer = JSON.parse(await m.httpRequest.call(client, 'GET', '/v1/echo', 'null', options));
    assert.equal(answer.data.signed, true, options);
  }
});

test('unreadable arguments throw at once; no promise is made', () => {
  const cases = [
    [['GET', '/v1/echo', '', '{}'], /^EOF while parsing a value at line 1 column 0$/],
    [['GET', '/v1/echo', '{"a":', '{}'], /^EOF while parsing/],
    [['GET', '/v1/echo', 'null', ''], /^EOF while parsing a value/],
    [['GET', '/v1/echo', 'null', '[]'], /^invalid type: sequence, expected struct Options/],
    [['GET', '/v1/echo', 'null', '{"keepalive":null}'], /^invalid type: null, expected bool, number or string/],
    [['GET', '/v1/echo', 'null', '{"timeout":"2m"}'], /expected a time unit/],
    [['GET', '/v1/echo', 'null', '{"timeout":-1}'], /expected a positive number/],
    [['GET', '/v1/echo', 'null', '{"timeout":null}'], /^invalid type: null/],
    [['GET', '/v1/echo', 'null', '{"headers":{},"headers":{}}'], /^duplicate field `headers`/],
  ];
  for (const [args, message] of cases) assert.throws(() => m.httpRequest.call(client, ...args), { message }, JSON.stringify(args));
  assert.throws(() => m.httpRequest.call({}, 'GET', '/', 'null', '{}'), {
    name: 'TypeError',
    message: 'failed to downcast any to marketcore::http::JsHttp',
  });
  assert.throws(() => m.httpRequest.call(client, 'GET', '/'), { name: 'TypeError', message: 'not enough arguments' });
});

test('rejection texts: "message" first, then the error fields (raw text compared)', async () => {
  const rejection = (p) => p.then(() => assert.fail('resolved'), (text) => text);

  for (const method of ['PATCH', 'HEAD', '']) {
    assert.equal(
      await rejection(request(method, '/v1/echo', null)),
      `{"message":"","type":"http","status":499,"message":"unsupported HTTP Method '${method}'",` +
        `"detail":"unsupported HTTP Method '${method}'","code":40000,"trace_id":"","headers":{}}`,
    );
  }

  const text = await rejection(request('GET', '/sim/error', { status: 503, code: 500001, message: 'busy', detail: 'try later' }));
  assert.match(text, /^\{"message":"","type":"http","status":503,"message":"busy","detail":"try later","code":500001,"trace_id":"sim-[0-9a-f]{8}","headers":\{/);
  assert.equal(JSON.parse(text).data, undefined, 'a null data is left out');

  // A transport failure: the leading message is the code's display text.
  const dead = m.httpNew(JSON.stringify({ base_url: 'http://127.0.0.1:1' }));
  const refused = JSON.parse(await rejection(request('GET', '/x', null, {}, dead)));
  assert.deepEqual(Object.keys(refused), ['message', 'type', 'code', 'trace_id', 'error']);
  assert.equal(refused.type, 'request');
  assert.equal(refused.code, 40001);
  assert.notEqual(refused.message, '');
});

test('base URL and header changes: faults leave the client as it was', async () => {
  const other = m.httpNew(JSON.stringify({ base_url: sim.url }));
  const faults = [
    [() => m.httpSetURL.call(other, 'ftp://127.0.0.1/'), 'HTTP/HTTPS schema only'],
    [() => m.httpSetURL.call(other, `${sim.url}/?a=1`), "base url doesn't support query"],
    [() => m.httpSetURL.call(other, `${sim.url}/#top`), "base url doesn't support fragment"],
    [() => m.httpSetURL.call(other, 'not a url'), /^valid base url/],
    [() => m.httpSetHeader.call(other, 'bad name', 'x'), /^valid header key/],
    [() => m.httpSetHeader.call(other, 'x-ok', 'line\nbreak'), /^valid header value/],
    [() => m.httpNew(JSON.stringify({ base_url: 'ftp://127.0.0.1/' })), 'HTTP/HTTPS schema only'],
  ];
  for (const [fn, message] of faults) assert.throws(fn, { message }, String(fn));
  assert.equal(JSON.parse(await request('GET', '/v1/echo', null, {}, other)).data.signed, true);

  m.httpSetHeader.call(other, 'x-added', 'one');
  m.httpSetHeader.call(other, 'accept-language', '');
  let { headers } = JSON.parse(await request('GET', '/v1/echo', null, {}, other)).data;
  assert.equal(headers['x-added'], 'one');
  assert.equal(headers['accept-language'], undefined, 'an empty value removes the default header');

  m.httpSetURL.call(other, 'http://127.0.0.1:1');
  const moved = JSON.parse(await request('GET', '/v1/echo', null, {}, other).catch((t) => t));
  assert.equal(moved.type, 'request');
  m.httpSetURL.call(other, sim.url);
  ({ headers } = JSON.parse(await request('GET', '/v1/echo', null, {}, other)).data);
  assert.equal(headers['x-added'], 'one');
});

test('config records: array form, refused records', () => {
  assert.equal(typeof m.httpNew(JSON.stringify([sim.url, { 'x-a': '1' }])), 'object');
  const cases = [
    ['{"headers":{}}', /^invalid http config: missing field `base_url`/],
    ['[]', /^invalid http config: invalid length 0/],
    [JSON.stringify([sim.url, {}, '', 'extra']), /^invalid http config: trailing characters/],
    [`{"base_url":"${sim.url}","base_url":"${sim.url}"}`, /^invalid http config: duplicate field `base_url`/],
    [`{"base_url":"${sim.url}"} x`, /^invalid http config: trailing characters/],
  ];
  for (const [text, message] of cases) assert.throws(() => m.httpNew(text), { message }, text);
  assert.throws(() => m.httpNew(), { name: 'TypeError', message: 'not enough arguments' });
});

test('httpGetFile: 200 and 404 resolve with status, headers and bytes; other schemes reject', async () => {
  const ok = await m.httpGetFile.call(client, `${sim.url}/files/hello.txt`);
  assert.deepEqual(Object.keys(ok), ['status', 'headers', 'body']);
  assert.equal(ok.status, 200);
  assert.equal(ok.headers['x-file'], 'hello');
  assert.ok(ok.body instanceof ArrayBuffer);
  assert.equal(Buffer.from(ok.body).toString(), 'hello from gateway-sim\n');

  const missing = await m.httpGetFile.call(client, `${plainUrl}/nothing`);
  assert.equal(missing.status, 404);
  assert.equal(Buffer.from(missing.body).toString(), '<h1>gone</h1>');

  const moved = await m.httpGetFile.call(client, `${plainUrl}/moved`);
  assert.equal(moved.status, 200, 'redirects are followed, also to another origin');
  assert.equal(Buffer.from(moved.body).toString(), 'hello from gateway-sim\n');

  const odd = await m.httpGetFile.call(client, `${plainUrl}/odd-headers`);
  assert.equal(odd.headers['x-plain'], 'visible');
  assert.equal(odd.headers['x-latin'], undefined, 'a value that is not visible text is left out');

  // The file request carries none of the API's headers.
  const echo = await m.httpGetFile.call(client, `${sim.url}/v1/echo`);
  assert.equal(echo.status, 401, 'no x-api-key went out');

  for (const url of ['file:///etc/passwd', 'ftp://127.0.0.1/file', '/files/hello.txt', '']) {
    const reason = await m.httpGetFile.call(client, url).then(() => assert.fail(`resolved ${url}`), (e) => e);
    assert.equal(typeof reason, 'string', url);
    assert.notEqual(reason, '', url);
  }
});
