'use strict';
// gateway-sim: the account's portfolio routes (overview, fund and bond holdings, the finance
// records) and the control routes every API route answers through:
//
//   GET  /sim/routes/seen              {"counts": {path: n}, "requests": [{method, path, headers}]}
//                                      (the last 200 requests; control routes are not counted)
//   POST /sim/routes/reset             forgets counts, requests, errors and holds
//   POST /sim/routes/set               {"path": p, "error": {"status", "code", "message", "times", "aaid"} | null,
//                                       "hold": true | false}
//                                      an error answers the route `times` times (every time
//                                      without `times`), only requests whose "x-target-aaid" is
//                                      `aaid` when one is given; with "raw" the body is that text
//                                      as it is (garbage on demand); a hold keeps its answers until
//                                      released
//   POST /sim/routes/release           {"path": p}: answers the held requests of p and stops holding
//
// The fixture account (channel "zq", aaid "20001") holds a stock (ST/HK/700), a US option
// (OP/US/AAPL240119C150000, underlying ST/US/AAPL) and a fund (UT/HK/X1).

const controlPrefix = '/sim/routes/';
const keptRequests = 200;

const account = {
  account_no: 'ZQ-1', available_cash: '100000.5', channel_currency: 'HKD', credit_limit: '0',
  credit_limit_update_time: '1700000000', f_indicator: 'NO', initial_margin: '0', interest_update_time: 0,
  maintenance_margin: '0', margin_call: '0', margin_within_day: '0', max_purchase: '100000', t_times: 0,
  today_pl: '12.5', cash_balance: [
    { currency: 'HKD', total_amount: '100000.5', balance: '100000.5', external_amount: '0', frozen_buy_cash: '0' },
  ],
};

const stockHold = {
  achieves_diluted_pl: '150', achieves_diluted_pl_percent: '4.2%', achieves_pl: '150', achieves_pl_percent: '4.2%',
  available_quantity: '100', average_cost: '350.5', counter_id: 'ST/HK/700', currency: 'HKD',
  diluted_avg_cost: '350.5', last_done: '352', market: 'HK', market_price: '352', name: 'Tencent', plevel: '1',
  pretrade_close: '0', pretrade_stock_invest_of_today: '0', pretrade_today_pl: '--', prev_close: '350',
  night_last_done: '0', night_prev_close: '0', quantity: '100', settled_unavailable: '0', unsettle_unavailable: '0',
  security_name: 'TENCENT', stock_invest_of_today: '0', sum_invest: '35050', today_pl: '200', trade_status: 108,
  position_sign: '1', underlying_counter_id: '', underlying_counter_id_name: '', strike_price: '', expiry_date: '',
};

const usOption = {
  achieves_diluted_pl: '1', achieves_diluted_pl_percent: '1%', achieves_pl: '1', achieves_pl_percent: '1%',
  available_quantity: '2', average_cost: '1.5', contract_multiplier: '100', counter_id: 'OP/US/AAPL240119C150000',
  currency: 'USD', diluted_avg_cost: '1.5', due_date: '2024-01-19', last_done: '2', market: 'US',
  name: 'AAPL 240119 150.0 Call', prev_close: '1.8', quantity: '2', settled_unavailable: '0',
  unsettle_unavailable: '0', security_name: 'AAPL C', stock_invest_of_today: '0', strike_price: '150',
  sum_invest: '300', today_pl: '40.0', trade_status: 202, type: 'call', underlying_stock_code: 'AAPL',
  underlying_counter_id: 'ST/US/AAPL', underlying_counter_id_name: 'Apple',
};

const fundHold = {
  counter_id: 'UT/HK/X1', name: 'Sim Money Fund', currency: 'HKD', recent_trading_day: '2026-12-15',
  amount: '1000', recent_profit: '1', holding_profit: '2', sum_recent_profit: '3', holding_units: '10',
  freeze_units: '0', isin: 'HK0000000001', close_price: '100.00', price_time: '2026-12-15',
  settled_unavailable: '0', unsettle_unavailable: '0',
};

const group = (list) => ({ list, pending_buy_orders: '', recent_trading_day: '', sold_pending_credit_orders: '' });

const risk = (currency, total) => ({
  account_risk_status: 0, total_asset: total, im_margin: '1', mm_margin: '1', fm_margin: '1.0', warning_val: '1',
  available_buy_limit: '1000.0', max_buy_limit: '1000', main_currency: currency,
});

