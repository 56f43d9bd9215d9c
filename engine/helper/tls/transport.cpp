#include "engine/helper/tls/transport.h"

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "engine/helper/tls/failure.h"
#include "engine/helper/tls/hooks_impl.h"
#include "engine/helper/tls/hop_impl.h"
#include "engine/helper/tls/multi_impl.h"
#include "engine/helper/tls/redirect.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/helper/tls/trust.h"
#include "engine/helper/tls/url.h"
#include "engine/log/log.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timeout.h"

namespace engine::helper::tls {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "engine::helper::tls";

void ensure_curl_global() {
  static const bool ready = [] {
    // The engine's worker threads outlive `exit()` (the runtime is never torn down), so OpenSSL
    // must not free its locks and tables at exit under a handshake still running on one of them.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  if (!ready) fault("fail to initialise the HTTP library");
}

class CurlTransport final : public TransportClient {
 public:
  CurlTransport(const asio::any_io_executor& ex, TransportSettings settings)
      : state_(std::make_shared<MultiState>(ex, std::move(settings))) {}

  const TransportSettings& settings() const noexcept override { return state_->settings(); }

  Task<std::expected<Response, TransportFailure>> execute(Request request) override {
    MC_STAGE(execute);
    auto state = state_;
    std::expected<HopUrl, std::string> url = parse_hop_url(request.url);
    if (!url) co_return std::unexpected(builder_error(url.error()));
    // The first hop's origin decides which headers a cross-origin redirect drops; most requests
    // never redirect, so it is worked out at the first redirect only.
    std::string first_origin;

    const TransportSettings& settings = state->settings();
    std::chrono::nanoseconds limit = request.timeout && request.timeout->count() > 0 ? *request.timeout : settings.total_timeout;
    Deadline deadline;
    if (limit.count() > 0) deadline.at = std::chrono::steady_clock::now() + limit;

    for (int redirects = 0;; ++redirects) {
      if (!is_web_scheme(url->scheme)) co_return std::unexpected(unsupported_scheme(url->without_query()));
      auto outcome = co_await hop(state, request, *url, deadline);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      std::expected<bool, TransportFailure> follow = next_hop(*outcome, request, *url, redirects, settings.max_redirects, first_origin);
      if (!follow) co_return std::unexpected(std::move(follow.error()));
      if (!*follow) co_return std::move(*outcome);
    }
  }

 private:
  // What follows a hop's answer, outside the request's coroutine so that its frame stays small:
  // false when `response` is the request's answer; true when it redirects, with `url` and
  // `request` made the next hop's; else why the request fails.
  static std::expected<bool, TransportFailure> next_hop(const Response& response, Request& request, HopUrl& url, int redirects,
                                                        int max_redirects, std::string& first_origin) {
    const std::string* location = response.header("location");
    RedirectStep step = redirect_step(response.status, request.method, location != nullptr, redirects, max_redirects);
    if (step.action == RedirectAction::Deliver) return false;
    if (step.action == RedirectAction::TooMany) return std::unexpected(too_many_redirects(url.without_query()));
    if (redirects == 0) first_origin = url.origin();
    auto next = parse_hop_url(*location, &url.text);
    if (!next || !is_web_scheme(next->scheme)) return std::unexpected(unusable_location(url.without_query()));
    prepare_redirect(request, step.to_get, next->origin() != first_origin);
    LOG_DEBUG(log_target, "redirect {} -> {}", url.without_query(), next->without_query());
    url = std::move(*next);
    return true;
  }

  // A stage before a transfer, bounded by what is left of the deadline on the engine clock (the
  // stages wait on it); nothing when the deadline came first.
  template <class T>
  static Task<std::optional<T>> within(Deadline deadline, Task<T> stage) {
    if (!deadline.at) {
      T value = co_await std::move(stage);
      co_return std::optional<T>(std::move(value));
    }
    if (deadline.passed()) co_return std::nullopt;
    auto left = deadline.left();
    auto ended = co_await runtime::timeout_op<T>(left, std::move(stage));
    std::optional<T> value = std::move(ended).take();
    co_return value;
  }

  static Task<bool> completed(Task<void> stage) {
    co_await std::move(stage);
    co_return true;
  }

  // One hop: its name resolution, then its transfer, repeated once after a peer fetch.
  static Task<std::expected<Response, TransportFailure>> hop(std::shared_ptr<MultiState> state, const Request& request,
                                                            const HopUrl& url, Deadline deadline) {
    const TransportSettings& settings = state->settings();
    // Name resolution of this hop through the engine's resolver.
    std::optional<std::string> resolved_entry;
    if (settings.resolver && !is_ip_literal(url.host)) {
      auto lookup = settings.resolver(url.host);
      std::optional<ResolveResult> resolved = co_await within(deadline, std::move(lookup));
      if (!resolved) co_return std::unexpected(timed_out(url.without_query()));
      ResolveResult addresses = std::move(*resolved);
      if (!addresses || addresses->empty()) {
        std::string why = addresses ? std::string("no address") : addresses.error();
        co_return std::unexpected(dns_failure(url.without_query(), why));
      }
      resolved_entry = resolve_entry(url, *addresses);
    }

    std::optional<std::string> proxy = settings.proxy;
    if (!proxy && settings.proxy_hook) {
      if (auto route = settings.proxy_hook(url.text)) proxy = route->url;
    }

    for (bool after_fetch = false;; after_fetch = true) {
      // One clock read decides both whether the deadline passed and what is left of it.
      std::optional<std::chrono::nanoseconds> left;
      if (deadline.at) {
        left = deadline.left();
        if (left->count() <= 0) co_return std::unexpected(timed_out(url.without_query()));
      }
      std::chrono::milliseconds timeout = transfer_limit(left);
      auto h = std::make_shared<Hop>();
      h->url = url.text;
      h->cap = settings.max_body_bytes;
      h->state = state.get();
      h->after_fetch = after_fetch;
      if (resolved_entry) h->resolve = std::move(*resolved_entry);
      h->proxy = proxy.value_or(std::string());
      // The transfer, in this frame rather than one of its own: a frame is an allocation a hop.
      if (!prepare_transfer(*state, request, *h, timeout))
        co_return std::unexpected(TransportFailure{FailureKind::Other, "fail to create a transfer"});
      std::optional<HopOutcome> outcome;
      {
        runtime::Oneshot<HopOutcome> channel;
        h->done.emplace(std::move(channel.sender));
        Abandon guard{state, h};
        MC_STAGE(transfer_ready);
        state->start(h);
        outcome = co_await channel.receiver.receive();
        MC_STAGE(transfer_resumed);
        guard.finished = true;
      }
      if (!h->fetch_wanted || after_fetch) co_return answer(*h, outcome, url);
      if (resolved_entry) resolved_entry = std::move(h->resolve);  // for the repeat
      // The verify hook must learn something about this host first; then the transfer once more.
      auto fetch = completed(settings.peer_fetch(url.host));
      std::optional<bool> fetched = co_await within(deadline, std::move(fetch));
      if (!fetched) co_return std::unexpected(timed_out(url.without_query()));
    }
  }

  // Takes a transfer out of the multi driver when its waiter goes away before it ended.
  struct Abandon {
    std::shared_ptr<MultiState> state;
    std::shared_ptr<Hop> hop;
    bool finished = false;
    ~Abandon() {
      if (!finished && state && hop) state->abandon(std::move(hop));
    }
  };

  // What a transfer that ended with `outcome` (none: abandoned) gives its hop.
  static std::expected<Response, TransportFailure> answer(Hop& h, const std::optional<HopOutcome>& outcome, const HopUrl& url) {
    if (!outcome) return std::unexpected(TransportFailure{FailureKind::Other, "transfer abandoned"});
    if (outcome->code != CURLE_OK) return std::unexpected(transfer_failure(url.without_query(), h.end(*outcome)));
    // curl has its own copy of the URL: the hop's goes with the answer.
    h.response.url = std::move(h.url);
    return std::move(h.response);
  }

  std::shared_ptr<MultiState> state_;
};

// An explicit proxy must be an http or https URL ("host:port" alone means http).
std::string checked_proxy(const std::string& text) {
  auto parsed = parse_hop_url(text);
  if (!parsed || text.find("://") == std::string::npos) parsed = parse_hop_url("http://" + text);
  if (!parsed) fault(fmt::format("invalid proxy url: {}", parsed.error()));
  if (!is_web_scheme(parsed->scheme)) fault("proxy scheme must be http or https");
  return parsed->text;
}

}  // namespace

TransportClientPtr TransportBuilder::build() const { return build(runtime::engine_executor()); }

TransportClientPtr TransportBuilder::build(const asio::any_io_executor& executor) const {
  ensure_curl_global();
  TransportSettings settings = settings_;
  if (settings.proxy) settings.proxy = checked_proxy(*settings.proxy);
  return std::make_shared<CurlTransport>(executor, std::move(settings));
}

TransportClientPtr default_transport_client() {
  static TransportClientPtr client = [] {
    auto detect = installed_system_proxy_detection();
    return detect ? detect(ClientTlsOptions{}) : build_api_client(ClientTlsOptions{}).build();
  }();
  return client;
}

}  // namespace engine::helper::tls
