#include "binding/ws_api/quote_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "engine/proto/messages_impl.h"
#include "engine/util/json/write.h"

namespace binding::ws_api {

namespace {

namespace json = engine::util::json;
namespace pb = google::protobuf;
using FieldType = pb::FieldDescriptor::CppType;

// The gateway's answer records are written field by field in the order their schema declares
// them, which is the order JavaScript reads them in; the tests pin every record's key list.

json::Value message_json(const pb::Message& message);

json::Value scalar_json(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldType::CPPTYPE_INT32: return json::Value::integer(r.GetInt32(m, f));
    case FieldType::CPPTYPE_INT64: return json::Value::integer(r.GetInt64(m, f));
    case FieldType::CPPTYPE_UINT32: return json::Value(static_cast<std::uint64_t>(r.GetUInt32(m, f)));
    case FieldType::CPPTYPE_UINT64: return json::Value(static_cast<std::uint64_t>(r.GetUInt64(m, f)));
    case FieldType::CPPTYPE_DOUBLE: return json::Value(r.GetDouble(m, f));
    case FieldType::CPPTYPE_FLOAT: return json::Value(static_cast<double>(r.GetFloat(m, f)));
    case FieldType::CPPTYPE_BOOL: return json::Value(r.GetBool(m, f));
    case FieldType::CPPTYPE_ENUM: return json::Value::integer(r.GetEnumValue(m, f));
    case FieldType::CPPTYPE_STRING: return json::Value(r.GetString(m, f));
    case FieldType::CPPTYPE_MESSAGE: return r.HasField(m, f) ? message_json(r.GetMessage(m, f)) : json::Value(nullptr);
  }
  return json::Value(nullptr);
}

json::Value element_json(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f, int i) {
  switch (f->cpp_type()) {
    case FieldType::CPPTYPE_INT32: return json::Value::integer(r.GetRepeatedInt32(m, f, i));
    case FieldType::CPPTYPE_INT64: return json::Value::integer(r.GetRepeatedInt64(m, f, i));
    case FieldType::CPPTYPE_UINT32: return json::Value(static_cast<std::uint64_t>(r.GetRepeatedUInt32(m, f, i)));
    case FieldType::CPPTYPE_UINT64: return json::Value(static_cast<std::uint64_t>(r.GetRepeatedUInt64(m, f, i)));
    case FieldType::CPPTYPE_DOUBLE: return json::Value(r.GetRepeatedDouble(m, f, i));
    case FieldType::CPPTYPE_FLOAT: return json::Value(static_cast<double>(r.GetRepeatedFloat(m, f, i)));
    case FieldType::CPPTYPE_BOOL: return json::Value(r.GetRepeatedBool(m, f, i));
    case FieldType::CPPTYPE_ENUM: return json::Value::integer(r.GetRepeatedEnumValue(m, f, i));
    case FieldType::CPPTYPE_STRING: return json::Value(r.GetRepeatedString(m, f, i));
    case FieldType::CPPTYPE_MESSAGE: return message_json(r.GetRepeatedMessage(m, f, i));
  }
  return json::Value(nullptr);
}

// A map with text keys (`channel_info`): one member per entry.
json::Value map_json(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f) {
  const pb::Descriptor* entry_type = f->message_type();
  const pb::FieldDescriptor* key = entry_type->map_key();
  const pb::FieldDescriptor* value = entry_type->map_value();
  const int n = r.FieldSize(m, f);
  json::Object out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const pb::Message& entry = r.GetRepeatedMessage(m, f, i);
    const pb::Reflection& er = *entry.GetReflection();
    std::string name = key->cpp_type() == FieldType::CPPTYPE_STRING ? er.GetString(entry, key)
                                                                     : json::to_text(scalar_json(entry, er, key));
    out.push_back(json::Member{std::move(name), scalar_json(entry, er, value)});
  }
  return out;
}

json::Value repeated_json(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f) {
  const int n = r.FieldSize(m, f);
  json::Array out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(element_json(m, r, f, i));
  return out;
}