function install(routes, { ok, fail, channelOf }) {
  const counts = new Map();
  const requests = [];
  const errors = new Map();  // path -> [{ status, code, message, times, aaid }]
  const holds = new Map();   // path -> [answer closures] while held

  const reset = () => {
    counts.clear();
    requests.length = 0;
    errors.clear();
    for (const waiting of holds.values()) for (const answer of waiting) answer();
    holds.clear();
  };

  routes.set('/v5/portfolio/detail', (ctx) => ok(ctx.res, {
    account_channel: channelOf(ctx),
    account,
    stockhold: { holdings: [stockHold] },
    us_option: { holdings: [usOption] },
  }));
  routes.set('/v1/portfolio/fund_bond/general', (ctx) => ok(ctx.res, {
    fund_list: group([fundHold]), bond_list: group([]), other_list: group([]),
  }));
  routes.set('/v2/app/risk/account_finance/query', (ctx) => ok(ctx.res, {
    allow_adjust: true, credit_coefficient: '0.5', is_wait_review: false, main_currency: 'HKD',
    max_credit_amount: '1000', total_asset: '136000', total_finance_amount: '0', used_finance_amount: '0',
    used_finance_list: [],
  }));
  routes.set('/v1/credit/trade_credit/query', (ctx) => ok(ctx.res, { currency: 'HKD', trade_credit: '--', expired_at: '0' }));
  routes.set('/v4/portfolio/cash_info', (ctx) => ok(ctx.res, { account_no: 'ZQ-1', cash_balance: [] }));
  routes.set('/v2/portfolio/asset/distribution', (ctx) => ok(ctx.res, { currency_chart: [], last_update_at: 1, pie_chart: [] }));
  routes.set('/v1/portfolio/rms_gateway/get_account_risk_info', (ctx) => ok(ctx.res, {
    account_risk_infos: [risk('HKD', '136000'), risk('USD', '17400')],
  }));

  routes.set(`${controlPrefix}seen`, (ctx) => ok(ctx.res, { counts: Object.fromEntries(counts), requests }));
  routes.set(`${controlPrefix}reset`, (ctx) => {
    reset();
    ok(ctx.res, {});
  });
  routes.set(`${controlPrefix}set`, (ctx) => {
    const j = ctx.json || {};
    if (typeof j.path !== 'string') return fail(ctx.res, 400, 400000, 'path is required');
    if (j.error !== undefined) {
      // null forgets the route's errors; errors for other aaids add up.
      if (j.error === null) errors.delete(j.path);
      else errors.set(j.path, [...(errors.get(j.path) || []), { status: 200, code: 500000, message: 'simulated error', ...j.error }]);
    }
    if (j.hold === true && !holds.has(j.path)) holds.set(j.path, []);
    ok(ctx.res, {});
  });
  routes.set(`${controlPrefix}release`, (ctx) => {
    const j = ctx.json || {};
    const waiting = holds.get(j.path) || [];
    holds.delete(j.path);
    for (const answer of waiting) answer();
    ok(ctx.res, { released: waiting.length });
  });

  // Answers one API request with its route, through the counts, errors and holds.
  function dispatch(route, ctx) {
    const path = ctx.url.pathname;
    if (path.startsWith(controlPrefix)) return route(ctx);
    counts.set(path, (counts.get(path) || 0) + 1);
    requests.push({ method: ctx.req.method, path, query: ctx.url.search, headers: ctx.req.headers });
    if (requests.length > keptRequests) requests.shift();
    const answer = () => {
      const list = errors.get(path) || [];
      const error = list.find((e) => e.aaid === undefined || ctx.req.headers['x-target-aaid'] === e.aaid);
      if (error) {
        if (error.times !== undefined && --error.times <= 0) list.splice(list.indexOf(error), 1);
        if (error.raw !== undefined) {
          ctx.res.writeHead(error.status, { 'content-type': 'application/json' });
          return ctx.res.end(error.raw);
        }
        return fail(ctx.res, error.status, error.code, error.message);
      }
      route(ctx);
    };
    const waiting = holds.get(path);
    if (waiting) waiting.push(answer);
    else answer();
  }

  return { dispatch, reset };
}

module.exports = { install };
