// Fuzz target: JSON parsing, writing and the record layer with the tolerant readers.
//
// Checks beyond "no crash": a text the parser accepts is written back and parses to the same
// tree; the parser and the syntax checker agree on which texts are well formed; every read error
// of an argument text ends with its position.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/helper/decode/de.h"
#include "engine/helper/decode/duration.h"
#include "engine/helper/decode/map_string_string.h"
#include "engine/helper/decode/std_map_string_string.h"
#include "engine/util/json/record.h"
#include "engine/util/json/syntax_check.h"

namespace fuzz_records {

namespace json = engine::util::json;
namespace de = engine::helper::decode::de;
using engine::helper::decode::CompactTextMap;
using engine::helper::decode::duration::Duration;

enum class Mode { first, second, third };
// The unnamed pointer parameter carries no data; its type alone picks this overload. Class
// template argument deduction for std::array needs one element type, so name and alias_name
// entries can share the list. Both "first" and "1st" stand for Mode::first.
constexpr auto json_enum(const Mode*) {
  return std::array{json::name("first", Mode::first), json::name("second", Mode::second), json::name("third", Mode::third),
                    json::alias_name("1st", Mode::first)};
}

struct Inner {
  std::string name;
  std::int32_t n = 0;
};
constexpr auto json_record(const Inner*) {
  using namespace engine::util::json;
  return record<Inner>("Inner", field("name", &Inner::name).alias("id"), field("n", &Inner::n).optional());
}

struct Outer {
  Inner inner;
  std::vector<Inner> list;
  // Absent or present by its own type: the record below does not call optional() on this field,
  // unlike on the other two std::optional members, timeout and price.
  std::optional<std::uint16_t> sub;
  Mode mode = Mode::first;
  std::map<std::string, std::int64_t> numbers;
  std::int64_t lenient = 0;
  bool flag = false;
  std::string text;
  std::optional<Duration> timeout;
  CompactTextMap headers;
  std::vector<Inner> kept;
  std::optional<engine::util::Decimal> price;
  engine::util::Decimal amount;
  json::Value raw;
};
constexpr auto json_record(const Outer*) {
  using namespace engine::util::json;
  return record<Outer>(
      "Outer", field("inner", &Outer::inner), field("list", &Outer::list).optional(), field("sub", &Outer::sub),
      field("mode", &Outer::mode).tolerant().optional(), field("numbers", &Outer::numbers).optional(),
      field("lenient", &Outer::lenient).optional().read_with(de::read_i64_lenient),
      field("flag", &Outer::flag).optional().read_with(de::read_flag_field),
      field("text", &Outer::text).optional().read_with(de::text_from_number_or_text),
      field("timeout", &Outer::timeout).optional(),
      field("headers", &Outer::headers).optional().read_with([](const json::Value& v) {
        return engine::helper::decode::read_map_string_string(v);
      }),
      field("kept", &Outer::kept).optional().read_with(de::skip_bad<Inner>),
      field("price", &Outer::price).optional().read_with(de::decimal_from_number_or_text),
      field("amount", &Outer::amount).optional(), field("raw", &Outer::raw).optional());
}

}  // namespace fuzz_records

namespace {

namespace json = engine::util::json;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::fprintf(stderr, "input: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

bool ends_with_position(const std::string& error) {
  auto at = error.rfind(" at line ");
  return at != std::string::npos && error.find(" column ", at) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = json::parse(text);
  auto fault = json::detail::check_syntax(text);
  // The checker leaves the parser's 32-bit exponent limit to the parser.
  bool exponent_limit = !parsed && !fault && parsed.error().message == "number out of range";
  // One result holds a value on success, the other on a fault, so agreement means exactly one of
  // them is set. Equal flags mean either a text parsed despite a fault or a text refused with no
  // fault found; the second case is let through when the parser's message is the number range one.
  if (parsed.has_value() == fault.has_value() && !exponent_limit) fail("parser and syntax checker disagree", text);
  if (parsed) {
    std::string written = json::to_text(*parsed);
    auto again = json::parse(written);
    if (!again) fail("written text does not parse", written);
    if (!(*again == *parsed)) fail("written text parses to another tree", written);
    // Tree equality alone would miss a writer that gives equal trees different texts, so the
    // second writing must match the first byte for byte.
    if (json::to_text(*again) != written) fail("writing is not stable", written);
  } else if (parsed.error().message.empty() || parsed.error().message == "invalid JSON") {
    // Reached for refused texts only: each must have a specific message, neither empty nor the
    // generic one.
    fail("syntax fault without its own message", text);
  }

  // Runs on refused texts as well, so syntax errors and field errors are both held to the position
  // rule. The second call does the same with an array at the root.
  auto strict = json::read_text<fuzz_records::Outer>(text);
  if (!strict && !ends_with_position(strict.error())) fail("argument error without position", text);
  auto strict_list = json::read_text<std::vector<fuzz_records::Inner>>(text);
  if (!strict_list && !ends_with_position(strict_list.error())) fail("argument error without position", text);

  if (parsed) {
    // Works on the finished tree, which is why a failure here is not checked for a position. The
    // results of these calls are dropped: a fault while they run is what would show.
    auto loose = json::read_value<fuzz_records::Outer>(*parsed);
    if (loose) (void)json::to_json(loose->inner);
    (void)json::read_value<std::vector<fuzz_records::Outer>>(*parsed);
    (void)engine::helper::decode::de::read_list_skip_bad<fuzz_records::Inner>(*parsed);
    (void)engine::helper::decode::duration::read_duration(*parsed);
    (void)engine::helper::decode::read_std_map_string_string(text);
    (void)engine::helper::decode::de::read_decimal_value(*parsed);
  }
  return 0;
}
