/*
 * Looks up generated message types by name, decodes bodies into them and prints the result as push
 * JSON. The usual path runs from find_message_descriptor through expect_message_found and
 * decode_dynamic_message to dynamic_message_to_json. Lookup and printing both call
 * ensure_descriptor_pool first, because the print options are a plain global that is written
 * inside call_once and read without a lock afterwards.
 */
#include "engine/proto/descriptors.h"

#include <atomic>
#include <mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "engine/proto/messages_impl.h"
#include "engine/proto/walker_impl.h"
#include "engine/runtime/fault.h"
#include "engine/util/json/parse.h"

namespace engine::proto {

namespace pb = google::protobuf;

namespace {

std::once_flag pool_once;
// Relaxed order is enough, as this is only a count; call_once itself makes the options visible to
// other threads.
std::atomic<int> pool_builds{0};
pb::util::JsonPrintOptions push_json_options;

void init_quote_descriptors() {
  install_library_log_handler();
  // Naming the generated types links their files in and registers them with the generated pool.
  const pb::Descriptor* probes[] = {quote::QuoteDetail::descriptor(), envelope::APIResponse::descriptor()};
  // fault() throws, and call_once does not count a call that threw as done, so the next caller
  // runs the setup again.
  for (const pb::Descriptor* d : probes)
    if (d == nullptr) fault("called `Result::unwrap()` on an `Err` value: the gateway schema is missing");
  push_json_options.add_whitespace = false;
  push_json_options.preserve_proto_field_names = true;
  push_json_options.always_print_primitive_fields = false;
  push_json_options.always_print_enums_as_ints = false;
  pool_builds.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void ensure_descriptor_pool() { std::call_once(pool_once, init_quote_descriptors); }

int descriptor_pool_builds() noexcept { return pool_builds.load(std::memory_order_relaxed); }

const pb::Descriptor* find_message_descriptor(std::string_view full_name) {
  ensure_descriptor_pool();
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
}

const pb::Descriptor& expect_message_found(const pb::Descriptor* type) {
  if (type == nullptr) fault("no message found");
  return *type;
}

DynamicMessage::DynamicMessage(pb::Message* owned) noexcept : message_(owned) {}
// The source is left holding null: it may be destroyed or assigned to, but message() and encode()
// would dereference null.
DynamicMessage::DynamicMessage(DynamicMessage&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
DynamicMessage& DynamicMessage::operator=(DynamicMessage&& other) noexcept {
  // Without this check a self-move would delete the message and keep the dangling pointer.
  if (this != &other) {
    delete message_;
    message_ = std::exchange(other.message_, nullptr);
  }
  return *this;
}
DynamicMessage::~DynamicMessage() { delete message_; }

std::string DynamicMessage::encode() const { return proto::encode(*message_); }

std::expected<DynamicMessage, DecodeError> decode_dynamic_message(const pb::Descriptor& type, std::string_view body) {
  // The factory owns the prototype; New() makes a separate instance that the caller must own.
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(&type);
  if (prototype == nullptr) fault("no message found");
  // Wrapped before decoding, so that a failed decode frees the message on return.
  DynamicMessage out(prototype->New());
  if (auto ok = decode_into(out.mutable_message(), body); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<util::json::Value, std::string> dynamic_message_to_json(const pb::Message& message) {
  ensure_descriptor_pool();
  std::string text;
  text.reserve(1024);
  auto status = pb::util::MessageToJsonString(message, &text, push_json_options);
  if (!status.ok()) return std::unexpected(status.ToString());
  auto value = util::json::parse(text);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

}  // namespace engine::proto
