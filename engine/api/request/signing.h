// Request signing: the parts of a signed back-end request that are part of the wire contract.
//
//   x-timestamp      request_timestamp_text(seconds, nanos)        "1700000000005.007"
//   x-api-signature  Base64(HMAC-SHA-256(secret, string_to_sign))
//   string to sign   "<method>|<path?query>|<timestamp>|token=<session token>[|<Base64(canonical body)>]"
//   canonical body   the body's leaves as key=value pairs sorted by key, joined by "&":
//                    {"b":2,"a":{"y":[1,"x"],"x":true}}  ->  a[x]=true&a[y][0]=1&a[y][1]=x&b=2
//
// String members whose name contains "password" travel enciphered (AES-256-CBC under the MD5 hex
// digest of the request's timestamp). Also here: the session keys of the trade tokens, the routes
// whose answers carry tokens, and the account channel claim of a trade token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/json/value.h"
#include "engine/util/text/ascii.h"

namespace engine::api::request {

// Seconds in decimal, then the milliseconds as three digits, ".", the microseconds within that
// millisecond as three digits.
std::string request_timestamp_text(std::uint64_t seconds, std::uint32_t nanos);
// The text for the current wall clock moved by the server clock offset.
std::string request_timestamp_now();

// True when the member name contains "password" (case-sensitive).
bool is_password_key(std::string_view name) noexcept;

// Compact JSON of `value` with the string values of password members enciphered; `enciphered`
// tells whether any was.
struct EncipheredJson {
  std::string bytes;
  bool enciphered = false;
};
EncipheredJson write_json_encrypting(const util::json::Value& value, std::string_view key_material);
// The ciphertext of one password value (Base64).
std::string encipher_password(std::string_view plaintext, std::string_view key_material);

// The request body of a JSON body, its canonical text and whether a password member was
// enciphered, made in one walk over the value: the canonical text is what signing the written
// bytes read back as JSON would give (ciphertexts in place of the enciphered passwords).
struct SignedBody {
  std::string bytes;
  bool enciphered = false;
  std::optional<std::string> canonical;  // nothing when the body has no leaf
};
SignedBody write_signed_body(const util::json::Value& value, std::string_view key_material);

// The canonical pairs of a body, in walk order.
using Pair = std::pair<std::string, std::string>;
std::vector<Pair> flatten_json_pairs(const util::json::Value& value);
// The canonical body text; nothing when the body has no leaf.
std::optional<std::string> canonical_body_text(const util::json::Value& value);

// Path with query (no fragment) of an absolute URL text; "/" when it has no path.
std::string url_path_and_query(std::string_view url);
// Path only (no query, no fragment).
std::string url_path(std::string_view url);
// Every leading occurrence of `prefix` removed.
std::string strip_prefix(std::string_view path, const std::optional<std::string>& prefix);

// The string to sign; `body` is the canonical body text (nothing: no body part).
std::string string_to_sign(std::string_view method_lower, std::string_view path, std::string_view timestamp,
                           std::string_view session_token, const std::optional<std::string>& body);
// Raw 32-byte HMAC-SHA-256.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Base64 of the HMAC of `text` under `secret`; the empty text for an empty secret.
std::string request_signature(std::string_view secret, std::string_view text);

// An HMAC-SHA-256 key made ready once: the digest states after the key's inner and outer pads.
// Signing with it starts from copies of those states, so a signature costs only the hashing of its
// text (no key schedule, no library context, no allocation). Immutable once made: any number of
// threads sign with one key at the same time. The empty secret gives the empty key, which signs
// nothing (the empty signature).
class SigningKey {
 public:
  SigningKey() = default;
  explicit SigningKey(std::string_view secret);
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  bool empty() const noexcept { return !keyed_; }

 private:
  friend std::string sign_request(const SigningKey& key, std::string_view method_lower, std::string_view path,
                                  std::string_view timestamp, std::string_view session_token,
                                  const std::optional<std::string>& body);
  // Room for the library's SHA-256 state record (its size is checked where it is used).
  static constexpr std::size_t state_size = 112;
  alignas(8) unsigned char inner_[state_size]{};
  alignas(8) unsigned char outer_[state_size]{};
  bool keyed_ = false;
};

// What `request_signature(secret, string_to_sign(...))` gives, without making the string to sign:
// its parts go into the HMAC as they are, the body's Base64 in pieces.
std::string sign_request(const SigningKey& key, std::string_view method_lower, std::string_view path,
                         std::string_view timestamp, std::string_view session_token, const std::optional<std::string>& body);
std::string sign_request(std::string_view secret, std::string_view method_lower, std::string_view path,
                         std::string_view timestamp, std::string_view session_token, const std::optional<std::string>& body);

// Header values: `visible_ascii` (0x20-0x7E and tab) and `valid_header_value` (tab, or
// 0x20-0xFF except 0x7F).
using util::text::visible_ascii;
bool valid_header_value(std::string_view value) noexcept;

// Session keys of the trade tokens: the read form is "<name>:<channel>", or the bare name for an
// empty channel. Writes use the same form, so every stored token is read back by the channel it
// was stored for.
std::string trade_key(std::string_view name, std::string_view channel);

// The routes whose answers carry session tokens (exact, after the prefix is removed).
bool is_login_route(std::string_view path) noexcept;
bool is_trade_login_route(std::string_view path) noexcept;

// The "account_channel" claim of a JSON Web Token (second segment, base64url without padding,
// an object or a one-element array); nothing when any step fails.
std::optional<std::string> token_account_channel(std::string_view token);

}  // namespace engine::api::request
