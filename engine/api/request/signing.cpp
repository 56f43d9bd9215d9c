// The request signature hashes with the library's SHA-256 state record directly: an HMAC key made
// ready once is two such states, copied for each signature. That interface is marked deprecated
// by the library but is the one that lets a state be copied without an allocation.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "engine/api/request/signing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "engine/api/clock/clock.h"
#include "engine/helper/tls/message.h"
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

// Texts of a body are mostly short (member names, codes, numbers): they are checked and copied in
// whole words, never byte by byte and without a library call each.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when one of the 8 bytes of `word` needs an escape in a JSON text: a control character, '"'
// or '\\'. Exact as a whole (the usual zero-byte test).
constexpr bool any_escape(std::uint64_t word) noexcept {
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\'))) != 0;
}

std::uint64_t load8(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
std::uint32_t load4(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// True when `s` goes into JSON as it is, between quotes. A tail shorter than a word is read as the
// word that ends at the text's end (it overlaps bytes already checked), so nothing past the text is
// read.
[[gnu::always_inline]] inline bool needs_no_escape(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      if (any_escape(load8(p + i))) return false;
    return i == n || !any_escape(load8(p + n - 8));
  }
  if (n >= 4) return !any_escape((std::uint64_t{load4(p)} << 32) | load4(p + n - 4));
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Copies `n` bytes; short runs as two overlapping loads and stores.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    const std::uint64_t a = load8(from), b = load8(from + n - 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    const std::uint32_t a = load4(from), b = load4(from + n - 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// A string's text can be read as 16 whole bytes from its start when it is no longer than that:
// the library keeps room for at least 15 characters and the terminator in every string (its
// small-string buffer, or an allocation of capacity + 1), so those bytes are the string's own
// memory. Bytes past the text's end are read but never used.
[[gnu::always_inline]] inline bool fits16(const std::string& s) noexcept { return s.size() <= 16 && s.capacity() >= 15; }

// Copies `n` bytes from a text readable as 16 bytes (or longer) to room for 16 (or `n`).
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n) noexcept {
  if (n <= 16) {
    std::memcpy(to, from, 16);
  } else {
    std::memcpy(to, from, n);
  }
}

#if defined(__x86_64__)
// Of a text of `n` <= 16 bytes loaded as 16: a bit for each byte a JSON text escapes.
[[gnu::always_inline]] inline unsigned escape_bits(__m128i v, std::size_t n) noexcept {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  return bits & ((1U << n) - 1);
}

// 16 bytes kept, then 16 dropped: loaded from `16 - n`, a mask that keeps the first `n` bytes.
alignas(32) constexpr unsigned char kKeepBytes[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// False when a name of `n` <= 16 bytes loaded as 16 cannot contain "password": no "p" with a "w"
// four bytes and a "d" seven bytes after it. True asks the exact test.
[[gnu::always_inline]] inline bool may_be_password(__m128i v, std::size_t n) noexcept {
  const auto at = [v](char c) { return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)))); };
  return (at('p') & (at('w') >> 4) & (at('d') >> 7) & ((1U << n) - 1)) != 0;
}
#endif

// The first 8 bytes of `key` as a big-endian number, a shorter key padded with zero bytes: numbers
// order like the bytes they hold, compared unsigned.
[[gnu::always_inline]] inline std::uint64_t head_of(std::string_view key) noexcept {
  std::uint64_t head = 0;
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0);
    return head;
  }
  if (key.size() >= 8) {
    head = load8(key.data());
  } else if (key.size() >= 4) {
    // The key's bytes, then zeros: two loads placed by shifts (their overlap is the same bytes).
    const std::uint64_t low = load4(key.data()), high = load4(key.data() + key.size() - 4);
    head = low | (high << (8 * (key.size() - 4)));
  } else {
    for (std::size_t i = 0; i < key.size(); ++i) head |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
  }
  return std::byteswap(head);
}

