// A text of at most N bytes kept inside the value: the "other" variants of markets, regions and
// currencies carry the code they did not recognise without touching the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace engine::components::markets {

template <std::size_t N>
class ShortText {
  static_assert(N < 256);

 public:
  constexpr ShortText() = default;

  // A text longer than N bytes cannot be packed and becomes the empty text.
  static constexpr ShortText pack(std::string_view text) noexcept {
    ShortText out;
    if (text.size() <= N) {
      std::copy(text.begin(), text.end(), out.bytes_);
      out.size_ = static_cast<std::uint8_t>(text.size());
    }
    return out;
  }

  constexpr std::string_view view() const noexcept { return {bytes_, size_}; }

  friend constexpr bool operator==(const ShortText& a, const ShortText& b) noexcept {
    return a.view() == b.view();
  }

 private:
  char bytes_[N]{};
  std::uint8_t size_ = 0;
};

}  // namespace engine::components::markets

template <std::size_t N>
struct fmt::formatter<engine::components::markets::ShortText<N>> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const engine::components::markets::ShortText<N>& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
