#include "engine-signal/portfolio/component.h"

#include <mutex>

#include "engine/api/http/client.h"
#include "engine/app/app_info.h"
#include "engine/components/portfolio/api/margin_query.h"
#include "engine/log/log.h"
#include "engine/runtime/select.h"

namespace engine_signal::portfolio {

namespace {

namespace rt = engine::runtime;
namespace http = engine::api::http;

std::mutex hook_mutex;
RemountHook& remount_hook() {
  static RemountHook hook;
  return hook;
}

class SharedClientBackend final : public RunBackend {
 public:
  rt::Task<api::PortfolioDetail> fetch_detail(app::Props props) override {
    co_return co_await api::fetch_portfolio_detail(http::global_http_client(), props.account_channel, props.aaid);
  }
  rt::Task<void> remount(std::string owner, std::vector<stock::Counter> counters) override {
    RemountHook hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = remount_hook();
    }
    if (hook) co_await hook(std::move(owner), std::move(counters));
  }
  bool qrn_edition() const override { return engine::app::is_qrn_edition(); }
  rt::Task<QrnRecords> fetch_qrn_records(app::Props props, std::vector<stock::Counter> margin_counters) override {
    // One client for both queries, taken once; they run side by side and a failure leaves its
    // record absent.
    auto fetched = co_await api::fetch_margin_and_outstanding(http::global_http_client(), props.aaid,
                                                              props.account_channel, std::move(margin_counters));
    QrnRecords out;
    if (fetched.margin_ratios) out.margin_ratios = std::move(*fetched.margin_ratios);
    if (fetched.outstanding) out.outstanding = std::move(*fetched.outstanding);
    co_return out;
  }
  rt::Task<api::AccountFinanceBundle> fetch_bundle(app::Props props, Currency base) override {
    api::AccountFinanceBundleInputs inputs;
    inputs.client = http::global_http_client();
    inputs.account_channel = props.account_channel;
    inputs.aaid = props.aaid;
    inputs.disable_cashes = props.disable_cashes;
    inputs.currency = base;
    inputs.currencies = {base};
    co_return co_await api::fetch_account_finance_bundle(std::move(inputs));
  }
  CurrencyRefetch currency_refetch() override { return shared_client_refetch(); }
};

}  // namespace

void install_remount_hook(RemountHook hook) {
  std::lock_guard lock(hook_mutex);
  remount_hook() = std::move(hook);
}

std::shared_ptr<RunBackend> shared_client_backend() { return std::make_shared<SharedClientBackend>(); }

rt::Task<void> portfolio_component_task(app::ComponentContext ctx, std::shared_ptr<RunBackend> backend) {
  // The props cell yields its value at once, the run requests once at once: one first run.
  auto first = co_await ctx.props.next();
  if (!first) co_return;
  app::Props props = std::move(*first);
  auto first_run = co_await ctx.runs.next();
  if (!first_run) co_return;
  for (;;) {
    PortfolioSetting setting;
    {
      auto state = ctx.user_state.get();
      setting = portfolio_settings_from_user(state, props.aaid, props.account_channel);
    }
    RunInputs in{.props = props,
                 .setting = setting,
                 .settings = ctx.user_state.watch(),
                 .dispose = ctx.dispose,
                 .queue = ctx.messages,
                 .backend = backend};
    co_await run_portfolio(std::move(in));
    // Changes that came during the run are folded into one yield of each source.
    auto next = co_await rt::select(ctx.props, ctx.runs);
    if (next.index() == 0) {
      auto& value = std::get<0>(next);
      if (!value) co_return;  // no holder of the props cell is left
      props = std::move(*value);
    } else if (!std::get<1>(next)) {
      co_return;
    }
  }
}

void install_portfolio_component() {
  // Once per process: a second call must not replace a component task installed meanwhile.
  static std::once_flag once;
  std::call_once(once, [] {
    install_stock_fanout();
    app::install_component_task([](app::ComponentContext ctx) {
      return portfolio_component_task(std::move(ctx), shared_client_backend());
    });
  });
}

}  // namespace engine_signal::portfolio
