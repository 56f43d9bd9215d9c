/*
 * Resolves host names through an HTTPS resolver that answers in JSON. `doh_lookup` takes a
 * snapshot of settings and client from `current`, signs a query target with the resolver
 * credentials, sends it under a time limit, then passes the body through `read_doh_answer` and
 * `reduce_doh_records`. Settings and client live in one mutex-guarded state, filled on first use
 * and replaced by the override and reset functions. Transport, status and decoding failures come
 * back as error text, while missing or unreadable resolver data raises a fault.
 */
#include "engine/api/dns/doh.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "engine/config/build_settings.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/log.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/once.h"
#include "engine/runtime/timeout.h"
#include "engine/util/crypto/crypto.h"
#include "engine/util/crypto/digest.h"
#include "engine/util/hex.h"
#include "engine/util/json/parse.h"

namespace engine::api::dns {
namespace {

namespace tls = helper::tls;
using util::json::Kind;
using util::json::Value;

constexpr std::chrono::milliseconds doh_timeout{500};

std::string origin_of_address(std::string_view address) {
  if (address.find("://") != std::string_view::npos) return std::string(address);
  if (address.find(':') != std::string_view::npos) return fmt::format("https://[{}]", address);
  return fmt::format("https://{}", address);
}

struct State {
  std::mutex mutex;
  std::optional<DohSettings> settings;  // nothing until first use
  tls::TransportClientPtr client;
};

State& state() {
  // Never deleted, so a query running during process exit still finds its mutex and client.
  static State* s = new State();
  return *s;
}

DohSettings settings_from_build() {
  DohSettings s;
  s.origin = origin_of_address(config::build_setting("doh_resolver_address").value_or(""));
  return s;
}

// The settings and the client of the next query; the client is built once per settings.
std::pair<DohSettings, tls::TransportClientPtr> current() {
  State& st = state();
  std::lock_guard lock(st.mutex);
  if (!st.settings) st.settings = settings_from_build();
  if (!st.client) {
    // No engine resolver, no pins, no proxy, no default headers: the query must not depend on the
    // name resolution it serves.
    tls::TransportSettings ts;
    // The transfer limit wins, then the general time limit, then 500 ms. `doh_lookup` applies the
    // general limit once more around the whole call.
    ts.total_timeout = st.settings->transfer_time_limit.value_or(st.settings->time_limit.value_or(doh_timeout));
    ts.extra_ca_file = st.settings->extra_ca_file;
    try {
      st.client = tls::TransportBuilder(std::move(ts)).build();
    } catch (const engine::Fault&) {
      // A fault passes through unchanged; without this clause the handler below could catch it and
      // wrap its text a second time.
      throw;
    } catch (const std::exception& e) {
      engine::fault(fmt::format("fail to build doh client: {}", e.what()));
    }
  }
  // Returns copies made under the lock, so a query keeps its own settings and client even if an
  // override replaces them while it is waiting.
  return {*st.settings, st.client};
}

std::uint64_t unix_seconds_now() {
  auto since = runtime::wall_now().time_since_epoch();
  // A clock set before 1970 would turn into a huge number in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Encodes byte by byte as an HTML form does: "a b/c" becomes "a+b%2Fc". The bytes are read as
// unsigned because `c >> 4` and `c & 15` index the digit table.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

// One unsigned integer field of an answer: a JSON integer without fraction or exponent, in range.
std::expected<std::uint64_t, std::string> read_uint(const Value& v, std::string_view key, std::uint64_t max) {
  // `key` is the name of the expected type, such as "u32", and serves only the error text. A
  // signed integer is reported by its value, other kinds by their type.
  if (v.kind() != Kind::unsigned_integer) {
    if (v.kind() == Kind::signed_integer)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.as_i64(), key));
    return std::unexpected(fmt::format("invalid type: {}, expected {}", util::json::describe(v), key));
  }
  if (v.as_u64() > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.as_u64(), key));
  return v.as_u64();
}

std::expected<DohRecord, std::string> read_record(const Value& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct Answer", util::json::describe(v)));
  const Value* ttl = nullptr;
  const Value* type = nullptr;
  const Value* data = nullptr;
  for (const auto& m : v.as_object()) {
    // Picks the pointer that belongs to the key; unknown keys are skipped. A pointer that is
    // already set means the field came twice, even if its first value was null.
    const Value** slot = m.key == "TTL" ? &ttl : m.key == "type" ? &type : m.key == "data" ? &data : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected(fmt::format("duplicate field `{}`", m.key));
    *slot = &m.value;
  }
  if (!ttl) return std::unexpected("missing field `TTL`");
  if (!type) return std::unexpected("missing field `type`");
  if (!data) return std::unexpected("missing field `data`");
  DohRecord r;
  auto t = read_uint(*ttl, "u32", 0xFFFFFFFFu);
  if (!t) return std::unexpected(t.error());
  r.ttl = static_cast<std::uint32_t>(*t);
  // The record type must fit in 8 bits: 255 passes, 256 is an error.
  auto k = read_uint(*type, "u8", 0xFF);
  if (!k) return std::unexpected(k.error());
  r.type = static_cast<std::uint8_t>(*k);
  if (!data->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", util::json::describe(*data)));
  r.data = data->as_string();
  return r;
}

}  // namespace