// The first 16 bytes of `key` as two big-endian numbers, zeros past its end. `readable16`: 16 bytes
// can be read from the key's start (see `fits16`).
[[gnu::always_inline]] inline std::pair<std::uint64_t, std::uint64_t> heads_of(std::string_view key, bool readable16) noexcept {
  if (std::endian::native == std::endian::little && readable16 && key.size() <= 16) {
    unsigned __int128 both;
    std::memcpy(&both, key.data(), 16);
    if (key.size() < 16) both &= (static_cast<unsigned __int128>(1) << (8 * key.size())) - 1;
    return {std::byteswap(static_cast<std::uint64_t>(both)), std::byteswap(static_cast<std::uint64_t>(both >> 64))};
  }
  return {head_of(key), key.size() > 8 ? head_of(key.substr(8)) : 0};
}

// One walk that writes the body and collects its canonical pairs. Keys live in one arena; a value
// is either a view into the body itself (plain strings) or a range of the written bytes (numbers,
// booleans and ciphertexts, whose written text is the pair's text).
class SigningWalk {
 public:
  explicit SigningWalk(std::string_view key_material) : key_material_(key_material) {
    // The body's room is made once, as much as the previous body of this thread took: bodies of
    // one caller tend to be alike, and growing by doubling copies the bytes several times over.
    room(std::max<std::size_t>(last_text_size(), 64));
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
    if (pairs_.capacity() * sizeof(Leaf) > kKeepLimit) pairs_ = Leaves();
    if (order_.capacity() * sizeof(Order) > kKeepLimit) std::vector<Order>().swap(order_);
    if (other_.capacity() * sizeof(Order) > kKeepLimit) std::vector<Order>().swap(other_);
  }

  void walk(const json::Value& v) {
    switch (v.kind()) {
      case json::Kind::null:
        put_text(need_comma_, "null");
        return;
      case json::Kind::string: {
        const std::string& s = v.as_string();
        string(s);
        add_pair(s.data(), 0, s.size());
        return;
      }
      case json::Kind::array: {
        open('[');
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
        close(']');
        return;
      }
      case json::Kind::object: {
        open('{');
        const std::size_t mark = key_.size();
        const json::Object& members = v.as_object();
        for (auto next = members.begin(); next != members.end();) {
          if (mark == 0) {
            next = short_members(next, members.end());
            if (next == members.end()) break;
          }
          const json::Member& m = *next++;
          if (mark == 0 && !m.value.is_array() && !m.value.is_object()) {
            direct_key_ = &m.key;  // the leaf's key is the member name itself: no copy
          } else if (mark == 0) {
            key_ += m.key;
          } else {
            key_ += '[';
            key_ += m.key;
            key_ += ']';
          }
          if (mark != 0 && m.value.is_string() && short_member(m.key, m.value.as_string())) {
            // Written and its pair taken.
          } else if (m.value.is_string() && !is_password_key(m.key)) {
            // The common member, a plain string: name and text written in one step.
            const std::string& s = m.value.as_string();
            member(m.key, s);
            add_pair(s.data(), 0, s.size());
          } else if (m.value.is_string()) {
            name(m.key);
            const std::string ciphertext = encipher_password(m.value.as_string(), key_material_);
            string(ciphertext);
            enciphered_ = true;
            add_pair(nullptr, pos_ - ciphertext.size() - 1, ciphertext.size());  // Base64 needs no escapes
          } else {
            name(m.key);
            walk(m.value);
          }
          direct_key_ = nullptr;
          key_.resize(mark);
        }
        close('}');
        return;
      }
      case json::Kind::boolean:
        put_text(need_comma_, v.as_bool() ? "true" : "false");
        add_pair(nullptr, pos_ - (v.as_bool() ? 4 : 5), v.as_bool() ? 4 : 5);
        return;
      case json::Kind::unsigned_integer:
      case json::Kind::signed_integer: {
        char digits[24];
        auto r = v.kind() == json::Kind::unsigned_integer ? std::to_chars(digits, digits + sizeof digits, v.as_u64())
                                                          : std::to_chars(digits, digits + sizeof digits, v.as_i64());
        const std::size_t size = static_cast<std::size_t>(r.ptr - digits);
        put_text(need_comma_, std::string_view(digits, size));
        add_pair(nullptr, pos_ - size, size);
        return;
      }
      case json::Kind::floating: {
        round_trip_safe_ = false;
        const double d = v.as_double();
        const std::string text = std::isfinite(d) ? json::format_double(d) : std::string("null");
        put_text(need_comma_, text);
        add_pair(nullptr, pos_ - text.size(), text.size());
        return;
      }
    }
  }

