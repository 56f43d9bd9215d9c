/*
 * Signs a binary websocket in and keeps the session that lets a later connect skip the one-time
 * password. wire_connect_task drives it: it tries to resume a session that has not expired,
 * otherwise fetches a password over HTTP and authenticates with it. Either way it then stores the
 * new session, sends the language as metadata and pushes an "authenticated" event. The session is
 * shared under a mutex, which is taken in short scopes and never held over a co_await. Failures up
 * to authentication come back as ApiError values, which the task logs, counts and turns into a
 * closed connection or a fresh sign-in.
 */
#include "engine/ws/binary/connect.h"

#include <fmt/format.h>

#include "engine/app/language.h"
#include "engine/log/log.h"
#include "engine/proto/convert.h"
#include "engine/proto/debug_text.h"
#include "engine/proto/messages_impl.h"
#include "engine/runtime/spawn.h"

namespace engine::ws::binary {
namespace {

constexpr std::string_view log_target = "engine::ws::binary::wire";
using api::http::ApiError;
using api::http::ErrorCode;
using transport::beacon::StatsObject;
namespace json = util::json;
namespace q = proto::quote;

// Gives the header's value only if all of it is printable ASCII or tabs. One other byte, such as
// 0x7F or part of a UTF-8 sequence, makes the whole result empty, the same as a missing header.
std::string quote_env(const api::http::HttpClient& client) {
  const std::string* v = client.headers.find("x-quote-env");
  if (!v) return {};
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  return *v;
}

json::Value sub_market_time_json(const q::SubMarketTime& t) {
  return json::Value(json::Object{
      {"sub_market", json::Value(t.sub_market())},
      {"timestamp", json::Value::integer(t.timestamp())},
      {"trade_status", json::Value::integer(t.trade_status())},
      {"sub_status", json::Value::integer(t.sub_status())},
      {"trade_day", json::Value(t.trade_day())},
      {"delay_status", json::Value::integer(t.delay_status())},
      {"delay_sub_status", json::Value::integer(t.delay_sub_status())},
      {"delay_timestamp", json::Value::integer(t.delay_timestamp())},
  });
}

json::Value sub_market_quote_json(const q::SubMarketQuote& s) {
  json::Array depth;
  for (const auto& d : s.depth_level()) {
    depth.push_back(json::Value(json::Object{{"source", json::Value::integer(d.source())},
                                             {"depth_type", json::Value::integer(d.depth_type())},
                                             {"depth_level", json::Value::integer(d.depth_level())}}));
  }
  // A part absent from the message becomes null, not an object full of default values; market_time
  // below follows the same rule. The keys starting with "has_" are different: they go out as
  // booleans.
  json::Value price_level = s.has_price_level()
                                ? json::Value(json::Object{{"source", json::Value::integer(s.price_level().source())},
                                                           {"price_level",
                                                            json::Value::integer(s.price_level().price_level())}})
                                : json::Value();
  return json::Value(json::Object{
      {"market_time", s.has_market_time() ? sub_market_time_json(s.market_time()) : json::Value()},
      {"desc_tpl_id", json::Value(std::uint64_t{s.desc_tpl_id()})},
      {"price_level", std::move(price_level)},
      {"depth_level", json::Value(std::move(depth))},
      {"quote_level", json::Value(s.quote_level())},
      {"has_trade", json::Value(s.has_trade())},
      {"has_broker", json::Value(s.has_broker())},
      {"has_overnight", json::Value(s.has_overnight())},
      {"has_pre_post", json::Value(s.has_pre_post())},
  });
}

json::Value authenticated_json(const q::AuthResponse& auth, const std::string& member_id) {
  // Stays null when the answer has no user quote. One that is present but has no sub-markets gives
  // an object with an empty array instead.
  json::Value user_quote;
  if (auth.has_user_quote()) {
    json::Array quotes;
    for (const auto& s : auth.user_quote().sub_market_quote()) quotes.push_back(sub_market_quote_json(s));
    user_quote = json::Value(json::Object{{"sub_market_quote", json::Value(std::move(quotes))}});
  }
  return json::Value(json::Object{
      {"session_id", json::Value(auth.session_id())},
      {"expires", json::Value::integer(auth.expires())},
      {"user_quote", std::move(user_quote)},
      {"quote_level_status",
       auth.has_quote_level_status() ? proto::quote_level_status_to_json(auth.quote_level_status()) : json::Value()},
      {"member_id", json::Value(member_id)},
  });
}

// The two requests differ only in their credential: AuthRequest carries `first` as a token, the
// reconnect request as a session id. The rest is filled in once for both, so a resumed session
// states the same language, environment and features as a new one.
template <class Request>
std::string encode_auth_request(const std::string& first, const Wire& wire, const api::http::HttpClient& client) {
  Request request;
  if constexpr (std::is_same_v<Request, q::AuthRequest>) request.set_token(first);
  else request.set_session_id(first);
  request.set_accept_language(std::string(app::language_text(app::current_language())));
  request.set_quote_env(quote_env(client));
  request.set_support_overnight(true);
  for (const auto& [k, v] : wire.client_features) (*request.mutable_client_features())[k] = v;
  return proto::encode(request);
}

// `text` is the one-time password for Authenticate and the session id for Reconnect; a command
// other than Authenticate is encoded as a reconnect. The parameters are taken by value so that the
// coroutine owns them while it is suspended. An answer that does not decode is returned as an
// error, like a failed request.
api::http::AsyncResult<q::AuthResponse> wire_authenticate(std::string text, std::uint32_t command, WirePtr wire,
                                                          api::http::HttpClientPtr client) {
  std::string body = command == Command::Authenticate ? encode_auth_request<q::AuthRequest>(text, *wire, *client)
                                                      : encode_auth_request<q::ReconnectRequest>(text, *wire, *client);
  auto response = co_await wire_request(wire, command, std::nullopt, std::move(body), Bytes(), WireGate::Transport);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto auth = proto::decode<q::AuthResponse>(response->body);
  if (!auth) co_return std::unexpected(ApiError::other(ErrorCode::General, auth.error().message));
  LOG_DEBUG(log_target, "binary auth successfully: {}", proto::debug_text(*auth));
  co_return std::move(*auth);
}

runtime::Duration since(runtime::Instant start) { return runtime::EngineClock::now() - start; }

}  // namespace

// Accepts the answer in two shapes: an array of exactly two strings, password first, or an object
// with `otp` and `member_id`. Thus ["123","45"] and {"otp":"123","member_id":"45"} read the same.
// Other keys of the object are ignored. Every mismatch gives an Unmarshal error.
std::expected<BinaryOtp, ApiError> read_binary_otp(const json::Value& data) {
  auto fail = [](std::string why) {
    return std::unexpected(ApiError::other(ErrorCode::Unmarshal, fmt::format("fail to unmarshal json response: {}", why)));
  };
  if (data.is_array()) {
    const auto& a = data.as_array();
    // The size is tested first, as a[0] and a[1] exist only after it has passed.
    if (a.size() != 2 || !a[0].is_string() || !a[1].is_string()) return fail("invalid length or type of sequence");
    return BinaryOtp{a[0].as_string(), a[1].as_string()};
  }
  // The values are named by their kind only: a password answered in the wrong type is still a password.
  if (!data.is_object()) return fail(fmt::format("invalid type: {}, expected struct BinaryOtp", json::describe_kind(data)));
  const json::Value* otp = data.find("otp");
  const json::Value* member = data.find("member_id");
  // Both fields are checked for presence before either is checked for type, so a missing member_id
  // is reported ahead of an otp of the wrong kind.
  if (!otp) return fail("missing field `otp`");
  if (!member) return fail("missing field `member_id`");
  if (!otp->is_string()) return fail(fmt::format("invalid type: {}, expected a string", json::describe_kind(*otp)));
  if (!member->is_string()) return fail(fmt::format("invalid type: {}, expected a string", json::describe_kind(*member)));
  return BinaryOtp{otp->as_string(), member->as_string()};
}

// The text for logs: the password is replaced by a fixed marker, while the member id is shown
// quoted and escaped.
std::string binary_otp_text(const BinaryOtp& otp) {
  return fmt::format("BinaryOtp {{ otp: \"[[REDACTED]]\", member_id: {:?} }}", otp.member_id);
}

api::http::AsyncResult<BinaryOtp> fetch_binary_otp(api::http::HttpClientPtr client, WireOptions kind) {
  std::string path = kind == WireOptions::Trade ? "/v1/socket/trade/otp" : "/v1/socket/otp";
  auto answer = co_await api::http::http_get(*client, std::move(path), json::Value(),
                                             api::http::default_request_options());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_binary_otp(answer->data);
}

// Tells wire_connect_task which close to use after a failed password fetch. Only these four codes
// of an HTTP error count; an error of another kind returns early, since as_http is read only once
// is_http holds.
bool is_token_rejection(const ApiError& error) noexcept {
  if (!error.is_http()) return false;
  const auto code = error.as_http().code;
  return code == 401003 || code == 401004 || code == 401005 || code == 401008;
}

// The caller must hold the session's mutex; nothing is locked here. An expiry at the clock's epoch
// lies in the past, so the next connect does not try to resume. The session id is left in place,
// as it is read only while the expiry is in the future.
void reset_otp_session(OtpSession& session) {
  LOG_DEBUG(log_target, "reset otp session");
  session.expires = std::chrono::system_clock::time_point{};
  session.member_id.clear();
}

// `expires_us` is a span in microseconds counted from `now`, not a point in time. Where the clock
// ticks in nanoseconds per_us is 1000, so 3600000000 becomes 3600000000000 ticks, one hour after
// `now`.
std::chrono::system_clock::time_point session_expiry(std::chrono::system_clock::time_point now,
                                                     std::int64_t expires_us) noexcept {
  using tp = std::chrono::system_clock::time_point;
  using rep = tp::rep;
  constexpr rep per_us = std::chrono::duration_cast<tp::duration>(std::chrono::microseconds(1)).count();
  rep offset = 0;
  rep sum = 0;
  // Both steps are checked because signed overflow is undefined. With nanosecond ticks in 64 bits
  // the product overflows above about 9.2e15 microseconds; the result is then the clock's latest
  // time, or its earliest for a negative span.
  if (__builtin_mul_overflow(static_cast<rep>(expires_us), per_us, &offset) ||
      __builtin_add_overflow(now.time_since_epoch().count(), offset, &sum)) {
    return expires_us < 0 ? tp::min() : tp::max();
  }
  return tp(tp::duration(sum));
}

api::http::AsyncResult<void> set_metadata(WirePtr wire, std::map<std::string, std::string> metadata, WireGate gate) {
  // Trade sockets send no metadata. This counts as success, so callers need no case of their own
  // for them.
  if (wire->options == WireOptions::Trade) co_return api::http::Result<void>();
  q::SetMetaDataRequest request;
  for (auto& [k, v] : metadata) (*request.mutable_metadata())[k] = v;
  auto response =
      co_await wire_request(wire, Command::SetMetaData, std::nullopt, proto::encode(request), Bytes(), gate);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto answer = proto::decode<q::SetMetaDataResponse>(response->body);
  if (!answer) {
    co_return std::unexpected(ApiError::other(
        ErrorCode::Unmarshal, fmt::format("fail to decode protobuf response: {}", answer.error().message)));
  }
  // The answer has no fields; its text form is its bare name.
  LOG_DEBUG(log_target, "set metadata successfully: {}", "SetMetaDataResponse");
  co_return api::http::Result<void>();
}

// Sends one language to the server, as a task of its own. The outcome is dropped: a failed update
// does not reach whoever started the task.
runtime::Task<void> set_language_metadata_task(WirePtr wire, std::string language) {
  std::map<std::string, std::string> metadata{{"accept-language", std::move(language)}};
  (void)co_await set_metadata(std::move(wire), std::move(metadata));
}

// Gives true once the connection is authenticated, and false after it has closed the connection
// because no password could be had or authentication failed. A failed resume is not final: it
// falls through to the password path on the same connection.
runtime::Task<bool> wire_connect_task(WirePtr wire, std::shared_ptr<SharedOtpSession> session) {
  // Request numbers start over with each connect, so this has to come before the first request
  // below.
  wire->next_request_id.store(1, std::memory_order_relaxed);
  std::optional<std::string> resume;
  {
    std::lock_guard lock(session->mutex);
    // The id is copied under the lock, so the request can run without it. A reset session has its
    // expiry at the epoch and never passes this test.
    if (session->session.expires > runtime::wall_now()) resume = session->session.session_id;
  }

  std::optional<q::AuthResponse> auth;
  std::string member_id;
  if (resume) {
    report_wire_request_stat(*wire, StatsObject::ReconnectStart, {});
    const auto start = runtime::EngineClock::now();
    auto client = api::http::global_http_client();
    auto resumed = co_await wire_authenticate(std::move(*resume), Command::Reconnect, wire, std::move(client));
    if (resumed) {
      report_wire_cost_stat(*wire, StatsObject::ReconnectSuccess, since(start), std::nullopt);
      std::lock_guard lock(session->mutex);
      // The member id comes from the stored session, where an earlier password sign-in left it; a
      // resume fetches no password answer to read it from.
      member_id = session->session.member_id;
      auth = std::move(*resumed);
    } else {
      const std::string text = api::http::api_error_display(resumed.error());
      LOG_INFO(log_target, "binary ws reauthenticate failed: {}", text);
      report_wire_cost_stat(*wire, StatsObject::ReconnectFailure, since(start), text);
      std::lock_guard lock(session->mutex);
      // Any resume error drops the session, whatever its cause, so a later connect does not offer
      // the same id again. `auth` stays empty, which leads into the password path below.
      reset_otp_session(session->session);
    }
  }

  if (!auth) {
    report_wire_request_stat(*wire, StatsObject::OtpStart, {});
    auto start = runtime::EngineClock::now();
    auto client = api::http::global_http_client();
    auto otp = co_await fetch_binary_otp(std::move(client), wire->options);
    if (!otp) {
      const std::string text = api::http::api_error_display(otp.error());
      // A rejected token and other failures are closed by different calls: close_websocket here,
      // close_connection_transport below. Both ways report OtpFailure and end with false.
      if (is_token_rejection(otp.error())) {
        LOG_ERROR(log_target, "close binary ws due to token: {}", text);
        report_wire_cost_stat(*wire, StatsObject::OtpFailure, since(start), text);
        co_await connection::close_websocket(wire->connection);
      } else {
        LOG_ERROR(log_target, "binary ws fetch otp failed: {}", text);
        report_wire_cost_stat(*wire, StatsObject::OtpFailure, since(start), text);
        co_await connection::close_connection_transport(wire->connection);
      }
      co_return false;
    }
    LOG_DEBUG(log_target, "otp fetched: {}", binary_otp_text(*otp));
    report_wire_cost_stat(*wire, StatsObject::OtpSuccess, since(start), std::nullopt);
    {
      std::lock_guard lock(session->mutex);
      // The member id "0" stands for a tourist. Its reset clears the id an earlier member may have
      // left in the shared session; any other id is stored for later resumes.
      if (otp->member_id == "0") {
        LOG_INFO(log_target, "otp authenticated as tourist");
        reset_otp_session(session->session);
      } else {
        session->session.member_id = otp->member_id;
      }
    }
    report_wire_request_stat(*wire, StatsObject::AuthenticateStart, {});
    // The clock restarts so that the authentication cost leaves out the time spent fetching the
    // password.
    start = runtime::EngineClock::now();
    client = api::http::global_http_client();
    auto authenticated = co_await wire_authenticate(otp->otp, Command::Authenticate, wire, std::move(client));
    if (!authenticated) {
      const std::string text = api::http::api_error_display(authenticated.error());
      LOG_WARN(log_target, "binary ws authenticate failed: {}", text);
      report_wire_cost_stat(*wire, StatsObject::AuthenticateFailure, since(start), text);
      co_await connection::close_connection_transport(wire->connection);
      co_return false;
    }
    report_wire_cost_stat(*wire, StatsObject::AuthenticateSuccess, since(start), std::nullopt);
    member_id = otp->member_id;
    auth = std::move(*authenticated);
  }

  // A resumed session is announced exactly like a new one, as "authenticated" under the
  // Authenticate command. The body is the answer encoded again, and the data is its JSON with the
  // member id added.
  PushEvent event{"authenticated", proto::encode(*auth), authenticated_json(*auth, member_id), std::nullopt,
                  Command::from_number(Command::Authenticate)};
  {
    std::lock_guard lock(session->mutex);
    LOG_DEBUG(log_target, "otp session: {}", "[[REDACTED]]");
    // Both paths arrive here, so a resume also renews the expiry and the session id. The expiry is
    // counted from the local wall clock, the same clock the resume test reads.
    session->session.expires = session_expiry(runtime::wall_now(), auth->expires());
    session->session.session_id = auth->session_id();
  }
  std::map<std::string, std::string> metadata{
      {"accept-language", std::string(app::language_text(app::current_language()))}};
  // Awaited before the event is sent, so the language has been offered by the time a receiver
  // learns of the sign-in. A failure is only logged: the connection stays up and the result is
  // still true.
  auto set = co_await set_metadata(wire, std::move(metadata), WireGate::Transport);
  if (!set) LOG_ERROR(log_target, "fail to set metadata: {}", api::http::api_error_display(set.error()));
  (void)co_await wire->push_tx.send(std::move(event));
  // Statistics may be absent, and there may be no open cost to take; ReadyCost is reported only
  // when both are there.
  if (auto stats = wire->connection->statistics.load()) {
    if (auto cost = transport::beacon::take_open_cost(*stats)) {
      report_wire_cost_stat(*wire, StatsObject::ReadyCost, *cost, std::nullopt);
    }
  }
  co_return true;
}

}  // namespace engine::ws::binary
