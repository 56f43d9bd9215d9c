#include "engine/proto/codec.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>

#include "engine/log/log.h"
#include "engine/proto/walker_impl.h"

namespace engine::proto {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view log_target = "engine::proto";

// Above the walker's depth, so that unknown groups nested as deep as the walker allows, inside
// messages as deep as it allows, still parse.
constexpr int parse_recursion_limit = 2 * max_decode_depth + 8;
// Inputs nested less deeply than this stay well inside libprotobuf's default budget.
constexpr int shallow_nesting = 32;

void route_library_log(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  switch (level) {
    case pb::LOGLEVEL_INFO: LOG_DEBUG(log_target, "protobuf {}:{}: {}", filename, line, message); break;
    case pb::LOGLEVEL_WARNING: LOG_WARN(log_target, "protobuf {}:{}: {}", filename, line, message); break;
    default: LOG_ERROR(log_target, "protobuf {}:{}: {}", filename, line, message); break;
  }
}


void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void append_delimited(std::string& out, std::uint32_t number, std::string_view bytes) {
  append_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  append_varint(out, bytes.size());
  out.append(bytes);
}

bool is_string_map(const pb::FieldDescriptor* f) {
  if (!f->is_map()) return false;
  const pb::Descriptor* entry = f->message_type();
  return entry->map_key()->type() == pb::FieldDescriptor::TYPE_STRING &&
         entry->map_value()->type() == pb::FieldDescriptor::TYPE_STRING;
}

}  // namespace

void install_library_log_handler() {
  // A local static's guard: every decode passes here, and the check after the first is one load.
  [[maybe_unused]] static const bool installed = (pb::SetLogHandler(&route_library_log), true);
}

std::expected<void, DecodeError> decode_into(pb::Message& message, std::string_view bytes) {
  return decode_into(message, *message.GetDescriptor(), bytes);
}

std::expected<void, DecodeError> decode_into(pb::Message& message, const pb::Descriptor& type,
                                             std::string_view bytes) {
  install_library_log_handler();
  auto walked = walk(type, bytes);
  if (!walked) {
    message.Clear();
    return std::unexpected(std::move(walked.error()));
  }
  // libprotobuf counts in int: a body past 2 GiB (never sent; packets are far smaller) is refused.
  bool parsed = bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (parsed && walked->nesting < shallow_nesting) {
    // The flat-array parser is much faster than a stream; its own depth budget is enough here.
    parsed = message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
  } else if (parsed) {
    message.Clear();
    pb::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
    pb::io::CodedInputStream input(&raw);
    input.SetRecursionLimit(parse_recursion_limit);
    parsed = message.MergePartialFromCodedStream(&input) && input.ConsumedEntireMessage() &&
             input.CurrentPosition() == static_cast<int>(bytes.size());
  }
  if (!parsed) {
    // The walker and libprotobuf disagree: report it as a decode failure, keep nothing.
    message.Clear();
    return std::unexpected(DecodeError{"failed to decode Protobuf message: " +
                                       capitalised_words(type.name()) +
                                       ": message refused by the parser"});
  }
  // A reflection pass over the whole message: only worth it when something was unknown.
  if (walked->unknown_fields) message.DiscardUnknownFields();
  return {};
}

std::string encode(const pb::Message& message) {
  const pb::Descriptor* d = message.GetDescriptor();
  std::vector<const pb::FieldDescriptor*> maps;
  for (int i = 0; i < d->field_count(); ++i)
    if (is_string_map(d->field(i))) maps.push_back(d->field(i));
  if (maps.empty()) return message.SerializeAsString();

  std::sort(maps.begin(), maps.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  std::unique_ptr<pb::Message> rest(message.New());
  rest->CopyFrom(message);
  const pb::Reflection* r = message.GetReflection();
  for (auto* f : maps) rest->GetReflection()->ClearField(rest.get(), f);
  std::string out = rest->SerializeAsString();

  for (auto* f : maps) {
    const pb::Descriptor* entry = f->message_type();
    std::vector<std::pair<std::string, std::string>> entries;
    int n = r->FieldSize(message, f);
    entries.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const pb::Message& e = r->GetRepeatedMessage(message, f, i);
      const pb::Reflection* er = e.GetReflection();
      entries.emplace_back(er->GetString(e, entry->map_key()), er->GetString(e, entry->map_value()));
    }
    // Map order is no promise of the format; sorted keys keep our output reproducible.
    std::sort(entries.begin(), entries.end());
    std::string body;
    for (const auto& [k, v] : entries) {
      body.clear();
      if (!k.empty()) append_delimited(body, 1, k);
      if (!v.empty()) append_delimited(body, 2, v);
      append_delimited(out, static_cast<std::uint32_t>(f->number()), body);
    }
  }
  return out;
}

}  // namespace engine::proto
