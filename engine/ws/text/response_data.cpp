/*
 * Unwraps a JSON value in three steps: string read, Base64 decode, JSON parse. The first step to
 * fail ends the call with its own message.
 */
#include "engine/ws/text/response_data.h"

#include "engine/util/base64.h"
#include "engine/util/json/parse.h"

namespace engine::ws::text {

util::json::ReadResult<util::json::Value> read_text_response_data(const util::json::Value& member) {
  auto text = util::json::ReadJson<std::string>::read(member, util::json::Context{});
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = util::base64_decode(*text);
  // The error keeps the address of the caller's `member`, so use it only while that value lives.
  if (!bytes) return std::unexpected(util::json::ReadError{std::move(bytes.error()), &member});
  const std::string_view document(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = util::json::parse(document);
  if (!value) return std::unexpected(util::json::ReadError{value.error().text(), &member});
  return std::move(*value);
}

}  // namespace engine::ws::text
