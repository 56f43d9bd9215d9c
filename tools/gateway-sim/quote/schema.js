'use strict';
// The gateway's messages, read with protobufjs from the repository's .proto files, and the
// command table: which request and answer message each command carries.
const fs = require('node:fs');
const path = require('node:path');
const protobuf = require('protobufjs');

const protoDir = path.resolve(__dirname, '..', '..', '..', 'engine', 'proto');
const Q = 'zq.quote.gateway.';

// Every .proto file of the engine's proto folder, so that the text socket's messages are found
// there too once they exist; a file that does not load on its own is skipped.
function loadRoot() {
  const root = new protobuf.Root();
  const files = fs.readdirSync(protoDir).filter((f) => f.endsWith('.proto')).sort()
    .map((f) => path.join(protoDir, f));
  for (const file of files) {
    try {
      root.loadSync(file, { keepCase: true });
    } catch (e) {
      if (/gateway(_quote)?\.proto$/.test(file)) throw e;
    }
  }
  root.resolveAll();
  return root;
}

const root = loadRoot();
const type = (name) => root.lookupType(name);

// The first message type of that short name anywhere in the loaded files.
function findType(name, ns = root) {
  for (const nested of ns.nestedArray || []) {
    if (nested instanceof protobuf.Type && nested.name === name) return nested;
    if (nested.nestedArray) {
      const found = findType(name, nested);
      if (found) return found;
    }
  }
  return null;
}

// The text socket's two protocol-buffer bodies: the repository's own when a .proto defines them,
// else these definitions of the same fields.
function textType(name, fields) {
  const own = findType(name);
  if (own && fields.every(([field, id]) => own.fields[field] && own.fields[field].id === id)) return own;
  const t = new protobuf.Type(name);
  for (const [field, id, kind, rule] of fields) t.add(new protobuf.Field(field, id, kind, rule));
  new protobuf.Root().define('sim.text').add(t);
  return t;
}

const QuoteChange = textType('QuoteChange', [
  ['counter_id', 1, 'string'], ['name', 2, 'string'], ['alert_time', 3, 'int64'], ['id', 4, 'uint64'],
  ['emotion', 5, 'int32'], ['alert_type', 6, 'int32'], ['alert_name', 7, 'string'],
  ['change_values', 8, 'string', 'repeated'], ['today_count', 9, 'int32'], ['lang', 10, 'string'],
]);
const MarketTime = textType('MarketTime', [
  ['market', 1, 'string'], ['trade_status', 2, 'int32'], ['timestamp', 3, 'int64'],
  ['delay_trade_status', 4, 'int32'], ['delay_timestamp', 5, 'int64'], ['sub_status', 6, 'int32'],
  ['delay_sub_status', 7, 'int32'],
]);

// Command number → name, request message, answer message (null: no body).
const COMMANDS = {
  2: ['Authenticate', 'AuthRequest', 'AuthResponse'],
  3: ['Reconnect', 'ReconnectRequest', 'AuthResponse'],
  8: ['SetMetaData', 'SetMetaDataRequest', 'SetMetaDataResponse'],
  10: ['QuoteLevelStatus', null, 'QuoteLevelStatus'],
  16: ['SubscribeQuote', 'SubscribeRequest', 'SubscribeResponse'],
  17: ['UnsubscribeQuote', 'UnsubscribeRequest', 'UnsubscribeResponse'],
  18: ['QuoteList', 'GetStocksFieldsRequest', 'GetStocksFieldsResponse'],
  19: ['QuoteDetail', 'SecurityDetailRequest', 'StockDetail'],
  20: ['QuoteKline', 'KlineRequest', 'KlineResponse'],
  28: ['QuoteOptionDetail', 'SecurityDetailRequest', 'OptionDetailResponse'],
  29: ['QuoteOptionList', 'OptionFieldsRequest', 'OptionFieldsResponse'],
  31: ['QuoteTrade', 'GetTradesRequest', 'GetTradesResponse'],
  33: ['QuoteWarrantDetail', 'SecurityDetailRequest', 'WarrantDetailResponse'],
  34: ['QuoteOrderBook', 'OrderBookRequest', 'OrderBookResponse'],
};

// Push command → name and message.
const PUSHES = {
  100: ['PushSubMarketClear', 'QuoteMarketTime'],
  101: ['PushSubMarketTime', 'QuoteMarketTime'],
  102: ['PushPrice', 'QuoteDetail'],
  103: ['PushListPrice', 'QuoteList'],
  104: ['PushDepth', 'QuoteDepth'],
  105: ['PushBroker', 'BrokerList'],
  106: ['PushOptionPrice', 'QuoteOptionPrice'],
  107: ['PushOptionListPrice', 'QuoteOptionListPrice'],
  108: ['PushTrade', 'QuoteTrades'],
  109: ['PushOrderBook', 'PushOrderBook'],
  110: ['PushOrderBookBrief', 'PushOrderBook'],
};

const commandName = (n) => (COMMANDS[n] || PUSHES[n] || [`Other(${n})`])[0];
const requestType = (n) => (COMMANDS[n] && COMMANDS[n][1] ? type(Q + COMMANDS[n][1]) : null);
const answerType = (n) => (COMMANDS[n] ? type(Q + COMMANDS[n][2]) : null);
const pushType = (n) => type(Q + PUSHES[n][1]);

const ErrorMessage = type('gateway.Error');
const APIResponse = type('gateway.APIResponse');

function encode(t, object) {
  return Buffer.from(t.encode(t.fromObject(object)).finish());
}

// Plain object of a decoded message: 64-bit integers as decimal texts, enumerations as numbers,
// bytes as Base64, defaults left out.
function toPlain(t, message) {
  return t.toObject(message, { longs: String, enums: Number, bytes: String });
}

function decode(t, bytes) {
  return toPlain(t, t.decode(bytes));
}

module.exports = {
  root, type, Q, COMMANDS, PUSHES, commandName, requestType, answerType, pushType,
  ErrorMessage, APIResponse, QuoteChange, MarketTime, encode, decode, toPlain,
};