  SignedBody finish(const json::Value& value) {
    reserve(16);  // room past the end that `join` may read
    out_.resize(pos_);
    last_text_size() = std::min(pos_, kKeepLimit);
    SignedBody out;
    out.enciphered = enciphered_;
    if (enciphered_ && (!round_trip_safe_ || has_duplicate_names(value) || !util::text::is_valid_utf8(out_))) {
      // Texts that may not read back as written (non-finite or signed-zero numbers, duplicate
      // member names, bytes that are not UTF-8): sign what the written bytes read back as.
      out.bytes = std::move(out_);
      if (auto reread = json::parse(out.bytes)) out.canonical = canonical_body_text(*reread);
      return out;
    }
    out.canonical = canonical_text();
    out.bytes = std::move(out_);
    return out;
  }

 private:
  // A leaf's key: `key` points at it (a member name of the body), else it is in `keys_` at
  // `key_at`. Its text: `text` points at it (a string of the body), else it is in the written
  // bytes at `text_at`.
  struct Leaf {
    const char* key;
    std::uint32_t key_at, key_size;
    const char* text;
    std::uint32_t text_at, text_size;
    std::uint64_t head, next;  // the key's bytes 0-7 and 8-15 (see `heads_of`)
  };
  // The leaves of a walk: a plain growing array, as adding a leaf is on the walk's hottest path.
  class Leaves {
   public:
    [[gnu::always_inline]] void push_back(const Leaf& l) {
      if (size_ == capacity_) grow(size_ + 1);
      data_[size_++] = l;
    }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }
    const Leaf& front() const noexcept { return data_[0]; }
    const Leaf& operator[](std::size_t i) const noexcept { return data_[i]; }
    const Leaf* begin() const noexcept { return data_.get(); }
    const Leaf* end() const noexcept { return data_.get() + size_; }
    // Room for `n` more leaves, written in place and then counted by `added`.
    Leaf* room(std::size_t n) {
      if (capacity_ - size_ < n) grow(size_ + n);
      return data_.get() + size_;
    }
    void added(std::size_t n) noexcept { size_ += n; }

   private:
    [[gnu::noinline]] void grow(std::size_t at_least) {
      capacity_ = std::max<std::size_t>({64, capacity_ * 2, at_least});
      auto bigger = std::make_unique_for_overwrite<Leaf[]>(capacity_);
      std::copy_n(data_.get(), size_, bigger.get());
      data_ = std::move(bigger);
    }
    std::unique_ptr<Leaf[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
  };
  // What the pairs are sorted by, one number each: 6 bytes of the key, from the first byte where
  // the body's keys differ (member names of one object mostly share a start: "field_1",
  // "field_2"), then the leaf's place in the walk in the low 16 bits. Distinct keys that agree in
  // those bytes (or differ only by trailing NUL bytes) tie on the key part and are ordered by their
  // whole keys after the sort; equal keys keep the walk's order, as a stable sort would.
  using Order = std::uint64_t;
  static constexpr std::size_t kMaxOrdered = std::size_t{1} << 16;  // more leaves: a sort by whole keys