void append_fields(json::Object& out, const pb::Message& message) {
  const pb::Descriptor& d = *message.GetDescriptor();
  const pb::Reflection& r = *message.GetReflection();
  out.reserve(out.size() + static_cast<std::size_t>(d.field_count()));
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    json::Value v = f->is_map() ? map_json(message, r, f) : f->is_repeated() ? repeated_json(message, r, f) : scalar_json(message, r, f);
    out.push_back(json::Member{f->name(), std::move(v)});
  }
}

json::Value message_json(const pb::Message& message) {
  json::Object out;
  append_fields(out, message);
  return out;
}

template <class M>
json::Value tagged_detail(std::string_view type, const std::shared_ptr<M>& detail) {
  json::Object out;
  out.push_back(json::Member{"type", json::Value(type)});
  append_fields(out, detail ? *detail : M::default_instance());
  return out;
}

json::Value decimal_json(const engine::util::Decimal& d) { return json::Value(d.to_string()); }

// The same records written straight as text, without a tree in between: what a promise carries is
// only ever the text, and building the tree first costs an allocation per key and value.

void write_message(json::Writer& w, const pb::Message& message);

void write_scalar(json::Writer& w, const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldType::CPPTYPE_INT32: return w.number(static_cast<std::int64_t>(r.GetInt32(m, f)));
    case FieldType::CPPTYPE_INT64: return w.number(static_cast<std::int64_t>(r.GetInt64(m, f)));
    case FieldType::CPPTYPE_UINT32: return w.number(static_cast<std::uint64_t>(r.GetUInt32(m, f)));
    case FieldType::CPPTYPE_UINT64: return w.number(static_cast<std::uint64_t>(r.GetUInt64(m, f)));
    case FieldType::CPPTYPE_DOUBLE: return w.number(r.GetDouble(m, f));
    case FieldType::CPPTYPE_FLOAT: return w.number(static_cast<double>(r.GetFloat(m, f)));
    case FieldType::CPPTYPE_BOOL: return w.boolean(r.GetBool(m, f));
    case FieldType::CPPTYPE_ENUM: return w.number(static_cast<std::int64_t>(r.GetEnumValue(m, f)));
    case FieldType::CPPTYPE_STRING: {
      std::string scratch;
      return w.string(r.GetStringReference(m, f, &scratch));
    }
    case FieldType::CPPTYPE_MESSAGE:
      if (r.HasField(m, f)) return write_message(w, r.GetMessage(m, f));
      return w.null();
  }
  w.null();
}

void write_element(json::Writer& w, const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f, int i) {
  switch (f->cpp_type()) {
    case FieldType::CPPTYPE_INT32: return w.number(static_cast<std::int64_t>(r.GetRepeatedInt32(m, f, i)));
    case FieldType::CPPTYPE_INT64: return w.number(static_cast<std::int64_t>(r.GetRepeatedInt64(m, f, i)));
    case FieldType::CPPTYPE_UINT32: return w.number(static_cast<std::uint64_t>(r.GetRepeatedUInt32(m, f, i)));
    case FieldType::CPPTYPE_UINT64: return w.number(static_cast<std::uint64_t>(r.GetRepeatedUInt64(m, f, i)));
    case FieldType::CPPTYPE_DOUBLE: return w.number(r.GetRepeatedDouble(m, f, i));
    case FieldType::CPPTYPE_FLOAT: return w.number(static_cast<double>(r.GetRepeatedFloat(m, f, i)));
    case FieldType::CPPTYPE_BOOL: return w.boolean(r.GetRepeatedBool(m, f, i));
    case FieldType::CPPTYPE_ENUM: return w.number(static_cast<std::int64_t>(r.GetRepeatedEnumValue(m, f, i)));
    case FieldType::CPPTYPE_STRING: {
      std::string scratch;
      return w.string(r.GetRepeatedStringReference(m, f, i, &scratch));
    }
    case FieldType::CPPTYPE_MESSAGE: return write_message(w, r.GetRepeatedMessage(m, f, i));
  }
  w.null();
}

