// The wire records of one HTTP exchange as the transport client sees them: the request the engine
// prepares, the response it gets back, and the failure of an exchange that got no answer. Plain
// data, free of the HTTP library, so every layer above can include it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::helper::tls {

enum class Method : std::uint8_t { Get, Post, Put, Delete };

// "GET", "POST", "PUT", "DELETE".
std::string_view method_text(Method method) noexcept;

// A valid HTTP field name: one or more token characters (RFC 9110).
bool is_valid_header_name(std::string_view name) noexcept;
// A valid HTTP field value: visible ASCII, obs-text (0x80-0xFF), space and horizontal tab; no other
// control character (so never CR, LF or NUL).
bool is_valid_header_value(std::string_view value) noexcept;

// Ordered header map: names are kept in lower case and are unique; the map keeps the order in which
// names were first inserted, and replacing the value of a present name keeps its place. The map does
// not check names or values itself (see `insert_header` of engine/api/http/client.h, which does).
//
// A copy is cheap: copies share counted blocks of entries, and each map sees a part of them. A map
// sees the first entries of one block (its base) and then, when it has added names that it could
// not add to the base, the first entries of a second block (its tail). A map adds a new name in
// place when it sees every entry its last block has so far and the block has room (one of several
// copies of the same length gets that); another copy starts a tail of its own, or copies only the
// tail it shares, never the base. Replacing or removing changes entries in place only in a block no
// other map shares; otherwise the map first takes one block of its own with all of its entries. So
// a request made from a client's headers, and every layer's copy of it that only adds headers, share
// the client's entries instead of copying them. Copies may live on different threads: a block's
// count and length are atomic, and the entries a map sees never change while another map sees them.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Walks the base's entries, then the tail's.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    const_iterator() = default;
    reference operator*() const noexcept { return *at_; }
    pointer operator->() const noexcept { return at_; }
    const_iterator& operator++() noexcept {
      if (++at_ == stop_ && next_ != nullptr) {
        at_ = next_;
        stop_ = next_stop_;
        next_ = nullptr;
      }
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    friend class HeaderMap;
    const_iterator(const Entry* at, const Entry* stop, const Entry* next, const Entry* next_stop) noexcept
        : at_(at), stop_(stop), next_(next), next_stop_(next_stop) {}

    const Entry* at_ = nullptr;
    const Entry* stop_ = nullptr;
    const Entry* next_ = nullptr;  // the tail's first entry while in the base, else null
    const Entry* next_stop_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = Entry;

  HeaderMap() = default;
  // Room for `capacity` entries when the map first needs a block of its own.
  explicit HeaderMap(std::size_t capacity) noexcept : hint_(capacity) {}
  // A copy of `other` with room for `capacity` entries in all when it needs a block of its own.
  HeaderMap(const HeaderMap& other, std::size_t capacity) noexcept : HeaderMap(other) {
    hint_ = std::max(capacity, other.size());
  }
  HeaderMap(const HeaderMap& other) noexcept;
  HeaderMap(HeaderMap&& other) noexcept
      : base_(std::exchange(other.base_, Segment())), tail_(std::exchange(other.tail_, Segment())), hint_(other.hint_) {}
  HeaderMap& operator=(const HeaderMap& other) noexcept;
  HeaderMap& operator=(HeaderMap&& other) noexcept;
  ~HeaderMap();
  // Makes room for `capacity` entries in all, so a layer that is about to add a known number of
  // headers to a request moves the present ones at most once.
  void reserve(std::size_t capacity) noexcept { hint_ = std::max(hint_, capacity); }

  // Inserts the pair, or replaces the value of a present name in place. `name` is lower-cased.
  void insert(std::string_view name, std::string value);
  // Removes the name; false when it was absent.
  bool erase(std::string_view name);
  // The value under the name (compared without regard to ASCII case), or null. Valid until this
  // map changes (changes made through other maps never move it).
  const std::string* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

  const_iterator begin() const noexcept {
    if (tail_.size == 0) return {base_.data, base_.data + base_.size, nullptr, nullptr};
    if (base_.size == 0) return {tail_.data, tail_.data + tail_.size, nullptr, nullptr};
    return {base_.data, base_.data + base_.size, tail_.data, tail_.data + tail_.size};
  }
  const_iterator end() const noexcept {
    const Entry* last = tail_.size != 0 ? tail_.data + tail_.size : base_.data + base_.size;
    return {last, last, nullptr, nullptr};
  }
  std::size_t size() const noexcept { return base_.size + tail_.size; }
  bool empty() const noexcept { return size() == 0; }

  // Removes every entry for which `pred(name)` is true.
  template <class Pred>
  void erase_if(Pred pred) {
    if (std::none_of(begin(), end(), [&](const Entry& e) { return pred(std::string_view(e.first)); })) return;
    make_own();
    Entry* data = base_.data;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < base_.size; ++i) {
      if (pred(std::string_view(data[i].first))) continue;
      if (kept != i) data[kept] = std::move(data[i]);
      ++kept;
    }
    truncate(base_, kept);
  }

  friend bool operator==(const HeaderMap& a, const HeaderMap& b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  struct Block;
  // The first `size` entries of a block.
  struct Segment {
    Block* block = nullptr;
    Entry* data = nullptr;  // the block's entries
    std::size_t size = 0;   // how many of them the map sees
  };

  // Whether no other map shares the part's block.
  static bool owns(const Segment& part) noexcept;
  // Keeps the first `count` entries of the part's block (the block is the map's own).
  static void truncate(Segment& part, std::size_t count) noexcept;
  // Adds the entry in the part's block when the map may (see the class comment); false otherwise.
  static bool add_in_place(Segment& part, Entry& entry);
  // The part's entries in a new block with room for `capacity` (moved when the block is the map's
  // own, else copied), and `extra` after them when not null.
  static void regrow(Segment& part, std::size_t capacity, Segment* extra = nullptr);

  // Gives the map one block no other map shares, with all of its entries, and drops entries past
  // them that maps gone since left in it.
  void make_own();
  // Adds the entry after the others.
  void append(Entry entry);
  // The entry under the name, and whether the map may change it in place.
  Entry* find_entry(std::string_view name, bool* own) const noexcept;

  Segment base_;
  Segment tail_;              // empty (no block) until an addition could not go to the base
  std::size_t hint_ = 0;   // the room a new block gets at the least, in all
};