  // The written bytes: `out_` holds `pos_` bytes, its size is the room made so far.
  void room(std::size_t size) {
    out_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });  // keeps the bytes written
  }
  [[gnu::always_inline]] char* reserve(std::size_t n) {
    if (out_.size() - pos_ < n) room(std::max(out_.size() * 2, pos_ + n));
    return out_.data() + pos_;
  }
  void put_text(bool comma, std::string_view text) {
    char* o = reserve(text.size() + 1);
    if (comma) *o++ = ',';
    copy_bytes(o, text.data(), text.size());
    pos_ = static_cast<std::size_t>(o + text.size() - out_.data());
    need_comma_ = true;
  }
  void open(char bracket) {
    char* o = reserve(2);
    if (need_comma_) *o++ = ',';
    *o++ = bracket;
    pos_ = static_cast<std::size_t>(o - out_.data());
    need_comma_ = false;
  }
  void close(char bracket) {
    *reserve(1) = bracket;
    ++pos_;
    need_comma_ = true;
  }
  // `"s"` with the escapes JSON asks for (json::append_quoted's form).
  void string(std::string_view s) {
    if (needs_no_escape(s)) {
      char* o = reserve(s.size() + 3);
      if (need_comma_) *o++ = ',';
      *o++ = '"';
      copy_bytes(o, s.data(), s.size());
      o += s.size();
      *o++ = '"';
      pos_ = static_cast<std::size_t>(o - out_.data());
    } else {
      std::string quoted;
      json::append_quoted(quoted, s);
      put_text(need_comma_, quoted);
    }
    need_comma_ = true;
  }
  void name(std::string_view k) {
    string(k);
    *reserve(1) = ':';
    ++pos_;
    need_comma_ = false;
  }
  void member(std::string_view k, std::string_view text) {
    if (!needs_no_escape(k) || !needs_no_escape(text)) {
      name(k);
      string(text);
      return;
    }
    char* o = reserve(k.size() + text.size() + 6);
    if (need_comma_) *o++ = ',';
    *o++ = '"';
    copy_bytes(o, k.data(), k.size());
    o += k.size();
    std::memcpy(o, "\":\"", 3);
    o += 3;
    copy_bytes(o, text.data(), text.size());
    o += text.size();
    *o++ = '"';
    pos_ = static_cast<std::size_t>(o - out_.data());
    need_comma_ = true;
  }

#if defined(__x86_64__)
  // `"name":"text"` from a name and a text of at most 16 bytes each, loaded whole; writes up to 16
  // bytes past each, which the caller's reserve covers. Returns the end of what was written.
  [[gnu::always_inline]] static char* write_short_member(char* o, __m128i name, std::size_t name_size, __m128i text,
                                                         std::size_t text_size) {
    *o++ = '"';
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), name);
    o += name_size;
    std::memcpy(o, "\":\"", 3);
    o += 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), text);
    o += text_size;
    *o++ = '"';
    return o;
  }
#endif

  // The run of members from `next` of the outermost object that are plain strings whose names and
  // texts are short and need no escapes, written and their leaves taken (a member's name is its
  // leaf's key); returns the first member of any other kind. The positions live in locals while
  // the run is written: stores through the byte pointer could otherwise change any member of the
  // walk, and each would be read again after every byte.
  using Members = json::Object::const_iterator;
  Members short_members(Members next, [[maybe_unused]] Members end) {
#if defined(__x86_64__)
    constexpr std::size_t most = 16 + 16 + 6 + 16;  // a member written, and the 16-byte stores' overrun
    char* o = out_.data() + pos_;
    const char* limit = out_.data() + out_.size();
    bool comma = need_comma_;
    Leaf* leaf = pairs_.room(static_cast<std::size_t>(end - next));
    Leaf* const first_leaf = leaf;
    std::size_t canonical = 0;
    for (; next != end; ++next) {
      if (!next->value.is_string()) break;
      const std::string& k = next->key;
      const std::string& text = next->value.as_string();
      if (!fits16(k) || !fits16(text)) break;
      const __m128i name = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.data()));
      const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
      if ((escape_bits(name, k.size()) | escape_bits(value, text.size())) != 0) break;
      if (may_be_password(name, k.size()) && is_password_key(k)) break;
      if (static_cast<std::size_t>(limit - o) < most) {
        pos_ = static_cast<std::size_t>(o - out_.data());
        o = reserve(most);
        limit = out_.data() + out_.size();
      }
      *o = ',';
      o += comma;
      comma = true;
      o = write_short_member(o, name, k.size(), value, text.size());
      // The key's first 16 bytes for the sort are the name already loaded, cut at its end.
      const __m128i head = _mm_and_si128(name, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepBytes + 16 - k.size())));
      *leaf++ = {k.data(), 0, static_cast<std::uint32_t>(k.size()), text.data(), 0, static_cast<std::uint32_t>(text.size()),
                 std::byteswap(static_cast<std::uint64_t>(_mm_cvtsi128_si64(head))),
                 std::byteswap(static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(head, head))))};
      canonical += k.size() + text.size() + 2;
    }
    pos_ = static_cast<std::size_t>(o - out_.data());
    need_comma_ = comma;
    pairs_.added(static_cast<std::size_t>(leaf - first_leaf));
    canonical_size_ += canonical;
