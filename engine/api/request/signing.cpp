// The request signature hashes with the library's SHA-256 state record directly: an HMAC key made
// ready once is two such states, copied for each signature. That interface is marked deprecated
// by the library but is the one that lets a state be copied without an allocation.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "engine/api/request/signing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "engine/api/clock/clock.h"
#include "engine/runtime/fault.h"
#include "engine/util/base64.h"
#include "engine/util/crypto/crypto.h"
#include "engine/util/crypto/digest.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/util/text/utf8.h"

namespace engine::api::request {

namespace json = util::json;

std::string request_timestamp_text(std::uint64_t seconds, std::uint32_t nanos) {
  // Made for every attempt: digits written straight, no format string to read.
  char text[40];
  char* o = std::to_chars(text, text + 20, seconds).ptr;
  auto three_digits = [&o](std::uint32_t v) {  // at least three, with leading zeros
    if (v >= 1'000) {
      o = std::to_chars(o, o + 10, v).ptr;
      return;
    }
    *o++ = static_cast<char>('0' + v / 100);
    *o++ = static_cast<char>('0' + v / 10 % 10);
    *o++ = static_cast<char>('0' + v % 10);
  };
  three_digits(nanos / 1'000'000);
  *o++ = '.';
  three_digits(nanos / 1'000 % 1'000);
  return std::string(text, o);
}

std::string request_timestamp_now() {
  const auto since_epoch = clock::adjusted_now().count();  // never negative
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(since_epoch, 0));
  return request_timestamp_text(ns / 1'000'000'000ULL, static_cast<std::uint32_t>(ns % 1'000'000'000ULL));
}

bool is_password_key(std::string_view name) noexcept {
  // Asked of every member name of every body: a plain loop beats the library search, which calls
  // out for each candidate first letter.
  constexpr std::string_view word = "password";
  for (std::size_t i = 0; i + word.size() <= name.size(); ++i)
    if (name[i] == 'p' && name.substr(i, word.size()) == word) return true;
  return false;
}

std::string encipher_password(std::string_view plaintext, std::string_view key_material) {
  const std::string k = util::crypto::md5_hex(key_material);
  return util::crypto::aes_cbc_encrypt_base64(util::crypto::new_cbc_cipher(k, k), plaintext);
}

namespace {

void write_encrypting(json::Writer& w, const json::Value& v, std::string_view key_material, bool& enciphered) {
  switch (v.kind()) {
    case json::Kind::array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_encrypting(w, e, key_material, enciphered);
      w.end_array();
      return;
    case json::Kind::object:
      w.begin_object();
      for (const auto& m : v.as_object()) {
        w.key(m.key);
        if (m.value.is_string() && is_password_key(m.key)) {
          w.string(encipher_password(m.value.as_string(), key_material));
          enciphered = true;
        } else {
          write_encrypting(w, m.value, key_material, enciphered);
        }
      }
      w.end_object();
      return;
    default:
      w.value(v);
  }
}

std::string nested_key(const std::string& key, std::string_view inner) {
  std::string out;
  out.reserve(key.size() + inner.size() + 2);
  out += key;
  out += '[';
  out += inner;
  out += ']';
  return out;
}

void flatten(const json::Value& v, const std::string& key, std::vector<Pair>& out) {
  switch (v.kind()) {
    case json::Kind::null:
      return;
    case json::Kind::string:
      out.emplace_back(key, v.as_string());
      return;
    case json::Kind::array: {
      const auto& items = v.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) flatten(items[i], nested_key(key, std::to_string(i)), out);
      return;
    }
    case json::Kind::object:
      for (const auto& m : v.as_object()) flatten(m.value, key.empty() ? m.key : nested_key(key, m.key), out);
      return;
    default:
      out.emplace_back(key, json::to_text(v));
  }
}

