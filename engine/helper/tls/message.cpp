#include "engine/helper/tls/message.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace engine::helper::tls {

namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool eq_ignore_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

constexpr bool is_token_char(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool is_value_char(unsigned char c) noexcept { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// One load per byte instead of a chain of comparisons: a request's every line is checked.
template <bool (*Rule)(unsigned char)>
constexpr std::array<bool, 256> byte_table() {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = Rule(static_cast<unsigned char>(c));
  return table;
}
constexpr std::array<bool, 256> token_chars = byte_table<is_token_char>();
constexpr std::array<bool, 256> value_chars = byte_table<is_value_char>();

bool bytes_pass(const std::array<bool, 256>& table, const char* at, std::size_t n) noexcept {
  bool all = true;
  for (std::size_t i = 0; i < n; ++i) all &= table[static_cast<unsigned char>(at[i])];
  return all;
}

}  // namespace

std::string_view method_text(Method method) noexcept {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

bool is_valid_header_name(std::string_view name) noexcept {
  return !name.empty() && bytes_pass(token_chars, name.data(), name.size());
}

bool is_valid_header_value(std::string_view value) noexcept {
  // Eight bytes at a time: a word with no byte below 0x20 and none equal to 0x7F passes whole (the
  // usual case: tokens, signatures, version texts); one that has such a byte, a tab perhaps, is
  // looked at byte by byte.
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const char* at = value.data();
  std::size_t left = value.size();
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t del = word ^ (ones * 0x7f);
    const std::uint64_t has_del = (del - ones) & ~del & highs;
    if ((below_space | has_del) != 0 && !bytes_pass(value_chars, at, 8)) return false;
  }
  return bytes_pass(value_chars, at, left);
}

// The shared entries: a count of the maps that hold the block, how many entries are made, the room,
// and the entries themselves right after these fields, in the same allocation.
struct HeaderMap::Block {
  std::atomic<std::size_t> holders{1};
  std::atomic<std::size_t> made{0};
  std::size_t capacity = 0;

  static constexpr std::size_t entries_at = (sizeof(std::atomic<std::size_t>) * 2 + sizeof(std::size_t) + alignof(Entry) - 1) /
                                            alignof(Entry) * alignof(Entry);

  Entry* entries() noexcept { return reinterpret_cast<Entry*>(reinterpret_cast<std::byte*>(this) + entries_at); }

  static Block* make(std::size_t capacity) {
    void* memory = ::operator new(entries_at + capacity * sizeof(Entry));
    Block* block = new (memory) Block;
    block->capacity = capacity;
    return block;
  }

  static void release(Block* block) noexcept {
    if (block == nullptr || block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::destroy_n(block->entries(), block->made.load(std::memory_order_relaxed));
    block->~Block();
    ::operator delete(block);
  }
};

HeaderMap::HeaderMap(const HeaderMap& other) noexcept : base_(other.base_), tail_(other.tail_), hint_(other.hint_) {
  if (base_.block != nullptr) base_.block->holders.fetch_add(1, std::memory_order_relaxed);
  if (tail_.block != nullptr) tail_.block->holders.fetch_add(1, std::memory_order_relaxed);
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) noexcept {
  if (this != &other) *this = HeaderMap(other);
  return *this;
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
  if (this != &other) {
    Block::release(base_.block);
    Block::release(tail_.block);
    base_ = std::exchange(other.base_, Segment());
    tail_ = std::exchange(other.tail_, Segment());
    hint_ = other.hint_;
  }
  return *this;
}

HeaderMap::~HeaderMap() {
  Block::release(base_.block);
  Block::release(tail_.block);
}

bool HeaderMap::owns(const Segment& part) noexcept {
  // Acquire: what other maps did with the entries before they let go of the block happened first.
  return part.block != nullptr && part.block->holders.load(std::memory_order_acquire) == 1;
}

void HeaderMap::truncate(Segment& part, std::size_t count) noexcept {
  const std::size_t made = part.block->made.load(std::memory_order_relaxed);
  std::destroy(part.data + count, part.data + made);
  part.block->made.store(count, std::memory_order_relaxed);
  part.size = count;
}

bool HeaderMap::add_in_place(Segment& part, Entry& entry) {
  if (part.block == nullptr) return false;
  // Entries past `size` in a block no other map holds were left by maps gone since.
  if (owns(part)) truncate(part, part.size);
  // The next entry of the block goes to the one map that claims it; the entries below stay as
  // every map that sees them saw them.
  std::size_t next = part.size;
  if (part.size >= part.block->capacity ||
      !part.block->made.compare_exchange_strong(next, part.size + 1, std::memory_order_acq_rel))
    return false;
  std::construct_at(part.data + part.size, std::move(entry));
  ++part.size;
  return true;
}

void HeaderMap::regrow(Segment& part, std::size_t capacity, Segment* extra) {
  Block* fresh = Block::make(capacity);
  Entry* to = fresh->entries();
  std::size_t made = 0;
  try {
    for (Segment* from : {&part, extra}) {
      if (from == nullptr) continue;
      const bool own = owns(*from);
      for (std::size_t i = 0; i < from->size; ++i, ++made) {
        if (own) std::construct_at(to + made, std::move(from->data[i]));
        else std::construct_at(to + made, from->data[i]);
      }
    }
  } catch (...) {
    fresh->made.store(made, std::memory_order_relaxed);
    Block::release(fresh);
    throw;
  }
  fresh->made.store(made, std::memory_order_relaxed);
  Block::release(part.block);
  part = Segment{fresh, to, made};
  if (extra != nullptr) {
    Block::release(extra->block);
    *extra = Segment();
  }
}

void HeaderMap::make_own() {
  if (tail_.block != nullptr) {
    regrow(base_, std::max(hint_, size()), &tail_);
  } else if (owns(base_)) {
    truncate(base_, base_.size);
  } else {
    regrow(base_, std::max(hint_, base_.size));
  }
}

void HeaderMap::append(Entry entry) {
  Segment& last = tail_.block != nullptr ? tail_ : base_;
  if (add_in_place(last, entry)) return;
  if (tail_.block == nullptr && (base_.block == nullptr || owns(base_))) {
    // A map alone with its entries grows them in one block.
    regrow(base_, std::max({hint_, base_.size + 1, base_.size * 3 / 2}));
  } else {
    // The base stays shared; only the entries added after it move to a new block. A tail gets room
    // for a few more even without a hint: the layers of a request each add some.
    constexpr std::size_t least_tail = 4;
    const std::size_t wanted = hint_ > base_.size ? hint_ - base_.size : 0;
    regrow(tail_, std::max({wanted, tail_.size + 1, tail_.size * 3 / 2, least_tail}));
  }
  Segment& to = tail_.block != nullptr ? tail_ : base_;
  std::construct_at(to.data + to.size, std::move(entry));
  ++to.size;
  to.block->made.store(to.size, std::memory_order_relaxed);
}

HeaderMap::Entry* HeaderMap::find_entry(std::string_view name, bool* own) const noexcept {
  // Names are kept in lower case: only the name asked for needs lowering, and only where a kept
  // name has its length.
  const auto matches = [name](const std::string& key) {
    if (key.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (key[i] != lower(name[i])) return false;
    return true;
  };
  for (const Segment* part : {&base_, &tail_}) {
    for (std::size_t i = 0; i < part->size; ++i) {
      if (matches(part->data[i].first)) {
        if (own != nullptr) *own = owns(*part);
        return part->data + i;
      }
    }
  }
  return nullptr;
}

void HeaderMap::insert(std::string_view name, std::string value) {
  bool own = false;
  if (Entry* found = find_entry(name, &own)) {
    if (!own) {
      make_own();
      found = find_entry(name, nullptr);
    }
    found->second = std::move(value);
    return;
  }
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), lower);
  append(Entry(std::move(key), std::move(value)));
}

bool HeaderMap::erase(std::string_view name) {
  if (find_entry(name, nullptr) == nullptr) return false;
  make_own();
  Entry* data = base_.data;
  std::size_t at = 0;
  while (!eq_ignore_case(data[at].first, name)) ++at;
  std::move(data + at + 1, data + base_.size, data + at);
  truncate(base_, base_.size - 1);
  return true;
}

const std::string* HeaderMap::find(std::string_view name) const noexcept {
  const Entry* found = find_entry(name, nullptr);
  return found != nullptr ? &found->second : nullptr;
}

AnswerHeaders::AnswerHeaders(std::initializer_list<value_type> pairs) {
  entries_.reserve(pairs.size());
  for (const auto& [name, value] : pairs) emplace(name, value);
}

void AnswerHeaders::settle() {
  const auto by_name = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // An answer has a few headers: sorting them by insertion needs no buffer (a stable sort takes one).
  constexpr std::size_t sorted_by_insertion = 32;
  if (entries_.size() > sorted_by_insertion) {
    std::stable_sort(entries_.begin(), entries_.end(), by_name);
  } else {
    // An entry already in place costs one comparison; one out of place moves once to a spare and
    // back, and the entries it passes move one step each.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it == entries_.begin() || !by_name(*it, *(it - 1))) continue;
      auto to = std::upper_bound(entries_.begin(), it, *it, by_name);
      value_type moving = std::move(*it);
      std::move_backward(to, it, it + 1);
      *to = std::move(moving);
    }
  }
  // Of each run of one name, the last (the latest to arrive) moves to the run's first place.
  auto kept = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto run_end = std::find_if(it + 1, entries_.end(), [&](const value_type& p) { return p.first != it->first; });
    if (kept != run_end - 1) *kept = std::move(*(run_end - 1));
    ++kept;
    it = run_end;
  }
  entries_.erase(kept, entries_.end());
}

