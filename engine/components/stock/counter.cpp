#include "engine/components/stock/counter.h"

#include <bit>

namespace engine::components::stock {
namespace {

constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::expected<Counter, CounterError> parse_counter(std::string_view text) {
  // The separator checks come before the length check: a long text without any "/" reports the
  // missing prefix.
  const std::size_t first = text.find('/');
  if (first == std::string_view::npos) {
    return std::unexpected(CounterError{fmt::format("no prefix ({})", text)});
  }
  const std::size_t second = text.find('/', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected(CounterError{fmt::format("no market ({})", text)});
  }
  if (text.size() > Counter::kMaxSize) {
    return std::unexpected(CounterError{fmt::format("counter_id ({})", text)});
  }

  // Built in the result's own storage: a counter is copied around enough elsewhere.
  std::expected<Counter, CounterError> result(std::in_place);
  result->fill(text, first, second);
  return result;
}

bool parse_counter_into(std::string_view text, Counter& out) noexcept {
  // Refusals need no message here, so the cheap length check goes first.
  if (text.empty() || text.size() > Counter::kMaxSize) return false;
  const void* first = std::memchr(text.data(), '/', text.size());
  if (!first) return false;
  const std::size_t first_at = static_cast<std::size_t>(static_cast<const char*>(first) - text.data());
  const void* second = std::memchr(text.data() + first_at + 1, '/', text.size() - first_at - 1);
  if (!second) return false;
  out.fill(text, first_at, static_cast<std::size_t>(static_cast<const char*>(second) - text.data()));
  return true;
}

void Counter::fill(std::string_view text, std::size_t first, std::size_t second) noexcept {
  // The text zero-padded in a local buffer and stored in one piece.
  char buffer[kMaxSize] = {};
  std::memcpy(buffer, text.data(), text.size());
  for (std::size_t i = 0; i < second; ++i) buffer[i] = ascii_upper(buffer[i]);
  std::memcpy(text_, buffer, kMaxSize);
  size_ = static_cast<std::uint8_t>(text.size());
  first_separator_ = static_cast<std::uint8_t>(first);
  second_separator_ = static_cast<std::uint8_t>(second);
  const std::string_view market_part(text_ + first + 1, second - first - 1);
  market_ = markets::parse_market(market_part);
  region_ = markets::parse_market_region(market_part);
}

std::expected<Counter, CounterError> counter_from_string(std::string text) {
  if (text.empty() || text == "--") return Counter();
  return parse_counter(text);
}

std::string_view counter_product(const Counter& counter) noexcept {
  return counter.text().substr(0, counter.first_separator());
}

std::string_view counter_market(const Counter& counter) noexcept {
  const std::size_t begin = counter.first_separator() + 1u;
  return counter.text().substr(begin, counter.second_separator() - begin);
}

std::string_view counter_code(const Counter& counter) noexcept {
  return counter.text().substr(counter.second_separator() + 1u);
}

DisplayCode counter_display_code(const Counter& counter) noexcept {
  const std::string_view code = counter_code(counter);
  const bool short_digits = code.size() <= 4 && code.find_first_not_of("0123456789") == std::string_view::npos;
  if (!short_digits || counter.region().code() != markets::MarketRegion::Code::HK) {
    return DisplayCode::pack(code);
  }
  char padded[5] = {'0', '0', '0', '0', '0'};
  std::memcpy(padded + (5 - code.size()), code.data(), code.size());
  return DisplayCode::pack(std::string_view(padded, 5));
}

ProductType counter_product_type(const Counter& counter) noexcept {
  return product_type_from_text(counter_product(counter));
}

std::size_t Counter::hash() const noexcept {
  // The buffer is zero beyond the text, so whole 8-byte words can be mixed without masking;
  // equal texts give equal words. A multiply-rotate step per word and a final avalanche.
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = size_ * kMul;
  const std::size_t words = (size_ + 7u) / 8u;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, text_ + i * 8, 8);
    h = (std::rotl(h, 5) ^ w) * kMul;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

}  // namespace engine::components::stock