// One walk that writes the body and collects its canonical pairs. Keys live in one arena; a value
// is either a view into the body itself (plain strings) or a range of the written bytes (numbers,
// booleans and ciphertexts, whose written text is the pair's text).
class SigningWalk {
 public:
  explicit SigningWalk(std::string_view key_material) : key_material_(key_material) {
    // The body's room is made once, as much as the previous body of this thread took: bodies of
    // one caller tend to be alike, and growing by doubling copies the bytes several times over.
    w_.reserve(last_text_size());
    key_.clear();
    keys_.clear();
    pairs_.clear();
    order_.clear();
  }
  SigningWalk(const SigningWalk&) = delete;
  SigningWalk& operator=(const SigningWalk&) = delete;
  ~SigningWalk() {
    // The working buffers stay with the thread for its next walk, unless a huge body grew them.
    if (keys_.capacity() > kKeepLimit) std::string().swap(keys_);
    if (pairs_.capacity() * sizeof(Leaf) > kKeepLimit) std::vector<Leaf>().swap(pairs_);
    if (order_.capacity() * sizeof(Entry) > kKeepLimit) std::vector<Entry>().swap(order_);
  }

  void walk(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::null:
        w_.null();
        return;
      case json::Kind::string:
        w_.string(v.as_string());
        add_pair(v.as_string().data(), 0, v.as_string().size());
        return;
      case json::Kind::array: {
        w_.begin_array();
        const std::size_t mark = key_.size();
        const auto& items = v.as_array();
        char digits[24];
        for (std::size_t i = 0; i < items.size(); ++i) {
          auto r = std::to_chars(digits, digits + sizeof digits, i);
          key_ += '[';
          key_.append(digits, r.ptr);
          key_ += ']';
          walk(items[i]);
          key_.resize(mark);
        }
        w_.end_array();
        return;
      }
      case json::Kind::object: {
        w_.begin_object();
        const std::size_t mark = key_.size();
        const auto& members = v.as_object();
        for (const auto& m : members) {
          if (mark == 0 && !m.value.is_array() && !m.value.is_object()) {
            direct_key_ = &m.key;  // the leaf's key is the member name itself: no copy
          } else if (mark == 0) {
            key_ += m.key;
          } else {
            key_ += '[';
            key_ += m.key;
            key_ += ']';
          }
          if (m.value.is_string() && !is_password_key(m.key)) {
            // The common member, a plain string: name and text written in one step.
            w_.member(m.key, m.value.as_string());
            add_pair(m.value.as_string().data(), 0, m.value.as_string().size());
          } else if (m.value.is_string()) {
            w_.key(m.key);
            const std::size_t start = w_.text().size();
            w_.string(encipher_password(m.value.as_string(), key_material_));
            enciphered_ = true;
            add_pair(nullptr, start + 1, w_.text().size() - start - 2);  // Base64 needs no escapes
          } else {
            w_.key(m.key);
            walk(m.value);
          }
          direct_key_ = nullptr;
          key_.resize(mark);
        }
        w_.end_object();
        return;
      }
      case json::Kind::floating:
        round_trip_safe_ = false;
        [[fallthrough]];
      default: {
        std::size_t start = w_.text().size();
        w_.value(v);
        if (w_.text()[start] == ',') ++start;
        add_pair(nullptr, start, w_.text().size() - start);
      }
    }
  }

  SignedBody finish(const json::Value& value) {
    last_text_size() = std::min(w_.text().size(), kKeepLimit);
    SignedBody out;
    out.enciphered = enciphered_;
    if (enciphered_ && (!round_trip_safe_ || has_duplicate_names(value) || !util::text::is_valid_utf8(w_.text()))) {
      // Texts that may not read back as written (non-finite or signed-zero numbers, duplicate
      // member names, bytes that are not UTF-8): sign what the written bytes read back as.
      out.bytes = w_.take();
      if (auto reread = json::parse(out.bytes)) out.canonical = canonical_body_text(*reread);
      return out;
    }
    out.canonical = canonical_text();
    out.bytes = w_.take();
    return out;
  }

 private:
  struct Leaf {
    std::uint64_t head, head2;  // the key's bytes 0-7 and 8-15 (see `head_of`): most orderings end here
    const char* key;  // nullptr: the key is in `keys_` at `key_at`
    std::uint32_t key_at, key_size;
    const char* text;  // nullptr: the range is in the written bytes
    std::size_t text_at, text_size;
  };

  // Comparing heads as numbers orders like comparing those 8 bytes of the keys as unsigned bytes,
  // a shorter key first (the padding byte 0 is the least byte); equal heads compare the keys.
  static std::uint64_t head_of(std::string_view key) {
    std::uint64_t head = 0;
    if (key.size() >= 8) {
      std::memcpy(&head, key.data(), 8);  // one load and a byte swap
      return std::endian::native == std::endian::little ? std::byteswap(head) : head;
    }
    // A short key byte by byte: copying a variable length into a word costs a library call.
    for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0);
    return head;
  }
  static std::uint64_t head2_of(std::string_view key) { return key.size() > 8 ? head_of(key.substr(8)) : 0; }

  static bool has_duplicate_names(const json::Value& v) {
    if (v.is_array()) return std::any_of(v.as_array().begin(), v.as_array().end(), has_duplicate_names);
    if (!v.is_object()) return false;
    std::vector<std::string_view> names;
    names.reserve(v.as_object().size());
    for (const auto& m : v.as_object()) {
      if (has_duplicate_names(m.value)) return true;
      names.push_back(m.key);
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
  }

  void add_pair(const char* text, std::size_t at, std::size_t size) {
    if (direct_key_ != nullptr) {
      const std::string_view key = *direct_key_;
      pairs_.push_back({head_of(key), head2_of(key), key.data(), 0, static_cast<std::uint32_t>(key.size()), text, at, size});
      return;
    }
    pairs_.push_back({head_of(key_), head2_of(key_), nullptr, static_cast<std::uint32_t>(keys_.size()),
                      static_cast<std::uint32_t>(key_.size()), text, at, size});
    keys_ += key_;
  }

  std::string_view key_of(const Leaf& l) const {
    return l.key != nullptr ? std::string_view(l.key, l.key_size) : std::string_view(keys_).substr(l.key_at, l.key_size);
  }
  std::string_view text_of(const Leaf& l) const {
    return l.text != nullptr ? std::string_view(l.text, l.text_size) : std::string_view(w_.text()).substr(l.text_at, l.text_size);
  }

  std::optional<std::string> canonical_text() {
    if (pairs_.empty()) return std::nullopt;
    std::vector<Entry>& order = order_;
    order.resize(pairs_.size());
    std::size_t size = 0;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      order[i] = {pairs_[i].head, pairs_[i].head2, static_cast<std::uint32_t>(i)};
      size += pairs_[i].key_size + pairs_[i].text_size + 2;
    }
    std::sort(order.begin(), order.end(), [this](const Entry& a, const Entry& b) {
      if (a.head != b.head) return a.head < b.head;
      if (a.head2 != b.head2) return a.head2 < b.head2;
      const int by_key = key_of(pairs_[a.at]).compare(key_of(pairs_[b.at]));
      return by_key != 0 ? by_key < 0 : a.at < b.at;
    });
    // key=text pairs joined by "&": exactly `size - 1` characters, written as runs.
    std::string out;
    out.resize_and_overwrite(size - 1, [&](char* p, std::size_t) {
      char* o = p;
      for (const Entry& e : order) {
        const Leaf& l = pairs_[e.at];
        if (o != p) *o++ = '&';
        const std::string_view key = key_of(l), text = text_of(l);
        if (!key.empty()) std::memcpy(o, key.data(), key.size());
        o += key.size();
        *o++ = '=';
        if (!text.empty()) std::memcpy(o, text.data(), text.size());
        o += text.size();
      }
      return size - 1;  // not the second argument: g++ 12's library may pass the grown capacity
    });
    return out;
  }

  // Small entries sort faster than the leaves. The written position breaks ties, so pairs of one
  // key (a repeated member name) keep their written order, as a stable sort would.
  struct Entry {
    std::uint64_t head, head2;
    std::uint32_t at;
  };

  // Working buffers of this thread, reused by each walk (a walk starts no other walk). What a walk
  // leaves beyond the limit is given back, so one huge body is not held for the thread's life.
  static constexpr std::size_t kKeepLimit = 64 * 1024;
  struct Scratch {
    std::string key, keys;
    std::vector<Leaf> pairs;
    std::vector<Entry> order;
    std::size_t last_text = 256;  // the size of the previous body written
  };
  static Scratch& scratch() {
    thread_local Scratch buffers;
    return buffers;
  }
  static std::size_t& last_text_size() { return scratch().last_text; }

  std::string_view key_material_;
  json::Writer w_;
  const std::string* direct_key_ = nullptr;  // set while walking a leaf member of the outermost object
  std::string& key_ = scratch().key;    // the key of the value being walked
  std::string& keys_ = scratch().keys;  // every leaf's key, one after the other
  std::vector<Leaf>& pairs_ = scratch().pairs;
  std::vector<Entry>& order_ = scratch().order;
  bool enciphered_ = false;
  bool round_trip_safe_ = true;  // false once a leaf may not read back as the same text
};

