// The records of a security list held column by column: `SecurityRows`.
//
// A list of 200,000 wide records is about 70 MB touched fresh on every read; here the counters
// and scores sit side by side and each text field is a number per row into the field's own
// store of texts, where a text the file gives once (a dictionary entry) is stored once.
//
//   SecurityRows rows = *read_security_list(bytes);
//   for (std::size_t i = 0; i < rows.size(); ++i) use(rows[i]);   // SecurityItemView
//   std::vector<SecurityItem> items = rows.items();                 // whole records when wanted
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine-search/request/security_item.h"

namespace engine_search::request {

// One record of a list, its texts viewing the list (or the item it was made from).
struct SecurityItemView {
  engine::components::stock::Counter counter_id;
  double score = 0;
  std::string_view type, name, name_en, name_cn, name_hk, name_pinyin, name_alias, name_alias_zh, name_alias_pinyin;

  SecurityItemView() = default;
  SecurityItemView(const SecurityItem& item)  // NOLINT: a record reads as its view
      : counter_id(item.counter_id), score(item.score), type(item.type), name(item.name), name_en(item.name_en),
        name_cn(item.name_cn), name_hk(item.name_hk), name_pinyin(item.name_pinyin), name_alias(item.name_alias),
        name_alias_zh(item.name_alias_zh), name_alias_pinyin(item.name_alias_pinyin) {}
  SecurityItem item() const;
};

// An allocator whose elements, made without a value, are left unwritten: a column the reader
// fills row by row in place is not written twice. Only for types any bytes may stand in for until
// they are written (trivially copyable and destructible).
template <class T>
struct UnsetAllocator : std::allocator<T> {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}  // NOLINT: rebinding
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

class SecurityRows {
 public:
  // Sized without a value (`counters().resize(n)`), new counters are unwritten: whoever sizes it
  // so writes every row it keeps. `resize` fills new rows with "--".
  using CounterColumn = std::vector<engine::components::stock::Counter, UnsetAllocator<engine::components::stock::Counter>>;

  // The text fields in record order.
  enum TextField : std::uint8_t {
    type, name, name_en, name_cn, name_hk, name_pinyin, name_alias, name_alias_zh, name_alias_pinyin, text_field_count
  };

  // The texts of one field: every row holds a text number, 0 being "".
  struct Texts {
    std::vector<char> heap;
    std::vector<std::uint32_t> starts{0, 0};  // text k is heap[starts[k], starts[k + 1])
    std::vector<std::uint32_t> rows;

    std::string_view text(std::uint32_t k) const noexcept {
      return {heap.data() + starts[k], static_cast<std::size_t>(starts[k + 1] - starts[k])};
    }
    std::size_t count() const noexcept { return starts.size() - 1; }
    // Adds a text and gives its number; false when the store would pass 4 GiB.
    bool add(std::string_view text, std::uint32_t& number);
  };

  SecurityRows() = default;
  explicit SecurityRows(std::span<const SecurityItem> items);

  std::size_t size() const noexcept { return counters_.size(); }
  bool empty() const noexcept { return counters_.empty(); }
  SecurityItemView operator[](std::size_t row) const noexcept;
  // The row with only the texts of `texts` (bit f: TextField f), the others "": for a reader
  // that wants a few of the texts of every row.
  SecurityItemView view(std::size_t row, std::uint32_t texts) const noexcept;
  std::vector<SecurityItem> items() const;
  // Bytes held, for the memory figures.
  std::size_t memory_usage() const noexcept;

  friend bool operator==(const SecurityRows& a, const SecurityRows& b);

  // For the reader that fills a list column by column.
  CounterColumn& counters() noexcept { return counters_; }
  std::vector<double>& scores() noexcept { return scores_; }
  Texts& texts(TextField f) noexcept { return texts_[f]; }
  // Resizes every column to `rows` rows; new rows hold "--", 0 and "".
  void resize(std::size_t rows);
  // Keeps the rows whose flag is set, in order.
  void keep_only(const std::vector<std::uint8_t>& keep);

 private:
  CounterColumn counters_;
  std::vector<double> scores_;
  std::array<Texts, text_field_count> texts_;
};

}  // namespace engine_search::request
