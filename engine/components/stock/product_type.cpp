/*
 * Converts between `ProductType` and its texts through one table whose index is the enum code, so
 * the table and the enum must keep the same order.
 */
#include "engine/components/stock/product_type.h"

#include <array>

namespace engine::components::stock {
namespace {

// Indexed by the code. Entry 0 is the product text of `Unknown`, which no product part matches.
constexpr std::array<std::string_view, 14> kProductTexts = {
    "--", "ST", "ETF", "UT", "WT", "MMF", "IX", "ZQ", "BK", "OP", "DLC", "VA", "PE", "TN",
};

}  // namespace

std::string_view product_kind_name(ProductType type) noexcept {
  // Needs a declared enumerator: the code is used as the index without a range check.
  return kProductTexts[static_cast<std::size_t>(type)];
}

ProductType product_type_from_text(std::string_view product) noexcept {
  for (std::size_t i = 1; i < kProductTexts.size(); ++i) {
    // The index is the code: "WT" is found at 4, which is `ProductType::WT`.
    if (kProductTexts[i] == product) return static_cast<ProductType>(i);
  }
  return ProductType::Unknown;
}

std::string_view product_type_json_name(ProductType type) noexcept {
  return type == ProductType::Unknown ? std::string_view("Unknown") : product_kind_name(type);
}

std::optional<ProductType> product_type_from_json_name(std::string_view name) noexcept {
  // Handled first, because below `Unknown` means that no text matched, which also turns "--" away.
  if (name == "Unknown") return ProductType::Unknown;
  const ProductType type = product_type_from_text(name);
  if (type == ProductType::Unknown) return std::nullopt;
  return type;
}

}  // namespace engine::components::stock