std::size_t path_start(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t slash = url.find_first_of("/?#", from);
  return slash == std::string_view::npos ? url.size() : slash;
}

}  // namespace

EncipheredJson write_json_encrypting(const json::Value& value, std::string_view key_material) {
  json::Writer w;
  EncipheredJson out;
  write_encrypting(w, value, key_material, out.enciphered);
  out.bytes = w.take();
  return out;
}

SignedBody write_signed_body(const json::Value& value, std::string_view key_material) {
  SigningWalk walk(key_material);
  walk.walk(value);
  return walk.finish(value);
}

std::vector<Pair> flatten_json_pairs(const json::Value& value) {
  std::vector<Pair> out;
  out.reserve(8);
  flatten(value, std::string(), out);
  return out;
}

std::optional<std::string> canonical_body_text(const json::Value& value) {
  auto pairs = flatten_json_pairs(value);
  if (pairs.empty()) return std::nullopt;
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
  std::size_t size = 0;
  for (const auto& [k, v] : pairs) size += k.size() + v.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string url_path_and_query(std::string_view url) {
  std::size_t start = path_start(url);
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find('#'));
  std::string out;
  if (rest.empty() || rest.front() != '/') out = "/";
  out += rest;
  return out;
}

std::string url_path(std::string_view url) {
  std::string full = url_path_and_query(url);
  return full.substr(0, full.find('?'));
}