void write_map(json::Writer& w, const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f) {
  const pb::Descriptor* entry_type = f->message_type();
  const pb::FieldDescriptor* key = entry_type->map_key();
  const pb::FieldDescriptor* value = entry_type->map_value();
  const int n = r.FieldSize(m, f);
  w.begin_object();
  for (int i = 0; i < n; ++i) {
    const pb::Message& entry = r.GetRepeatedMessage(m, f, i);
    const pb::Reflection& er = *entry.GetReflection();
    if (key->cpp_type() == FieldType::CPPTYPE_STRING) {
      std::string scratch;
      w.key(er.GetStringReference(entry, key, &scratch));
    } else {
      json::Writer name;
      write_scalar(name, entry, er, key);
      w.key(name.text());
    }
    write_scalar(w, entry, er, value);
  }
  w.end_object();
}

void write_fields(json::Writer& w, const pb::Message& message) {
  const pb::Descriptor& d = *message.GetDescriptor();
  const pb::Reflection& r = *message.GetReflection();
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    w.key(f->name());
    if (f->is_map()) {
      write_map(w, message, r, f);
    } else if (f->is_repeated()) {
      const int n = r.FieldSize(message, f);
      w.begin_array();
      for (int j = 0; j < n; ++j) write_element(w, message, r, f, j);
      w.end_array();
    } else {
      write_scalar(w, message, r, f);
    }
  }
}

void write_message(json::Writer& w, const pb::Message& message) {
  w.begin_object();
  write_fields(w, message);
  w.end_object();
}

}  // namespace

void write_quote_list_data(json::Writer& w, const gw::GetStocksFieldsResponse& answer) { write_message(w, answer); }

void write_option_list_data(json::Writer& w, const gw::OptionFieldsResponse& answer) { write_message(w, answer); }

void write_quote_detail_data(json::Writer& w, const QuoteDetailResponse& answer) {
  const std::string_view type = engine::ws::binary::client::quote_detail_type(answer);
  std::visit(
      [&](const auto& detail) {
        using M = typename std::decay_t<decltype(detail)>::element_type;
        w.begin_object();
        w.member("type", type);
        write_fields(w, detail ? *detail : M::default_instance());
        w.end_object();
      },
      answer);
}

json::Value quote_list_data(const gw::GetStocksFieldsResponse& answer) { return message_json(answer); }

json::Value option_list_data(const gw::OptionFieldsResponse& answer) { return message_json(answer); }

json::Value quote_detail_data(const QuoteDetailResponse& answer) {
  const std::string_view type = engine::ws::binary::client::quote_detail_type(answer);
  return std::visit([&](const auto& detail) { return tagged_detail(type, detail); }, answer);
}

json::Value kline_data(std::span<const engine::components::quote::line::Kline> rows) {
  json::Array klines;
  klines.reserve(rows.size());
  for (const auto& k : rows) {
    klines.push_back(json::Object{
        {"open", decimal_json(k.open)},
        {"close", decimal_json(k.close)},
        {"high", decimal_json(k.high)},
        {"low", decimal_json(k.low)},
        {"amount", json::Value(k.amount)},
        {"balance", decimal_json(k.balance)},
        {"timestamp", json::Value::integer(k.timestamp)},
        {"factor_a", decimal_json(k.factor_a)},
        {"factor_b", decimal_json(k.factor_b)},
        {"trade_session", json::Value::integer(k.trade_session)},
    });
  }
  return json::Object{{"klines", std::move(klines)}};
}

json::Value trades_data(std::span<const engine::components::stock::Trade> rows) {
  json::Array trades;
  trades.reserve(rows.size());
  for (const auto& t : rows) {
    trades.push_back(json::Object{
        {"sequence_id", json::Value::integer(t.sequence_id)},
        {"exchange_id", json::Value::integer(t.exchange_id)},
        {"price", json::Value(t.price)},
        {"amount", json::Value(t.amount)},
        {"timestamp", json::Value::integer(t.timestamp)},
        {"direction", json::Value::integer(t.direction)},
        {"trade_type", json::Value(t.trade_type)},
        {"trade_session", json::Value::integer(t.trade_session)},
    });
  }
  return trades;
}

json::Value order_book_data(const gw::OrderBookResponse& answer) { return message_json(answer); }

json::Value user_quote_data(const gw::QuoteLevelStatus& status) {
  return json::Object{{"trades", message_json(status)}};
}

}  // namespace binding::ws_api