AnswerHeaders::iterator AnswerHeaders::lower(std::string_view name) noexcept {
  return std::lower_bound(entries_.begin(), entries_.end(), name,
                          [](const value_type& p, std::string_view n) { return std::string_view(p.first) < n; });
}

AnswerHeaders::iterator AnswerHeaders::find(std::string_view name) noexcept {
  auto it = lower(name);
  return it != entries_.end() && it->first == name ? it : entries_.end();
}

AnswerHeaders::const_iterator AnswerHeaders::find(std::string_view name) const noexcept {
  return const_cast<AnswerHeaders*>(this)->find(name);
}

const std::string& AnswerHeaders::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no such header");
  return it->second;
}

bool AnswerHeaders::emplace(std::string name, std::string value) {
  auto it = lower(name);
  if (it != entries_.end() && it->first == name) return false;
  entries_.emplace(it, std::move(name), std::move(value));
  return true;
}

void AnswerHeaders::insert_or_assign(std::string name, std::string value) {
  auto it = lower(name);
  if (it != entries_.end() && it->first == name) it->second = std::move(value);
  else entries_.emplace(it, std::move(name), std::move(value));
}

std::string& AnswerHeaders::operator[](std::string_view name) {
  auto it = lower(name);
  if (it == entries_.end() || it->first != name) it = entries_.emplace(it, std::string(name), std::string());
  return it->second;
}

const std::string* Response::header(std::string_view name) const noexcept {
  const std::string* found = nullptr;
  for (const auto& h : headers)
    if (eq_ignore_case(h.first, name)) found = &h.second;
  return found;
}

}  // namespace engine::helper::tls
