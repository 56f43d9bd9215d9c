/*
 * Prints any protocol-buffer message as one line of text by walking its fields through reflection,
 * so new message types need no code here. debug_text starts append_message, which sorts the fields
 * and passes maps to append_map and other values to append_value; nested messages lead back to
 * append_message. All of them append to a string the caller owns. Redaction is decided in
 * append_message before a value is read, so it holds at every depth of nesting.
 */
#include "engine/proto/debug_text.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "engine/proto/codec.h"
#include "engine/util/json/write.h"

namespace engine::proto {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view redacted = "[[REDACTED]]";

// Matches the schema's short names: session_id in any message, token only inside AuthRequest.
// Renaming one of them in the schema without changing this test would put the value in the log.
bool is_secret(const pb::FieldDescriptor& f) {
  if (f.name() == "session_id") return true;
  return f.name() == "token" && f.containing_type()->name() == "AuthRequest";
}

void append_message(std::string& out, const pb::Message& m);

// One value of `f`: element `index` of a repeated field, or the singular value when index < 0.
void append_value(std::string& out, const pb::Message& m, const pb::FieldDescriptor& f, int index) {
  const pb::Reflection& r = *m.GetReflection();
  // Reflection has separate accessors for repeated and singular fields, and calling the wrong kind
  // is a fatal usage error, so each case below must choose by this flag.
  bool rep = index >= 0;
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: out += fmt::format("{}", rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_INT64: out += fmt::format("{}", rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_UINT32: out += fmt::format("{}", rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_UINT64: out += fmt::format("{}", rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: out += fmt::format("{}", rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: out += fmt::format("{}", rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f)); break;
    case pb::FieldDescriptor::CPPTYPE_BOOL: out += (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? "true" : "false"; break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // Read as a plain number, so that a value the schema does not list survives and can be
      // printed.
      int number = rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f);
      out += enum_debug_name(*f.enum_type(), number);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r.GetRepeatedString(m, &f, index) : r.GetString(m, &f);
      if (f.type() == pb::FieldDescriptor::TYPE_BYTES) {
        out += '[';
        // Bytes print as decimal numbers: the two bytes 0a ff give [10, 255]. Without the cast fmt
        // would print each char as a character.
        for (std::size_t i = 0; i < s.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", static_cast<unsigned char>(s[i]));
        out += ']';
      } else {
        util::json::append_quoted(out, s);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      if (rep) {
        append_message(out, r.GetRepeatedMessage(m, &f, index));
      } else if (r.HasField(m, &f)) {
        out += "Some(";
        append_message(out, r.GetMessage(m, &f));
        out += ')';
      } else {
        out += "None";
      }
      break;
  }
}

void append_map(std::string& out, const pb::Message& m, const pb::FieldDescriptor& f) {
  const pb::Reflection& r = *m.GetReflection();
  const pb::FieldDescriptor& key = *f.message_type()->map_key();
  const pb::FieldDescriptor& value = *f.message_type()->map_value();
  std::vector<std::pair<std::string, std::string>> entries;
  // Reflection shows a map as a repeated field of entry messages, each with a key and a value
  // field.
  for (int i = 0; i < r.FieldSize(m, &f); ++i) {
    const pb::Message& e = r.GetRepeatedMessage(m, &f, i);
    std::string k, v;
    append_value(k, e, key, -1);
    // A map's value is always there: no Some(…) around it.
    if (value.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) append_message(v, e.GetReflection()->GetMessage(e, &value));
    else append_value(v, e, value, -1);
    entries.emplace_back(std::move(k), std::move(v));
  }
  // Map iteration order is unspecified, so entries are rendered first and then sorted. The order
  // is that of the printed keys: 10 comes before 9.
  std::sort(entries.begin(), entries.end());
  out += '{';
  for (std::size_t i = 0; i < entries.size(); ++i) out += fmt::format("{}{}: {}", i ? ", " : "", entries[i].first, entries[i].second);
  out += '}';
}

void append_message(std::string& out, const pb::Message& m) {
  const pb::Descriptor& d = *m.GetDescriptor();
  out += capitalised_words(d.name());
  std::vector<const pb::FieldDescriptor*> fields;
  for (int i = 0; i < d.field_count(); ++i) fields.push_back(d.field(i));
  // field(i) follows the order of declaration in the schema, which need not be the order of the
  // numbers.
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  if (fields.empty()) {
    out += " {}";
    return;
  }
  out += " { ";
  const pb::Reflection& r = *m.GetReflection();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const pb::FieldDescriptor& f = *fields[i];
    if (i) out += ", ";
    out += f.name();
    out += ": ";
    // Must stay the first branch, ahead of any read of the value. An unset secret prints the
    // marker too, so the log does not tell whether it was set.
    if (is_secret(f)) {
      out += redacted;
    } else if (f.is_map()) {
      append_map(out, m, f);
    } else if (f.is_repeated()) {
      out += '[';
      for (int j = 0; j < r.FieldSize(m, &f); ++j) {
        if (j) out += ", ";
        append_value(out, m, f, j);
      }
      out += ']';
    } else {
      append_value(out, m, f, -1);
    }
  }
  out += " }";
}

}  // namespace

std::string enum_debug_name(const pb::EnumDescriptor& type, int number) {
  const pb::EnumValueDescriptor* value = type.FindValueByNumber(number);
  if (value == nullptr) return fmt::format("{}", number);
  // Both names are capitalised before they are compared: QUOTE_SRC_NSDQ becomes QuoteSrcNsdq,
  // QuoteSrc stays as it is, and removing the prefix leaves Nsdq.
  std::string name = capitalised_words(value->name());
  std::string prefix = capitalised_words(type.name());
  // The size test keeps a value named exactly like its enumeration from ending up with an empty
  // name.
  if (name.size() > prefix.size() && name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

std::string debug_text(const pb::Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

}  // namespace engine::proto