std::string strip_prefix(std::string_view path, const std::optional<std::string>& prefix) {
  if (prefix && !prefix->empty())
    while (path.starts_with(*prefix)) path.remove_prefix(prefix->size());
  return std::string(path);
}

std::string string_to_sign(std::string_view method_lower, std::string_view path, std::string_view timestamp,
                           std::string_view session_token, const std::optional<std::string>& body) {
  std::string out;
  out.reserve(method_lower.size() + path.size() + timestamp.size() + session_token.size() + 10 +
              (body ? (body->size() + 2) / 3 * 4 : 0));
  out += method_lower;
  out += '|';
  out += path;
  out += '|';
  out += timestamp;
  out += "|token=";
  out += session_token;
  if (body) {
    out += '|';
    out += util::base64_encode(*body);
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), md.data(), &len))
    fault("hmac-sha256 failed");
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string request_signature(std::string_view secret, std::string_view text) {
  if (secret.empty()) return {};
  return util::base64_encode(hmac_sha256(secret, text));
}

static_assert(sizeof(SHA256_CTX) <= 112, "SigningKey's state room is too small for the library's SHA-256 state");

SigningKey::SigningKey(std::string_view secret) {
  if (secret.empty()) return;
  // RFC 2104: a key longer than the block is hashed first; the block is the key padded with zeros.
  unsigned char block[SHA256_CBLOCK]{};
  if (secret.size() > sizeof block) {
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), block);
  } else {
    std::memcpy(block, secret.data(), secret.size());
  }
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX state;
  for (std::size_t i = 0; i < sizeof block; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&state);
  SHA256_Update(&state, pad, sizeof pad);
  std::memcpy(inner_, &state, sizeof state);
  for (std::size_t i = 0; i < sizeof block; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&state);
  SHA256_Update(&state, pad, sizeof pad);
  std::memcpy(outer_, &state, sizeof state);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&state, sizeof state);
  keyed_ = true;
}