std::optional<ResolverData> parse_resolver_data(std::string_view plaintext) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = plaintext.find(':', start);
    parts.push_back(plaintext.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Exactly two colons are required. "a:b" and "a:b:c:d" give nothing, while "a::c" is accepted
  // with an empty middle part.
  if (parts.size() != 3) return std::nullopt;
  return ResolverData{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

// Takes the build setting through hex decoding, decryption and the split into three parts. A
// failure at any step raises a fault, so callers never see partly filled data.
const ResolverData& load_resolver_data() {
  static runtime::OnceCell<ResolverData> cell("resolver data");
  return cell.get([]() -> std::unique_ptr<ResolverData> {
    auto hex = config::build_setting("resolver_data");
    if (!hex) engine::fault("resolver data is not configured");
    auto blob = util::hex_decode(*hex);
    if (!blob) engine::fault("resolver data is not hexadecimal");
    auto plain = util::crypto::decrypt_keyed_blob(
        std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()), config::keyed_blob_password());
    if (!plain) engine::fault(fmt::format("fail to decrypt resolver data: {}", util::crypto::error_text(plain.error())));
    auto data = parse_resolver_data(*plain);
    if (!data) engine::fault("resolver data should have three parts");
    return std::make_unique<ResolverData>(std::move(*data));
  });
}

// Hashes the five values joined without separators, so their order matters. The signing secret
// enters only this hash; the other four also travel in the query target. The host is hashed as
// given, not in its encoded form.
std::string doh_query_key(const ResolverData& data, std::uint64_t ts, std::string_view host) {
  std::string text = data.account_id;
  text += data.signing_secret;
  text += std::to_string(ts);
  text += host;
  text += data.access_key_id;
  return util::crypto::sha256_hex(text);
}

std::string doh_query_target(const ResolverData& data, std::uint64_t ts, std::string_view host) {
  // The same `ts` goes into the key and into the target, since the key can only be recomputed from
  // the timestamp sent with it.
  std::string target = fmt::format("/resolve?uid={}&ak={}&key={}&ts={}", data.account_id, data.access_key_id,
                                   doh_query_key(data, ts, host), ts);
  target += "&name=";
  append_form_encoded(target, host);
  return target;
}

std::expected<std::vector<DohRecord>, std::string> read_doh_answer(std::string_view body) {
  auto parsed = util::json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct DohResponse", util::json::describe(*parsed)));
  const Value* answer = nullptr;
  for (const auto& m : parsed->as_object()) {
    if (m.key != "Answer") continue;
    // The scan goes on after the first match so that a repeated `Answer` is rejected rather than
    // silently ignored.
    if (answer) return std::unexpected("duplicate field `Answer`");
    answer = &m.value;
  }
  if (!answer) return std::unexpected("missing field `Answer`");
  if (!answer->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", util::json::describe(*answer)));
  std::vector<DohRecord> records;
  records.reserve(answer->as_array().size());
  for (const Value& v : answer->as_array()) {
    auto r = read_record(v);
    // One malformed record rejects the whole answer, even if its type is one that
    // `reduce_doh_records` would drop.
    if (!r) return std::unexpected(r.error());
    records.push_back(std::move(*r));
  }
  return records;
}

DohAnswer reduce_doh_records(const std::vector<DohRecord>& records) {
  DohAnswer answer;
  bool have_ttl = false;
  for (const DohRecord& r : records) {
    // Keeps DNS types 1 (A) and 28 (AAAA); others, such as a CNAME, contribute neither an address
    // nor a TTL.
    if (r.type != 1 && r.type != 28) continue;
    // The first kept record sets the TTL: types 5, 1, 1 with TTLs 600, 60, 30 give 60. A separate
    // flag is needed because 0 is a valid TTL, and the record counts even when its text does not
    // parse as an address.
    if (!have_ttl) {
      answer.ttl = r.ttl;
      have_ttl = true;
    }
    // The family follows the text, not the record type.
    if (auto address = parse_ip_literal(r.data)) answer.addresses.push_back(*address);
  }
  return answer;
}

boost::asio::awaitable<std::expected<DohAnswer, std::string>> doh_lookup(std::string host) {
  auto [settings, client] = current();
  // Credentials in the settings take precedence, and the build's resolver data is then not loaded,
  // so its absence cannot raise a fault.
  const ResolverData& data = settings.credentials ? *settings.credentials : load_resolver_data();
  std::uint64_t ts = settings.fixed_ts.value_or(unix_seconds_now());
  LOG_DEBUG(log_target, "sending DoH for {}", host);

  tls::Request request;
  request.method = tls::Method::Get;
  request.url = settings.origin + doh_query_target(data, ts, host);
  auto limit = settings.time_limit.value_or(doh_timeout);
  auto answer = co_await runtime::timeout(limit, client->execute(std::move(request)));
  // Two layers are unwrapped here: an empty outer result means the time limit ran out, an empty
  // inner one that the transport failed with its own text.
  if (!answer) co_return std::unexpected(std::string("operation timed out"));
  if (!*answer) co_return std::unexpected(std::move(answer->error().text));
  const tls::Response& response = **answer;
  // Statuses outside 400 to 599 go on to the JSON reader. The error names only the origin and
  // path, which keeps the account id and key of the query out of it.
  if (response.status >= 400 && response.status <= 599)
    co_return std::unexpected(fmt::format("HTTP status {} for url ({}/resolve)", response.status, settings.origin));
  auto records = read_doh_answer(response.body);
  if (!records) co_return std::unexpected(fmt::format("error decoding response body: {}", records.error()));
  co_return reduce_doh_records(*records);
}

void override_doh_settings(DohSettings settings) {
  State& st = state();
  std::lock_guard lock(st.mutex);
  st.settings = std::move(settings);
  // Dropping the client makes `current` build a new one from the new limits and CA file; otherwise
  // the old client would go on being used.
  st.client.reset();
}

void reset_doh_settings() {
  State& st = state();
  std::lock_guard lock(st.mutex);
  // With the settings emptied, the next query reads them from the build again.
  st.settings.reset();
  st.client.reset();
}

}  // namespace engine::api::dns
