'use strict';
// Answers and pushes of the quote gateway, made from small fixtures: every field holds a value
// other than its default, so that a reader that drops or misplaces a field shows it. The four
// fixture securities are a stock, an ETF, an option and a warrant; any other counter gets an
// answer of the same shape for its product (options "OP", warrants "WT", the rest stocks).
const protobuf = require('protobufjs');
const { type, Q } = require('./schema');

const BIG_AMOUNT = '9007199254740993';  // 2^53 + 1: only survives as a 64-bit integer

const SECURITIES = {
  'ST/HK/700': { name: 'Harbour Digital', market: 'HK', tpl: 1, price: 388.4, currency: 'HKD', exchange: 'SEHK' },
  'ETF/HK/2800': { name: 'Harbour Tracker Fund', market: 'HK', tpl: 2, price: 26.12, currency: 'HKD', exchange: 'SEHK' },
  'OP/US/AAPL260116C150000': { name: 'Orchard 260116 150.0 Call', market: 'US', tpl: 20, price: 41.35, currency: 'USD',
    exchange: 'OPRA', underlying: 'ST/US/AAPL' },
  'WT/HK/12345': { name: 'Harbour Digital Call Warrant', market: 'HK', tpl: 31, price: 0.215, currency: 'HKD',
    exchange: 'SEHK', underlying: 'ST/HK/700' },
};

function productOf(counter) {
  return String(counter).split('/')[0];
}

function kindOf(counter) {
  const p = productOf(counter);
  return p === 'OP' ? 'option' : p === 'WT' ? 'warrant' : 'stock';
}

function security(counter) {
  const known = SECURITIES[counter];
  if (known) return known;
  const market = String(counter).split('/')[1] || 'HK';
  const product = productOf(counter);
  const tpl = { ETF: 2, OP: 20, WT: 31, IX: 4 }[product] ?? 1;
  return { name: `Sim ${counter}`, market, tpl, price: 10 + (hash(counter) % 900) / 10,
    currency: market === 'US' ? 'USD' : 'HKD', exchange: market === 'US' ? 'NASDAQ' : 'SEHK',
    underlying: market === 'US' ? 'ST/US/AAPL' : 'ST/HK/700' };
}

function hash(text) {
  let h = 7;
  for (const c of String(text)) h = (h * 31 + c.charCodeAt(0)) % 100003;
  return h;
}

const price = (value, digits = 3) => value.toFixed(digits);
const tradeStatus = (sec) => (sec.market === 'US' ? 202 : 105);

// ---------------------------------------------------------------------------------------------
// The generic filler: a value other than the default for every field, by field type and name.

const TEXTS = {
  currency: (s) => s.currency, exchange: (s) => s.exchange, stock_name: (s) => s.name, name: (s) => s.name,
  industry_name: () => 'Software', sub_market: (s) => `${s.market}_MAIN`, expire_date: () => '2026-01-16',
  last_trade_date: () => '2026-01-12', contract_type: () => 'AMERICAN', contract_size: () => '100',
  contract_multiplier: () => '100', direction: () => 'CALL', category: () => 'Call', trade_type: () => 'U',
  quote_level: () => 'LV2', trade_day: () => '2026-12-16', market: (s) => s.market, evicted_describe: () => 'evicted elsewhere',
  msg: () => 'sim', rise: () => '12', fall: () => '7', flatline: () => '3', type_url: () => '', sip_status: () => 'NORMAL',
  lang: () => 'en', alert_name: () => 'Price up 5%',
};
const TEXT_LISTS = {
  tags: ['hot', 'margin'], available_levels: ['LV1', 'LV2'], stock_derivatives: ['OP', 'WT'],
  brokers: ['1234', '5678'], change_values: ['5.01%', '388.400'],
};

function defaultText(field, sec, seed) {
  const name = field.name;
  if (TEXTS[name]) return TEXTS[name](sec);
  if (name.endsWith('counter_id')) {
    if (name === 'industry_counter_id') return `BK/${sec.market}/IN0${seed % 10}`;
    if (name === 'underlying_counter_id') return sec.underlying || 'ST/HK/700';
    return 'ST/HK/700';
  }
  // Decimal texts: prices, ratios, money amounts.
  return price(sec.price * (1 + (field.id % 17) / 100) + seed / 1000);
}