// The headers of an answer as texts, by name: names unique and in ascending byte order, so they
// iterate as a sorted map of them would. One vector of pairs underneath, which can be the very
// list the answer was read into (see `from_list`): no node per header. Lookups compare names exactly.
class AnswerHeaders {
 public:
  using value_type = std::pair<std::string, std::string>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  AnswerHeaders() = default;
  // As a map made of the pairs in this order: the first value of a name stays.
  AnswerHeaders(std::initializer_list<value_type> pairs);

  // Takes the entries of `list` (in arrival order, names possibly repeated) with its storage: the
  // last value of a name wins, and pairs whose value fails `keep(value)` are dropped first.
  template <class Keep>
  static AnswerHeaders from_list(std::vector<value_type>&& list, Keep keep) {
    std::erase_if(list, [&](const value_type& p) { return !keep(std::string_view(p.second)); });
    AnswerHeaders out;
    out.entries_ = std::move(list);
    out.settle();
    return out;
  }

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  const_iterator find(std::string_view name) const noexcept;
  iterator find(std::string_view name) noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != end(); }
  std::size_t count(std::string_view name) const noexcept { return contains(name) ? 1 : 0; }
  // The value of a present name; throws std::out_of_range otherwise.
  const std::string& at(std::string_view name) const;

  // Adds the pair unless the name is present (then nothing changes); true when added.
  bool emplace(std::string name, std::string value);
  // Adds the pair, or replaces the value of a present name.
  void insert_or_assign(std::string name, std::string value);
  // The value of the name, added empty when absent.
  std::string& operator[](std::string_view name);

  friend bool operator==(const AnswerHeaders&, const AnswerHeaders&) = default;

 private:
  // The place of `name` in the order: the first entry not less than it.
  iterator lower(std::string_view name) noexcept;
  // Sorts the entries by name, keeping arrival order among equal names, and keeps the last of each.
  void settle();

  std::vector<value_type> entries_;
};

// One prepared request: method, absolute URL, headers, optional body bytes, optional time-out of
// its own (else the transport client's total time-out applies). HTTP/1.1 always.
struct Request {
  Method method = Method::Get;
  std::string url;
  HeaderMap headers;
  std::optional<std::string> body;
  std::optional<std::chrono::nanoseconds> timeout;
};

// The final answer of an exchange (after the redirects the transport followed).
struct Response {
  std::uint16_t status = 0;
  std::string reason;  // the reason phrase as the server sent it (may be empty)
  // Every response header in arrival order; names in lower case, values as received (trimmed).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded (gzip, deflate, br)
  std::string url;   // the URL that answered (the last hop)

  // The last value of the named header, or null.
  const std::string* header(std::string_view name) const noexcept;
};

// Why an exchange ended without an answer.
enum class FailureKind : std::uint8_t {
  Other,
  Timeout,           // the total or the request's own time-out passed
  Connect,           // name resolution or the TCP/TLS connect failed
  ConnectionClosed,  // the peer closed or reset the connection before the answer was complete
  UnknownIssuer,     // the server certificate chain has no trusted issuer (or a pin rejected it)
  Certificate,       // any other certificate failure (name mismatch, expired, …)
  BodyTooLarge,      // the decoded body passed the client's cap
  Redirect,          // too many redirects, or a redirect to an unusable location
  InvalidRequest,    // the request itself cannot be sent (bad URL, unsupported scheme)
};

// The failure of one exchange; `text` is the display text (never holds header values or the
// query of the URL).
struct TransportFailure {
  FailureKind kind = FailureKind::Other;
  std::string text;
};

}  // namespace engine::helper::tls