SigningKey::~SigningKey() {
  OPENSSL_cleanse(inner_, sizeof inner_);
  OPENSSL_cleanse(outer_, sizeof outer_);
}

std::string sign_request(const SigningKey& key, std::string_view method_lower, std::string_view path,
                         std::string_view timestamp, std::string_view session_token, const std::optional<std::string>& body) {
  if (key.empty()) return {};
  SHA256_CTX state;
  std::memcpy(&state, key.inner_, sizeof state);
  auto feed = [&](std::string_view part) { SHA256_Update(&state, part.data(), part.size()); };
  feed(method_lower);
  feed("|");
  feed(path);
  feed("|");
  feed(timestamp);
  feed("|token=");
  feed(session_token);
  if (body) {
    feed("|");
    // Whole groups of three bytes per piece, so the pieces' Base64 joined is the body's Base64.
    constexpr std::size_t piece = 3 * 1024;
    char encoded[util::base64_size(piece)];
    std::string_view rest = *body;
    do {
      feed(std::string_view(encoded, util::base64_encode_to(rest.substr(0, piece), encoded)));
      rest.remove_prefix(std::min(piece, rest.size()));
    } while (!rest.empty());
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &state);
  std::memcpy(&state, key.outer_, sizeof state);
  SHA256_Update(&state, md, sizeof md);
  SHA256_Final(md, &state);
  return util::base64_encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string sign_request(std::string_view secret, std::string_view method_lower, std::string_view path,
                         std::string_view timestamp, std::string_view session_token, const std::optional<std::string>& body) {
  return sign_request(SigningKey(secret), method_lower, path, timestamp, session_token, body);
}

bool valid_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string trade_key(std::string_view name, std::string_view channel) {
  if (channel.empty()) return std::string(name);
  return fmt::format("{}:{}", name, channel);
}

bool is_login_route(std::string_view path) noexcept {
  static constexpr std::array<std::string_view, 15> routes = {
      "/auth/check_token",        "/auth/refresh_token",        "/auth/mobile_login",   "/v2/auth/mobile_login",
      "/auth/password_login",     "/v2/auth/password_login",    "/v1/auth/login_tfa",   "/v1/auth/third_party",
      "/v1/auth/scan_login",      "/v1/auth/wxopen/login",      "/v1/account/verify_id_card",
      "/v1/auth/login/tfa",       "/v1/auth/check_mobile",      "/auth/account_login",  "/v2/auth/account_login"};
  return std::find(routes.begin(), routes.end(), path) != routes.end();
}

bool is_trade_login_route(std::string_view path) noexcept {
  static constexpr std::array<std::string_view, 7> routes = {
      "/member/trade/check_token", "/member/trade/refresh_token",      "/v2/member/trade/check_token",
      "/member/trade/auth",        "/member/trade/auth_two_factors",   "/v1/dovrin/auth/login",
      "/v2/dovrin/auth/login"};
  return std::find(routes.begin(), routes.end(), path) != routes.end();
}

std::optional<std::string> token_account_channel(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view segment = token.substr(first + 1);
  segment = segment.substr(0, segment.find('.'));
  auto bytes = util::base64url_decode(segment);
  if (!bytes) return std::nullopt;
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::nullopt;
  const json::Value* claim = nullptr;
  if (parsed->is_object()) {
    claim = parsed->find("account_channel");
  } else if (parsed->is_array()) {
    if (parsed->as_array().empty()) return std::nullopt;
    claim = &parsed->as_array().front();
  } else {
    return std::nullopt;
  }
  if (claim == nullptr || !claim->is_string()) return std::nullopt;
  return claim->as_string();
}

}  // namespace engine::api::request
