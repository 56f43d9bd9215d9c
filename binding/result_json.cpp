/*
 * Builds both texts with a json::Writer: each key call is followed by one value, members go out in
 * call order, and take() hands over the finished text.
 */
#include "binding/result_json.h"

#include "engine/util/json/write.h"

namespace binding {

namespace json = engine::util::json;

std::string quote_response_to_json(std::uint8_t code, const json::Value& data) {
  json::Writer w;
  w.begin_object();
  w.key("code");
  // Widened because uint8_t is normally a character type; 255 must come out as the number 255.
  w.number(static_cast<std::uint64_t>(code));
  w.key("data");
  w.value(data);
  w.end_object();
  return w.take();
}

std::string js_api_response_to_json(const json::Value& data, const HeaderMap& headers) {
  json::Writer w;
  w.begin_object();
  w.key("data");
  w.value(data);
  w.key("headers");
  w.begin_object();
  for (const auto& [name, value] : headers) {
    w.key(name);
    w.string(value);
  }
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace binding