function scalar(field, sec, seed) {
  const id = field.id;
  switch (field.type) {
    case 'string': return defaultText(field, sec, seed);
    case 'bool': return true;
    case 'bytes': return Buffer.from([id, seed & 0xff]);
    case 'double': case 'float': return id + 0.5;
    case 'int32': case 'sint32': case 'sfixed32':
      if (field.name === 'trade_status') return tradeStatus(sec);
      if (field.name === 'price_level') return 1 + (seed % 3);
      return id * 3 + 1;
    case 'uint32': case 'fixed32':
      return field.name === 'price_level' ? 1 + (seed % 3) : id * 3 + 2;
    case 'int64': case 'sint64': case 'sfixed64':
      if (/timestamp|time$/.test(field.name)) return String(1765000000 + id * 60 + seed);
      return String(100000 + id * 10 + seed);
    case 'uint64': case 'fixed64':
      return String(20000 + id * 100 + seed);
    default: return null;
  }
}

function fill(t, sec, seed = 1, depth = 0) {
  const object = {};
  for (const field of t.fieldsArray) {
    field.resolve();
    const one = (n) => {
      if (field.resolvedType instanceof protobuf.Enum) {
        const values = Object.values(field.resolvedType.values).filter((v) => v !== 0);
        return values[(seed + n) % values.length];
      }
      if (field.resolvedType) return depth < 3 ? fill(field.resolvedType, sec, seed + n, depth + 1) : {};
      if (field.repeated && TEXT_LISTS[field.name]) return TEXT_LISTS[field.name][n % TEXT_LISTS[field.name].length];
      return scalar(field, sec, seed + n);
    };
    if (field.map) {
      object[field.name] = { zq: one(0), va: one(1) };
    } else if (field.repeated) {
      object[field.name] = [one(0), one(1)];
    } else {
      object[field.name] = one(0);
    }
  }
  return object;
}

// Order-book levels 1 and 2 at prices around the security's price.
function depths(sec, side, seed) {
  return [1, 2].map((level) => ({
    price_level: level, count: String(3 + level), volume: String(1000 * level + seed),
    price: price(sec.price + (side === 'bid' ? -1 : 1) * level * 0.2),
  }));
}

function brokers(seed) {
  return [1, 2].map((level) => ({ price_level: level, brokers: [`${1000 + seed}`, `${2000 + level}`] }));
}

// ---------------------------------------------------------------------------------------------
// Answers

function stockDetail(counter) {
  const sec = security(counter);
  const d = fill(type(`${Q}StockDetail`), sec, hash(counter) % 50);
  Object.assign(d, {
    counter_id: counter, stock_name: sec.name, tpl: sec.tpl, trade_status: tradeStatus(sec), last_done: price(sec.price),
    amount: BIG_AMOUNT, bid_depths: depths(sec, 'bid', 1), ask_depths: depths(sec, 'ask', 1),
    overnight_bid_depths: depths(sec, 'bid', 2), overnight_ask_depths: depths(sec, 'ask', 2),
    bid_brokers: brokers(1), ask_brokers: brokers(2),
  });
  d.ah_premium.counter_id = 'ST/SH/600700';
  d.adr_rate.counter_id = 'ST/US/HRBR';
  return d;
}

function optionDetail(counter) {
  const sec = security(counter);
  const d = fill(type(`${Q}OptionDetailResponse`), sec, hash(counter) % 50);
  Object.assign(d, { counter_id: counter, stock_name: sec.name, tpl: 20, trade_status: tradeStatus(sec),
    last_done: price(sec.price), bid_depths: depths(sec, 'bid', 1), ask_depths: depths(sec, 'ask', 1) });
  return d;
}

function warrantDetail(counter) {
  const sec = security(counter);
  const d = fill(type(`${Q}WarrantDetailResponse`), sec, hash(counter) % 50);
  Object.assign(d, { counter_id: counter, stock_name: sec.name, tpl: 31, trade_status: tradeStatus(sec),
    last_done: price(sec.price), bid_depths: depths(sec, 'bid', 1), ask_depths: depths(sec, 'ask', 1),
    bid_brokers: brokers(1), ask_brokers: brokers(2) });
  return d;
}

