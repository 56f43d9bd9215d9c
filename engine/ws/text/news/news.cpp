/*
 * Turns a protobuf record into a JSON object through reflection, so no field is named here and a
 * field added to the schema gets its key without a change. `record_to_json` walks the descriptor
 * and asks `field_value` for each value, and `field_value` calls back into it for sub-records, so
 * the recursion follows the nesting of the data. Both public functions enter that same walk, and
 * nothing is kept between calls.
 */
#include "engine/ws/text/news/news.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "engine/proto/text_push_impl.h"

namespace engine::ws::text::news {

namespace pb = google::protobuf;
namespace json = util::json;

namespace {

// Declared ahead because it and `field_value` call each other.
json::Value record_to_json(const pb::Message& m);

// One value of `f`: element `index` of a list, or the singular value when index < 0.
json::Value field_value(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor& f, int index) {
  bool element = index >= 0;
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return json::Value::integer(element ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return json::Value::integer(element ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return json::Value(std::uint64_t{element ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f)});
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return json::Value(std::uint64_t{element ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f)});
    case pb::FieldDescriptor::CPPTYPE_BOOL: return json::Value(element ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // The code as received, named or not.
      return json::Value::integer(element ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f));
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may return a reference to the field's own storage or fill `scratch` and return
      // that, so `scratch` has to outlive the construction of the value.
      std::string scratch;
      const std::string& text =
          element ? r.GetRepeatedStringReference(m, &f, index, &scratch) : r.GetStringReference(m, &f, &scratch);
      return json::Value(text);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      if (element) return record_to_json(r.GetRepeatedMessage(m, &f, index));
      // `GetMessage` on an unset field returns the default instance, so without this test an
      // absent record would come out as an object of defaults, and a type that holds itself would
      // recurse without end.
      if (!r.HasField(m, &f)) return json::Value(nullptr);
      return record_to_json(r.GetMessage(m, &f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      break;  // no such field in the text channel's records
  }
  return json::Value(nullptr);
}

json::Value record_to_json(const pb::Message& m) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  json::Object out;
  out.reserve(static_cast<std::size_t>(d.field_count()));
  // The schema declares every message's fields in number order, which is the order of its table.
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    if (f.is_repeated()) {
      int n = r.FieldSize(m, &f);
      json::Array list;
      list.reserve(static_cast<std::size_t>(n));
      for (int j = 0; j < n; ++j) list.push_back(field_value(m, r, f, j));
      // The key is written for a list of size 0 too, with an empty array as its value.
      out.push_back({f.name(), json::Value(std::move(list))});
    } else {
      out.push_back({f.name(), field_value(m, r, f, -1)});
    }
  }
  return json::Value(std::move(out));
}

}  // namespace

json::Value news_article_to_json(const text_push::Article& article) { return record_to_json(article); }

json::Value news_record_to_json(const pb::Message& record) { return record_to_json(record); }

}  // namespace engine::ws::text::news
