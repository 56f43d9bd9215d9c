// One security of the security list, of a remote search answer and of the local results, with
// its reader `read_security_item`.
//
// The reader takes a JSON object only. A field given twice is an error even in a parsed answer
// ("name_hk" and "name_zh_hk" name one field), so is a missing "counter_id"; unknown members are
// ignored. "type" and "name" must be texts when present; the seven other names also take null,
// read as "".
#pragma once

#include <expected>
#include <string>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/counter_json.h"
#include "engine/util/json/record.h"

namespace engine_search::request {

struct SecurityItem {
  engine::components::stock::Counter counter_id;
  double score = 0;
  std::string type;
  std::string name;
  std::string name_en;
  std::string name_cn;
  std::string name_hk;
  std::string name_pinyin;
  std::string name_alias;
  std::string name_alias_zh;
  std::string name_alias_pinyin;
  friend bool operator==(const SecurityItem&, const SecurityItem&) = default;
};

// A text, or null read as "".
engine::util::json::ReadResult<std::string> read_text_or_null(const engine::util::json::Value& value);

constexpr auto json_record(const SecurityItem*) {
  using engine::util::json::field;
  return engine::util::json::record<SecurityItem>(
      "SecurityItem", field("counter_id", &SecurityItem::counter_id), field("score", &SecurityItem::score).optional(),
      field("type", &SecurityItem::type).optional(), field("name", &SecurityItem::name).optional(),
      field("name_en", &SecurityItem::name_en).optional().read_with(read_text_or_null),
      field("name_cn", &SecurityItem::name_cn).optional().read_with(read_text_or_null),
      field("name_hk", &SecurityItem::name_hk).alias("name_zh_hk").optional().read_with(read_text_or_null),
      field("name_cn_pinyin", &SecurityItem::name_pinyin).optional().read_with(read_text_or_null),
      field("name_en_alias", &SecurityItem::name_alias).optional().read_with(read_text_or_null),
      field("name_cn_alias", &SecurityItem::name_alias_zh).optional().read_with(read_text_or_null),
      field("name_cn_alias_pinyin", &SecurityItem::name_alias_pinyin).optional().read_with(read_text_or_null));
}

// The record of one JSON object, or the reader's text.
std::expected<SecurityItem, std::string> read_security_item(const engine::util::json::Value& value);

}  // namespace engine_search::request
