#include "engine/util/display_decimal.h"

namespace engine::util {

namespace {

void append_display_text(std::string& out, const DisplayDecimal& d) {
  if (d.precision < 0) {
    out += "--";
    return;
  }
  const auto places = static_cast<std::uint32_t>(d.precision);
  if (places == 0 || d.value.scale() >= places) {
    // trunc leaves a value with no more than `places` digits alone, and yields an unsigned zero.
    (places == 0 ? d.value : d.value.trunc(places)).append_to(out);
    return;
  }
  // Fewer digits than asked: pad the text itself, which also covers precisions above the
  // type's 28 places.
  d.value.append_to(out);
  if (d.value.scale() == 0) out += '.';
  out.append(places - d.value.scale(), '0');
}

}  // namespace

std::string display_decimal_text(const DisplayDecimal& d) {
  std::string out;
  append_display_text(out, d);
  return out;
}

void append_json_value_dashed(std::string& out, const DisplayDecimal& d) {
  // Decimal texts and "--" hold nothing a JSON string would need to escape.
  out += '"';
  append_display_text(out, d);
  out += '"';
}

std::string json_value_dashed(const DisplayDecimal& d) {
  std::string out;
  append_json_value_dashed(out, d);
  return out;
}

Decimal decimal_clamp_non_negative(const Decimal& value) noexcept {
  if (value.is_positive()) return value;
  return *Decimal::from_parts(0, value.scale(), false);
}

}  // namespace engine::util