#endif
    return next;
  }

  // A member of a nested object with a plain string value whose name and text are short and need
  // no escapes, written and its pair taken in one step; false (nothing done) for any other.
  [[gnu::always_inline]] bool short_member(const std::string& k, const std::string& text) {
#if defined(__x86_64__)
    if (!fits16(k) || !fits16(text)) return false;
    const __m128i name = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.data()));
    const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
    if ((escape_bits(name, k.size()) | escape_bits(value, text.size())) != 0) return false;
    if (may_be_password(name, k.size()) && is_password_key(k)) return false;
    char* o = reserve(k.size() + text.size() + 6 + 16);
    *o = ',';
    o += need_comma_;
    o = write_short_member(o, name, k.size(), value, text.size());
    pos_ = static_cast<std::size_t>(o - out_.data());
    need_comma_ = true;
    add_pair(text.data(), 0, text.size());
    return true;
#else
    (void)k;
    (void)text;
    return false;
#endif
  }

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

  [[gnu::always_inline]] void add_pair(const char* text, std::size_t at, std::size_t size) {
    std::string_view key;
    if (direct_key_ != nullptr) {
      key = *direct_key_;
      const auto [head, next] = heads_of(key, fits16(*direct_key_));
      pairs_.push_back({key.data(), 0, static_cast<std::uint32_t>(key.size()), text, static_cast<std::uint32_t>(at),
                        static_cast<std::uint32_t>(size), head, next});
    } else {
      key = key_;
      const auto [head, next] = heads_of(key, fits16(key_));
      pairs_.push_back({nullptr, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(key.size()), text,
                        static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(size), head, next});
      keys_ += key_;
    }
    canonical_size_ += key.size() + size + 2;
  }

  std::string_view key_of(const Leaf& l) const {
    return l.key != nullptr ? std::string_view(l.key, l.key_size) : std::string_view(keys_).substr(l.key_at, l.key_size);
  }
  std::string_view text_of(const Leaf& l) const {
    return l.text != nullptr ? std::string_view(l.text, l.text_size) : std::string_view(out_).substr(l.text_at, l.text_size);
  }
  std::string_view key_at(Order o) const { return key_of(pairs_[o & 0xffff]); }

  // The length of the start all keys share: from the leaves' first 16 bytes, and from the keys
  // themselves only past those.
  std::size_t common_start() const {
    const Leaf& first = pairs_.front();
    std::uint64_t head_differs = 0, next_differs = 0;
    std::size_t shortest = first.key_size;
    for (const Leaf& l : pairs_) {
      head_differs |= l.head ^ first.head;
      next_differs |= l.next ^ first.next;
      shortest = std::min<std::size_t>(shortest, l.key_size);
    }
    std::size_t common = head_differs != 0   ? static_cast<std::size_t>(std::countl_zero(head_differs)) / 8
                         : next_differs != 0 ? 8 + static_cast<std::size_t>(std::countl_zero(next_differs)) / 8
                                             : 16;
    common = std::min(common, shortest);
    if (common < 16) return common;
    const std::string_view first_key = key_of(first);
    for (const Leaf& l : pairs_) {
      const std::string_view key = key_of(l);  // at least `common` bytes
      const auto [differs, _] = std::mismatch(first_key.data() + 16, first_key.data() + common, key.data() + 16);
      common = static_cast<std::size_t>(differs - first_key.data());
    }
    return common;
  }

  // Sorts `order_`. A body's leaves often come in a few runs already in key order (names written
  // in order, numbered names, the elements of an array): those runs are merged, in passes over
  // the whole that each halve their number; any other order is sorted.
  static constexpr std::size_t kMergedRuns = 8;
  void sort_order() {
    const std::size_t count = order_.size();
    std::array<std::size_t, kMergedRuns + 1> bounds;  // where each run starts, then `count`
    std::size_t runs = 1;
    bounds[0] = 0;
    for (std::size_t i = 1; i < count; ++i) {
      if (order_[i] > order_[i - 1]) continue;
      if (runs == kMergedRuns) {
        std::sort(order_.begin(), order_.end());
        return;
      }
      bounds[runs++] = i;
    }
    bounds[runs] = count;
    other_.resize(count);
    while (runs > 1) {
      const Order* from = order_.data();
      Order* to = other_.data();
      std::size_t merged = 0;
      for (std::size_t r = 0; r < runs; r += 2, ++merged) {
        const std::size_t end = bounds[std::min(r + 2, runs)];
        std::merge(from + bounds[r], from + bounds[r + 1], from + bounds[r + 1], from + end, to + bounds[r]);
        bounds[merged] = bounds[r];
      }
      bounds[merged] = count;
      runs = merged;
      order_.swap(other_);
    }
  }

  std::optional<std::string> canonical_text() {
    if (pairs_.empty()) return std::nullopt;
    const std::size_t count = pairs_.size();
    if (count >= kMaxOrdered) {
      std::vector<std::uint32_t> by_key(count);
      for (std::uint32_t i = 0; i < count; ++i) by_key[i] = i;
      std::stable_sort(by_key.begin(), by_key.end(),
                       [this](std::uint32_t a, std::uint32_t b) { return key_of(pairs_[a]) < key_of(pairs_[b]); });
      return join(by_key.data(), ~std::uint32_t{0});
    }
    const std::size_t start = common_start();
    order_.resize(count);
    if (start <= 10) {
      // The 6 bytes are within the first 16 that every leaf holds.
      for (std::size_t i = 0; i < count; ++i) {
        const Leaf& l = pairs_[i];
        const auto window = static_cast<Order>(((static_cast<unsigned __int128>(l.head) << 64 | l.next) << (8 * start)) >> 64);
        order_[i] = (window & ~Order{0xffff}) | i;
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) order_[i] = (head_of(key_of(pairs_[i]).substr(start)) & ~Order{0xffff}) | i;
    }
    sort_order();
    // Runs that tie on the key part: ordered by the whole keys, keeping the walk's order among
    // equal keys (the run is in that order now). Mostly there is none.
    bool tie = false;
    for (std::size_t i = 0; i + 1 < count; ++i) tie |= ((order_[i] ^ order_[i + 1]) >> 16) == 0;
    for (std::size_t i = 0; tie && i + 1 < count;) {
      std::size_t j = i + 1;
      while (j < count && (order_[j] >> 16) == (order_[i] >> 16)) ++j;
      if (j - i > 1)
        std::stable_sort(order_.begin() + static_cast<std::ptrdiff_t>(i), order_.begin() + static_cast<std::ptrdiff_t>(j),
                         [this](Order a, Order b) { return key_at(a) < key_at(b); });
      i = j;
    }
    return join(order_.data(), Order{0xffff});
  }

  // key=text pairs joined by "&", the `i`th pair being the leaf at `order[i] & mask`. Every key
  // and text is readable as 16 bytes from its start (see `fits16`; the arena of keys and the
  // written bytes keep that much room past their ends), so short ones are copied as 16 bytes.
  // Everything the loop reads is in locals (see `short_members`).
  template <class Index>
  std::string join(const Index* order, Index mask) {
    keys_.reserve(keys_.size() + 16);
    const Leaf* const leaves = pairs_.begin();
    const std::size_t count = pairs_.size();
    const char* const keys = keys_.data();
    const char* const written = out_.data();
    // Exactly `canonical_size_ - 1` characters.
    const std::size_t size = canonical_size_ - 1;
    std::string out;
    out.resize_and_overwrite(size + 16, [&](char* p, std::size_t) {
      char* o = p;
      for (std::size_t i = 0; i < count; ++i) {
        const Leaf& l = leaves[order[i] & mask];
        const char* key = l.key != nullptr ? l.key : keys + l.key_at;
        const char* text = l.text != nullptr ? l.text : written + l.text_at;
        copy_short(o, key, l.key_size);
        o += l.key_size;
        *o++ = '=';
        copy_short(o, text, l.text_size);
        o += l.text_size;
        *o++ = '&';
      }
      return size;  // the last "&" dropped; not the second argument: g++ 12's library may pass the grown capacity
    });
    return out;
  }

  // Working buffers of this thread, reused by each walk (a walk starts no other walk). What a walk
  // leaves beyond the limit is given back, so one huge body is not held for the thread's life.
  static constexpr std::size_t kKeepLimit = 64 * 1024;
  struct Scratch {
    std::string key, keys;
    Leaves pairs;
    std::vector<Order> order, other;
    std::size_t last_text = 256;  // the size of the previous body written
  };
  static Scratch& scratch() {
    thread_local Scratch buffers;
    return buffers;
  }
  static std::size_t& last_text_size() { return scratch().last_text; }

  std::string_view key_material_;
  std::string out_;
  std::size_t pos_ = 0;
  bool need_comma_ = false;
  std::size_t canonical_size_ = 0;
  const std::string* direct_key_ = nullptr;  // set while walking a leaf member of the outermost object
  std::string& key_ = scratch().key;    // the key of the value being walked
  std::string& keys_ = scratch().keys;  // every leaf's key, one after the other
  Leaves& pairs_ = scratch().pairs;
  std::vector<Order>& order_ = scratch().order;
  std::vector<Order>& other_ = scratch().other;  // the merges' second room
  bool enciphered_ = false;
  bool round_trip_safe_ = true;  // false once a leaf may not read back as the same text
};

