// `ProductType`: the kind of a counter's product part.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace engine::components::stock {

enum class ProductType : std::uint8_t {
  Unknown = 0, ST, ETF, UT, WT, MMF, IX, ZQ, BK, OP, DLC, VA, PE, TN,
};

// The product text of the kind: "ST", "ETF", …, and "--" for `Unknown`. Also its display form.
std::string_view product_kind_name(ProductType type) noexcept;
// Exact comparison of a product part with the product texts; anything else is `Unknown`.
ProductType product_type_from_text(std::string_view product) noexcept;
// The variant name of the JSON form: "Unknown", "ST", … "TN".
std::string_view product_type_json_name(ProductType type) noexcept;
// Reads a JSON variant name exactly; "--" and any other text give nothing.
std::optional<ProductType> product_type_from_json_name(std::string_view name) noexcept;

}  // namespace engine::components::stock

template <>
struct fmt::formatter<engine::components::stock::ProductType> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(engine::components::stock::ProductType t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::components::stock::product_kind_name(t), ctx);
  }
};