function stockRow(counter) {
  const sec = security(counter);
  const t = type(`${Q}GetStocksFieldsResponse.Security`);
  const row = fill(t, sec, hash(counter) % 50);
  Object.assign(row, { counter_id: counter, sub_market: `${sec.market}_MAIN` });
  Object.assign(row.field, { trade_status: tradeStatus(sec), last_done: price(sec.price), stock_name: sec.name,
    stock_template: sec.tpl, currency: sec.currency,
    bid_depths: depths(sec, 'bid', 1), ask_depths: depths(sec, 'ask', 1), bid_brokers: brokers(1), ask_brokers: brokers(2),
    industry_counter_id: `BK/${sec.market}/IN01` });
  if (counter === 'ST/HK/700') row.field.amount = BIG_AMOUNT;
  row.field.ah_premium.counter_id = 'ST/SH/600700';
  return row;
}

function optionRow(counter) {
  const sec = security(counter);
  const row = fill(type(`${Q}OptionFieldsResponse.Security`), sec, hash(counter) % 50);
  Object.assign(row, { counter_id: counter, sub_market: `${sec.market}_OPT` });
  Object.assign(row.field, { trade_status: tradeStatus(sec), last_done: price(sec.price), stock_template: 20,
    bid_depths: depths(sec, 'bid', 1), ask_depths: depths(sec, 'ask', 1) });
  return row;
}

// The detail answer of a counter: [command's answer message name, object].
function detailOf(counter) {
  switch (kindOf(counter)) {
    case 'option': return ['OptionDetailResponse', optionDetail(counter)];
    case 'warrant': return ['WarrantDetailResponse', warrantDetail(counter)];
    default: return ['StockDetail', stockDetail(counter)];
  }
}

function klines(request) {
  const sec = security(request.counter_id || 'ST/HK/700');
  const count = Math.min(Math.max(Number(request.line_num || 3), 1), 500);
  const start = Number(request.timestamp || 1765000000) - count * 60;
  const rows = [];
  for (let i = 0; i < count; i++) {
    const open = sec.price + i * 0.1;
    rows.push({ close: price(open + 0.05), open: price(open), low: price(open - 0.2), high: price(open + 0.3),
      amount: String(10000 + i), balance: price((open + 0.05) * (10000 + i), 2), turnover_rate: '0.012',
      timestamp: String(start + i * 60), factor_a: '1.01', factor_b: '-0.02', prev_close: price(open - 0.05),
      trade_session: 1 + (i % 3) });
  }
  return { klines: rows, algorithm: 2 };
}

function trades(request) {
  const sec = security(request.counter_id || 'ST/HK/700');
  const count = Math.min(Math.max(Number(request.count || 2), 1), 200);
  const rows = [];
  for (let i = 0; i < count; i++) {
    rows.push({ sequence_id: String(Number(request.last_sequence_id || 5000) + i + 1), price: price(sec.price + i * 0.01),
      amount: i === 0 ? BIG_AMOUNT : String(100 * (i + 1)), timestamp: String(1765000000 + i),
      trade_type: 'U', direction: 1 + (i % 2), exchange_id: 7, trade_session: 1 + (i % 4) });
  }
  return { trades: rows, amount_precision: 2, display_exchange: true };
}

function orderBookArray(sec, side, seed) {
  return {
    total_volume: String(30000 + seed),
    orders: [1, 2].map((level) => ({
      price_level: level, price: price(sec.price + (side === 'bid' ? -1 : 1) * level * 0.01), volume: String(1000 * level),
      details: [{ id: String(900000 + level), volume: String(400 * level), mp_id: String(77 + level) },
        { id: String(910000 + level), volume: String(600 * level), mp_id: String(88 + level) }],
    })),
  };
}

function orderBook(counter, sequence, rejected = []) {
  const sec = security(counter);
  return { counter_id: counter, sequence: String(sequence), asks: orderBookArray(sec, 'ask', 1),
    bids: orderBookArray(sec, 'bid', 2), rejected };
}

