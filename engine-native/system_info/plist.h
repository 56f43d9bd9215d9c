// A reader of XML property lists (the form the system keeps SystemVersion.plist in): enough to
// tell dictionaries, arrays, strings, numbers, booleans, dates and data apart.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace engine_native::system_info {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
// Keys in document order.
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;

struct PlistInteger {
  std::string text;
};
struct PlistReal {
  std::string text;
};
struct PlistDate {
  std::string text;
};
struct PlistData {
  std::string base64;
};

struct PlistValue {
  std::variant<PlistDict, PlistArray, std::string, PlistInteger, PlistReal, bool, PlistDate, PlistData> value;
};

// Parses the document's one top-level value. Errors name what went wrong ("unexpected end of
// document", "unknown element <x>", …). Nesting deeper than 64 levels is refused.
std::expected<PlistValue, std::string> parse_plist(std::string_view text);

// The value of `key` in a dictionary, or null.
const PlistValue* plist_find(const PlistDict& dict, std::string_view key);

}  // namespace engine_native::system_info