std::size_t path_start(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Read for every signed request: a plain walk, where the library's search of a set of
  // characters calls out once for each character of the host.
  for (std::size_t i = from; i < url.size(); ++i)
    if (url[i] == '/' || url[i] == '?' || url[i] == '#') return i;
  return url.size();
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

namespace {

#if defined(__x86_64__)
// Base64 of whole 24-byte blocks, 32 symbols at a time, while 32 bytes can be read (the last 8 of
// each load are not used); returns the bytes encoded. The 12-bit lookup of the common encoder
// makes four symbols per step; the body's Base64 is the largest text a signature hashes.
[[gnu::target("avx2")]] std::size_t base64_blocks_avx2(const char* in, std::size_t size, char* out) noexcept {
  // Each 3-byte group b0 b1 b2 into one 32-bit word as the bytes b1 b0 b2 b1, both lanes alike
  // (the dword permutation puts input bytes 12-23 at the start of the upper lane).
  const __m256i to_lanes = _mm256_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0);
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // The offset that takes a 6-bit value to its symbol, by range: A-Z, a-z, 0-9, "+", "/".
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t done = 0;
  for (; size - done >= 32; done += 24, out += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    v = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, to_lanes), spread);
    // The four 6-bit fields of each word to its four bytes.
    const __m256i first_third = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i second_fourth = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(first_third, second_fourth);
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return done;
}

// Asked while statics are made, maybe before the runtime's own processor check ran: it is run here.
const bool has_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The standard Base64 of `bytes` into `out` (room for `util::base64_size(bytes.size())`).
std::size_t base64_to(std::string_view bytes, char* out) noexcept {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (has_avx2) done = base64_blocks_avx2(bytes.data(), bytes.size(), out);
#endif
  // `done` is a whole number of 3-byte groups: the rest's encoding follows on.
  return done / 3 * 4 + util::base64_encode_to(bytes.substr(done), out + done / 3 * 4);
}

}  // namespace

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
      feed(std::string_view(encoded, base64_to(rest.substr(0, piece), encoded)));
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

bool valid_header_value(std::string_view value) noexcept { return helper::tls::is_valid_header_value(value); }

std::string trade_key(std::string_view name, std::string_view channel) {
  // Made for every signed request: three texts appended into one sized text, no format call.
  if (channel.empty()) return std::string(name);
  std::string key;
  key.reserve(name.size() + 1 + channel.size());
  key.append(name).append(1, ':').append(channel);
  return key;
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