function quoteLevelStatus() {
  return { is_evicted: true, evicted_describe: 'signed in on another device',
    evicted_level_detail: [{ sub_market: 'HK_MAIN', market: 'HK' }, { sub_market: 'US_MAIN', market: 'US' }] };
}

function userQuote() {
  const t = type(`${Q}UserQuote`);
  return fill(t, SECURITIES['ST/HK/700'], 3);
}

// ---------------------------------------------------------------------------------------------
// Pushes: the message of one push command for a counter, at tick n (prices move with n).

// fill() gives the same fields for the same type, counter and seed, and it is the costliest part of
// a push: pushes reuse what it made, each changing only a copy of the top level.
const pushFills = new Map();
function pushFill(t, counter, sec, seed) {
  const key = `${t.fullName}|${counter}|${seed}`;
  let filled = pushFills.get(key);
  if (!filled) {
    filled = fill(t, sec, seed);
    if (pushFills.size < 10000) pushFills.set(key, filled);
  }
  return { ...filled };
}

function pushBody(command, counter, n, extra = {}) {
  const sec = security(counter);
  const last = price(sec.price + ((n % 20) - 10) * 0.01);
  const now = String(Math.floor(Date.now() / 1000));
  const sequence = String(1000 + n);
  switch (command) {
    case 100: case 101:
      return { market_status: [{ sub_market: `${sec.market}_MAIN`, trade_status: tradeStatus(sec), timestamp: now,
        delay_trade_status: tradeStatus(sec), delay_timestamp: String(Number(now) - 900), sub_status: 2, delay_sub_status: 3 }] };
    case 102: case 103: case 106: case 107: {
      const t = type(Q + { 102: 'QuoteDetail', 103: 'QuoteList', 106: 'QuoteOptionPrice', 107: 'QuoteOptionListPrice' }[command]);
      const body = pushFill(t, counter, sec, n % 50);
      Object.assign(body, { counter_id: counter, last_done: last, trade_status: tradeStatus(sec), timestamp: now,
        sequence, open: price(sec.price) });
      if (command === 102 || command === 103) Object.assign(body, { rise: '12', fall: '7', flatline: '3', quote_src: 7 });
      if (command === 102) body.total_amount = BIG_AMOUNT;
      return body;
    }
    case 104:
      return { counter_id: counter, bid_depths: depths(sec, 'bid', n), ask_depths: depths(sec, 'ask', n), timestamp: now,
        sequence, quote_src: 7 };
    case 105:
      return { counter_id: counter, sequence, bid_brokers: brokers(n % 9), ask_brokers: brokers(n % 7) };
    case 108:
      return { counter_id: counter, quote_src: 7, trades: [{ price: last, amount: String(100 + n), timestamp: now,
        direction: 2, trade_type: 'U', sequence, exchange_id: 7, trade_session: extra.trade_session ?? 3 }] };
    case 109: case 110: {
      const book = orderBook(counter, 1000 + n);
      delete book.rejected;
      return book;
    }
    default:
      throw new Error(`no push ${command}`);
  }
}

// Text socket bodies.
function quoteChange(counter, n) {
  const sec = security(counter);
  return { counter_id: counter, name: sec.name, alert_time: String(1765000000 + n), id: n === 0 ? '18446744073709551615' : String(n),
    emotion: 1, alert_type: 3, alert_name: 'Price up 5%', change_values: ['5.01%', price(sec.price)], today_count: 2 + n, lang: 'en' };
}

function marketTime(market, n) {
  return { market, trade_status: market === 'US' ? 202 : 105, timestamp: String(1765000000 + n), delay_trade_status: 106,
    delay_timestamp: String(1764999100 + n), sub_status: 2, delay_sub_status: 3 };
}

module.exports = {
  BIG_AMOUNT, SECURITIES, kindOf, security, fill, detailOf, stockDetail, optionDetail, warrantDetail, stockRow, optionRow, klines, trades, orderBook,
  quoteLevelStatus, userQuote, pushBody, quoteChange, marketTime,
};
