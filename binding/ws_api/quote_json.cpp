/*
 * Turns quote answers into JSON, either as a json::Value tree or directly as text. The quote list,
 * option list and quote detail have both forms, which must agree in keys, order and values. The
 * tree side walks a message by protobuf reflection and recurses into nested messages. On the text
 * side, the two lists are written from plans cached per message type, while details go through the
 * `members` overloads and their macros. The plans are shared by all threads behind a lock; the
 * detail writer reuses a buffer of its own thread. Kline and trade rows are built by hand, key by
 * key.
 */
#include "binding/ws_api/quote_json.h"

#include <charconv>
#include <deque>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "engine/proto/messages_impl.h"
#include "engine/util/json/write.h"
#include "engine/util/text/decimal_append.h"

namespace binding::ws_api {

namespace {

namespace json = engine::util::json;
namespace pb = google::protobuf;
using namespace std::string_view_literals;
using FieldType = pb::FieldDescriptor::CppType;

// The gateway's answer records are written field by field in the order their schema declares
// them, which is the order JavaScript reads them in; the tests pin every record's key list.

json::Value message_json(const pb::Message& message);

// A message field that is not set becomes null, while an unset scalar gives its default value.
// Enums are written as their numbers, so a value unknown to the schema still comes through. A
// change to any case here must be repeated in write_value, or the tree and the text drift apart.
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

// Like scalar_json but for one element of a list. An element always exists once it is counted, so
// there is no presence check and no null for messages.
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
  // Reflection shows a map as a repeated field of two-field entry messages, so the key and value
  // are looked up on the entry type.
  const pb::Descriptor* entry_type = f->message_type();
  const pb::FieldDescriptor* key = entry_type->map_key();
  const pb::FieldDescriptor* value = entry_type->map_value();
  const int n = r.FieldSize(m, f);
  json::Object out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const pb::Message& entry = r.GetRepeatedMessage(m, f, i);
    const pb::Reflection& er = *entry.GetReflection();
    // JSON member names must be texts, so a key of another type is first written as a scalar and
    // its text becomes the name: an integer key 7 gives "7".
    std::string name = key->cpp_type() == FieldType::CPPTYPE_STRING ? er.GetString(entry, key)
                                                                     : json::to_text(scalar_json(entry, er, key));
    out.push_back(json::Member{std::move(name), scalar_json(entry, er, value)});
  }
  return out;
}

// An empty list gives [], not null, so only a single message field can turn into null.
json::Value repeated_json(const pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor* f) {
  const int n = r.FieldSize(m, f);
  json::Array out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(element_json(m, r, f, i));
  return out;
}

// Appends to an object the caller owns instead of making one, which lets tagged_detail put its
// `type` member in front of the fields.
void append_fields(json::Object& out, const pb::Message& message) {
  const pb::Descriptor& d = *message.GetDescriptor();
  const pb::Reflection& r = *message.GetReflection();
  out.reserve(out.size() + static_cast<std::size_t>(d.field_count()));
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    // The map test has to come first: protobuf counts a map field as repeated too, and it would
    // otherwise come out as a list of entry records.
    json::Value v = f->is_map() ? map_json(message, r, f) : f->is_repeated() ? repeated_json(message, r, f) : scalar_json(message, r, f);
    // The name is the one declared in the schema, not protobuf's camel-case JSON name.
    out.push_back(json::Member{f->name(), std::move(v)});
  }
}

// Recurses through scalar_json, element_json and map_json. It ends because single message fields
// that are not set are turned into null without being entered.
json::Value message_json(const pb::Message& message) {
  json::Object out;
  append_fields(out, message);
  return out;
}

// A null pointer is written as the type's default instance, so the answer keeps its full list of
// keys with default values. append_quote_detail follows the same rule.
template <class M>
json::Value tagged_detail(std::string_view type, const std::shared_ptr<M>& detail) {
  json::Object out;
  out.push_back(json::Member{"type", json::Value(type)});
  append_fields(out, detail ? *detail : M::default_instance());
  return out;
}

// Decimals go out as JSON strings, so a reader that holds numbers as doubles cannot round them.
json::Value decimal_json(const engine::util::Decimal& d) { return json::Value(d.to_string()); }

// The same records written straight as text, without a tree in between: what a promise carries is
// only ever the text, and building the tree first costs an allocation per key and value.
//
// Each message type is written by a plan made once from its descriptor: per field its kind and
// its key already quoted with the colon, so a record is one pass of appends into one string,
// without a key escaped or a descriptor asked per field.

enum class Kind : std::uint8_t { i32, i64, u32, u64, dbl, flt, boolean, enumeration, text, message };

struct Plan;

// What the writers need to know of one field. The descriptors and nested plans are borrowed: plans
// live in the Plans store, and nothing here frees them.
struct FieldPlan {
  const pb::FieldDescriptor* field = nullptr;
  std::string key;  // `"name":`
  Kind kind = Kind::text;
  // True for a map as well, since a map field is also a repeated one; writers must test `map`
  // before this.
  bool repeated = false;
  bool map = false;
  const Plan* nested = nullptr;  // the message plan of a message field (for a map: of its entry)
  // Filled for map fields only. Plans::make leaves `nested` null for a map, and a message held as
  // the map's value is reached through `map_value_nested`.
  const pb::FieldDescriptor* map_key = nullptr;
  const pb::FieldDescriptor* map_value = nullptr;
  Kind map_value_kind = Kind::text;
  const Plan* map_value_nested = nullptr;
};

struct Plan {
  // In the schema's declaration order, which is therefore the order of the keys in the text.
  std::vector<FieldPlan> fields;
};

// A new kind needs a case here and in both write_value and write_element, which switch over the
// same enum.
Kind kind_of(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldType::CPPTYPE_INT32: return Kind::i32;
    case FieldType::CPPTYPE_INT64: return Kind::i64;
    case FieldType::CPPTYPE_UINT32: return Kind::u32;
    case FieldType::CPPTYPE_UINT64: return Kind::u64;
    case FieldType::CPPTYPE_DOUBLE: return Kind::dbl;
    case FieldType::CPPTYPE_FLOAT: return Kind::flt;
    case FieldType::CPPTYPE_BOOL: return Kind::boolean;
    case FieldType::CPPTYPE_ENUM: return Kind::enumeration;
    case FieldType::CPPTYPE_STRING: return Kind::text;
    case FieldType::CPPTYPE_MESSAGE: return Kind::message;
  }
  return Kind::text;
}

// Every plan, made on first use and kept for the process. Plans point at each other, so a
// schema that nests a type in itself still ends.
class Plans {
 public:
  // Looks up under a shared lock first, so threads that find their plan do not block each other.
  // The lock cannot be upgraded, so it is released before the exclusive one is taken; another
  // thread may make the plan in between, which is why make looks again. The returned reference
  // outlives the lock because stored plans do not move or get removed.
  const Plan& of(const pb::Descriptor* d) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = by_type_.find(d); it != by_type_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    return *make(d);
  }

 private:
  // The caller must hold the mutex exclusively. make calls itself for nested types and so takes no
  // lock of its own, which would block on the one already held.
  const Plan* make(const pb::Descriptor* d) {
    if (auto it = by_type_.find(d); it != by_type_.end()) return it->second;
    Plan* plan = &store_.emplace_back();
    // Registered before its fields are filled. A type that contains itself then finds this entry
    // on the inner call and gets the pointer, instead of recursing without end. No other thread
    // can see the half-filled plan, since the exclusive lock is held until the outermost call
    // returns.
    by_type_.emplace(d, plan);
    plan->fields.reserve(static_cast<std::size_t>(d->field_count()));
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      FieldPlan fp;
      fp.field = f;
      // Quoted once here, so that writing a field later only appends ready text such as
      // `"price":`.
      json::append_quoted(fp.key, f->name());
      fp.key.push_back(':');
      fp.kind = kind_of(f);
      fp.repeated = f->is_repeated();
      fp.map = f->is_map();
      // A map field also has the message kind, so it must be caught before the branch below, which
      // would make a plan for its entry type.
      if (fp.map) {
        const pb::Descriptor* entry = f->message_type();
        fp.map_key = entry->map_key();
        fp.map_value = entry->map_value();
        fp.map_value_kind = kind_of(fp.map_value);
        if (fp.map_value_kind == Kind::message) fp.map_value_nested = make(fp.map_value->message_type());
      } else if (fp.kind == Kind::message) {
        fp.nested = make(f->message_type());
      }
      plan->fields.push_back(std::move(fp));
    }
    return plan;
  }

  // Guards both the index and the store. A finished plan is no longer changed, so it is read
  // without the lock.
  std::shared_mutex mutex_;
  std::unordered_map<const pb::Descriptor*, const Plan*> by_type_;
  // A deque because adding at the end leaves the existing elements where they are; `by_type_`, the
  // nested pointers and the references handed out all rely on that.
  std::deque<Plan> store_;
};

Plans& plans() {
  static Plans* const all = new Plans();  // never destroyed: writers may run while the process ends
  return *all;
}

// Formats through the JSON writer, so the spelling of a double is decided there and not a second
// time here.
void append_double(std::string& out, double d) {
  json::Writer w;
  w.number(d);
  out += w.text();
}

// Declared ahead because the writers call each other in a circle: a plan writes its members, a
// member writes a value, and a message value writes a plan again.
void write_plan(std::string& out, const Plan& plan, const pb::Message& message);

// The text counterpart of scalar_json, case by case. `nested` is read only for the message kind
// and may be null for the others.
void write_value(std::string& out, Kind kind, const Plan* nested, const pb::Message& m, const pb::Reflection& r,
                 const pb::FieldDescriptor* f) {
  switch (kind) {
    case Kind::i32: return engine::util::text::append_decimal(out, r.GetInt32(m, f));
    case Kind::i64: return engine::util::text::append_decimal(out, r.GetInt64(m, f));
    case Kind::u32: return engine::util::text::append_decimal(out, r.GetUInt32(m, f));
    case Kind::u64: return engine::util::text::append_decimal(out, r.GetUInt64(m, f));
    case Kind::dbl: return append_double(out, r.GetDouble(m, f));
    case Kind::flt: return append_double(out, static_cast<double>(r.GetFloat(m, f)));
    case Kind::boolean: out += r.GetBool(m, f) ? "true" : "false"; return;
    case Kind::enumeration: return engine::util::text::append_decimal(out, r.GetEnumValue(m, f));
    case Kind::text: {
      // Reflection returns a reference to the stored string where it can and fills `scratch` where
      // it cannot. The scratch string must therefore live until the text has been quoted.
      std::string scratch;
      return json::append_quoted(out, r.GetStringReference(m, f, &scratch));
    }
    case Kind::message:
      // The presence check keeps an unset field from being written as a record of defaults, and
      // also stops the recursion for a type that contains itself.
      if (r.HasField(m, f)) return write_plan(out, *nested, r.GetMessage(m, f));
      out += "null";
      return;
  }
}

// Serves lists only. Maps go to write_map, as their `nested` is null and the message case
// dereferences it.
void write_element(std::string& out, const FieldPlan& fp, const pb::Message& m, const pb::Reflection& r, int i) {
  const pb::FieldDescriptor* f = fp.field;
  switch (fp.kind) {
    case Kind::i32: return engine::util::text::append_decimal(out, r.GetRepeatedInt32(m, f, i));
    case Kind::i64: return engine::util::text::append_decimal(out, r.GetRepeatedInt64(m, f, i));
    case Kind::u32: return engine::util::text::append_decimal(out, r.GetRepeatedUInt32(m, f, i));
    case Kind::u64: return engine::util::text::append_decimal(out, r.GetRepeatedUInt64(m, f, i));
    case Kind::dbl: return append_double(out, r.GetRepeatedDouble(m, f, i));
    case Kind::flt: return append_double(out, static_cast<double>(r.GetRepeatedFloat(m, f, i)));
    case Kind::boolean: out += r.GetRepeatedBool(m, f, i) ? "true" : "false"; return;
    case Kind::enumeration: return engine::util::text::append_decimal(out, r.GetRepeatedEnumValue(m, f, i));
    case Kind::text: {
      std::string scratch;
      return json::append_quoted(out, r.GetRepeatedStringReference(m, f, i, &scratch));
    }
    case Kind::message: return write_plan(out, *fp.nested, r.GetRepeatedMessage(m, f, i));
  }
}

void write_map(std::string& out, const FieldPlan& fp, const pb::Message& m, const pb::Reflection& r) {
  const int n = r.FieldSize(m, fp.field);
  out += '{';
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    const pb::Message& entry = r.GetRepeatedMessage(m, fp.field, i);
    const pb::Reflection& er = *entry.GetReflection();
    if (fp.map_key->cpp_type() == FieldType::CPPTYPE_STRING) {
      std::string scratch;
      json::append_quoted(out, er.GetStringReference(entry, fp.map_key, &scratch));
    } else {
      // Keys that are not texts are written into a string of their own and then quoted, so 7
      // becomes "7". Passing no nested plan is fine because protobuf allows no messages as map
      // keys.
      std::string name;
      write_value(name, kind_of(fp.map_key), nullptr, entry, er, fp.map_key);
      json::append_quoted(out, name);
    }
    out += ':';
    write_value(out, fp.map_value_kind, fp.map_value_nested, entry, er, fp.map_value);
  }
  out += '}';
}

// The members of `message`, each after a comma when `comma` (the first one too).
void write_members(std::string& out, const Plan& plan, const pb::Message& message, bool comma) {
  const pb::Reflection& r = *message.GetReflection();
  for (const FieldPlan& fp : plan.fields) {
    if (comma) out += ',';
    comma = true;
    out += fp.key;
    // As in append_fields, the map test comes before the repeated one because a map field
    // satisfies both.
    if (fp.map) {
      write_map(out, fp, message, r);
    } else if (fp.repeated) {
      const int n = r.FieldSize(message, fp.field);
      out += '[';
      for (int j = 0; j < n; ++j) {
        if (j > 0) out += ',';
        write_element(out, fp, message, r, j);
      }
      out += ']';
    } else {
      write_value(out, fp.kind, fp.nested, message, r, fp.field);
    }
  }
}

void write_plan(std::string& out, const Plan& plan, const pb::Message& message) {
  out += '{';
  write_members(out, plan, message, false);
  out += '}';
}

template <class M>
const Plan& plan_of() {
  // One static per message type: the lock and the lookup are paid on the first call, and later
  // calls read the kept reference.
  static const Plan& plan = plans().of(M::descriptor());
  return plan;
}

// One message written into `w` as one value. The text is made in a string of its own, sized for
// a typical answer, and handed over whole.
template <class M>
void write_message(json::Writer& w, const M& message) {
  std::string out;
  out.reserve(4096);
  write_plan(out, plan_of<M>(), message);
  // The text goes in unescaped, so it has to be one complete JSON value by now.
  w.raw(out);
}

// The detail answers and the records they hold, written with the generated accessors: one
// request writes one of these, and asking reflection for each field was the larger part of its
// cost. The lists follow the schema's declaration order; `WrittenTextIsTheTreesText` compares every
// field with the reflection-built tree, so a field added to the schema and missed here fails it.
//
// The channel map is walked in the map's own iteration order. Reflection's list view of a decoded
// map is filled from that same walk, so the entries come out in the tree's order; going through
// reflection instead would copy every entry into an entry record on each answer.

#define MC_KEY(n) out += ",\"" #n "\":"sv;
// These macros use the names `out` and `m` of the function around them, so they work only where
// both exist. Each starts with a comma and the key: MC_TEXT(price) appends `,"price":` and then
// the quoted value.
#define MC_TEXT(n) MC_KEY(n) json::append_quoted(out, m.n());
// One signed width serves the signed integers and enums. Unsigned fields need MC_UINT, because the
// upper half of a 64-bit range would print as negative numbers here.
#define MC_INT(n) MC_KEY(n) engine::util::text::append_decimal(out, static_cast<std::int64_t>(m.n()));
#define MC_UINT(n) MC_KEY(n) engine::util::text::append_decimal(out, static_cast<std::uint64_t>(m.n()));
#define MC_BOOL(n) MC_KEY(n) out += m.n() ? "true"sv : "false"sv;
// `T` is not used in the expansion; the overload is chosen by the type the accessor returns. An
// unset message gives null, as in scalar_json.
#define MC_MSG(n, T) \
  MC_KEY(n) if (m.has_##n()) object(out, m.n()); else out += "null"sv;
#define MC_TEXTS(n)                                  \
  MC_KEY(n) out += '[';                              \
  for (int i = 0; i < m.n##_size(); ++i) {           \
    if (i > 0) out += ',';                           \
    json::append_quoted(out, m.n(i));                \
  }                                                  \
  out += ']';
// As with MC_MSG, `T` only tells the reader what the list holds. Elements have no null case, and
// an empty list gives [].
#define MC_MSGS(n, T)                                \
  MC_KEY(n) out += '[';                              \
  for (int i = 0; i < m.n##_size(); ++i) {           \
    if (i > 0) out += ',';                           \
    object(out, m.n(i));                             \
  }                                                  \
  out += ']';
// Fits only maps with text keys and message values, since the key is quoted as it is and the value
// goes to `object`. Map iteration has no index, so a flag decides where commas go.
#define MC_MAP(n)                                            \
  MC_KEY(n) out += '{';                                      \
  {                                                          \
    bool first = true;                                       \
    for (const auto& [key, item] : m.n()) {                  \
      if (!first) out += ',';                                \
      first = false;                                         \
      json::append_quoted(out, key);                         \
      out += ':';                                            \
      object(out, item);                                     \
    }                                                        \
  }                                                          \
  out += '}';

// Each writes the members of `m`, every one after a comma.
template <class M>
void object(std::string& out, const M& m);

// The order of the macros is the order of the keys, so a line cannot be rearranged freely here or
// in the overloads below.
void members(std::string& out, const gw::Depth& m) {
  MC_UINT(price_level) MC_UINT(count) MC_UINT(volume) MC_TEXT(price)
}

void members(std::string& out, const gw::AHPremium& m) {
  MC_TEXT(counter_id) MC_TEXT(last_done) MC_TEXT(prev_close)
}

// `price_level` goes through MC_INT here but through MC_UINT in Depth. The choice shows in the
// text: a -1 put through MC_UINT would print as 18446744073709551615.
void members(std::string& out, const gw::BrokerDepth& m) {
  MC_INT(price_level) MC_TEXTS(brokers)
}

void members(std::string& out, const gw::AdrRate& m) {
  MC_TEXT(counter_id) MC_TEXT(rate)
}

void members(std::string& out, const gw::ChannelItem& m) {
  MC_INT(tradeable) MC_BOOL(margin) MC_INT(restricted) MC_TEXT(sip_status)
}

void members(std::string& out, const gw::Price& m) {
  MC_TEXT(last_done) MC_TEXT(high) MC_TEXT(low) MC_TEXT(prev_close) MC_UINT(amount) MC_TEXT(balance)
  MC_INT(timestamp)
}

// Three members can be null: `ah_premium`, `adr_rate` and `overnight_price`, the single messages.
// Lists and the channel map come out empty instead, as [] and {}.
void members(std::string& out, const gw::StockDetail& m) {
  MC_TEXT(last_done) MC_TEXT(open) MC_TEXT(prev_close) MC_TEXT(high) MC_TEXT(low) MC_UINT(amount) MC_TEXT(balance)
  MC_TEXT(turnover_rate) MC_TEXT(eps) MC_TEXT(eps_ttm) MC_INT(trade_status) MC_INT(timestamp) MC_TEXT(volume_rate)
  MC_TEXT(depth_rate) MC_TEXT(year_high) MC_TEXT(year_low) MC_TEXT(lowest) MC_TEXT(highest) MC_UINT(total_shares)
  MC_UINT(circulating_shares) MC_TEXT(dividend_yield) MC_TEXT(bps) MC_MSGS(bid_depths, Depth)
  MC_MSGS(ask_depths, Depth) MC_INT(market_timestamp) MC_TEXT(market_price) MC_TEXT(factor_a) MC_TEXT(factor_b)
  MC_TEXT(pretrade_close) MC_TEXT(limit_up) MC_TEXT(limit_down) MC_MSG(ah_premium, AHPremium) MC_BOOL(latency)
  MC_TEXT(market_high) MC_TEXT(market_low) MC_UINT(market_amount) MC_TEXT(market_balance) MC_UINT(unit)
  MC_TEXT(dps_rate) MC_INT(upgrade) MC_TEXTS(available_levels) MC_TEXT(prev_year_close)
  MC_MSGS(bid_brokers, BrokerDepth) MC_MSGS(ask_brokers, BrokerDepth) MC_TEXT(inflow) MC_TEXT(currency)
  MC_TEXT(exchange) MC_TEXT(rise) MC_TEXT(fall) MC_TEXT(flatline) MC_UINT(hk_shares) MC_TEXT(counter_id)
  MC_TEXT(eps_forecast) MC_TEXT(market_cap) MC_TEXT(stock_name) MC_INT(tpl) MC_INT(cnconnect) MC_BOOL(short_sell)
  MC_TEXT(ticker_size) MC_MAP(channel_info) MC_TEXT(industry_counter_id) MC_TEXT(industry_name)
  MC_INT(show_kline_type) MC_INT(sub_status) MC_TEXT(base_large_balance) MC_TEXT(sub_market) MC_TEXTS(tags)
  MC_INT(first_kline_timestamp) MC_TEXTS(stock_derivatives) MC_MSG(adr_rate, AdrRate) MC_INT(cnconnect_neue)
  MC_INT(constituent_stock) MC_INT(amount_precision) MC_BOOL(support_overnight) MC_MSG(overnight_price, Price)
  MC_MSGS(overnight_bid_depths, Depth) MC_MSGS(overnight_ask_depths, Depth)
}

// There is no single message among these fields, so no member is written as null; what is unset
// shows its default or an empty list or map.
void members(std::string& out, const gw::OptionDetailResponse& m) {
  MC_INT(trade_status) MC_INT(timestamp) MC_TEXT(last_done) MC_TEXT(open) MC_TEXT(high) MC_TEXT(low)
  MC_TEXT(prev_close) MC_UINT(amount) MC_TEXT(balance) MC_INT(day_to_expire) MC_TEXT(strike_price)
  MC_TEXT(expire_date) MC_INT(open_interest) MC_TEXT(contract_multiplier) MC_TEXT(contract_type)
  MC_TEXT(contract_size) MC_TEXT(implied_volatility) MC_MSGS(bid_depths, Depth) MC_MSGS(ask_depths, Depth)
  MC_INT(tpl) MC_TEXT(stock_name) MC_TEXT(direction) MC_TEXT(underlying_counter_id) MC_TEXT(historical_volatility)
  MC_TEXT(dividend_to_expire) MC_INT(sub_status) MC_TEXT(sub_market) MC_TEXTS(tags) MC_TEXT(counter_id)
  MC_TEXT(exchange) MC_MAP(channel_info) MC_TEXTS(stock_derivatives) MC_TEXT(currency)
}

// Shares many keys with the option record but in another order. `day_to_expire`, for one, follows
// `balance` there and comes near the end here, so the two lists cannot be merged.
void members(std::string& out, const gw::WarrantDetailResponse& m) {
  MC_INT(trade_status) MC_INT(timestamp) MC_TEXT(last_done) MC_TEXT(open) MC_TEXT(high) MC_TEXT(low)
  MC_TEXT(prev_close) MC_UINT(amount) MC_TEXT(balance) MC_TEXT(expire_date) MC_TEXT(last_trade_date)
  MC_INT(min_trading_unit) MC_TEXT(outstanding_ratio) MC_INT(outstanding_qty) MC_TEXT(implied_volatility)
  MC_TEXT(conversion_ratio) MC_MSGS(bid_depths, Depth) MC_MSGS(ask_depths, Depth) MC_INT(tpl) MC_TEXT(stock_name)
  MC_TEXT(category) MC_TEXT(underlying_counter_id) MC_TEXT(strike_price) MC_TEXT(strike_price_ceiling)
  MC_TEXT(strike_price_floor) MC_TEXT(call_price) MC_INT(sub_status) MC_TEXT(sub_market) MC_TEXTS(tags)
  MC_TEXT(counter_id) MC_TEXT(exchange) MC_MAP(channel_info) MC_MSGS(bid_brokers, BrokerDepth)
  MC_MSGS(ask_brokers, BrokerDepth) MC_INT(day_to_expire) MC_TEXT(dividend_to_expire) MC_TEXTS(stock_derivatives)
  MC_TEXT(currency) MC_BOOL(latency)
}

#undef MC_KEY
#undef MC_TEXT
#undef MC_INT
#undef MC_UINT
#undef MC_BOOL
#undef MC_MSG
#undef MC_TEXTS
#undef MC_MSGS
#undef MC_MAP

// `{` and the members: the first member's comma becomes the brace (every record has members).
template <class M>
void object(std::string& out, const M& m) {
  // An index and not a pointer, since appending the members may move the string's storage. With
  // `,"counter_id":"A","rate":"1"` appended at this place, changing that one character gives
  // `{"counter_id":"A","rate":"1"`, ready for the closing brace.
  const std::size_t at = out.size();
  // Ordinary lookup from a template finds only overloads declared before it, so a new `members`
  // overload belongs above this function.
  members(out, m);
  // With no member written there is no comma to replace, and position `at` would be the string's
  // end.
  if (out.size() == at) {
    out += "{}"sv;
    return;
  }
  out[at] = '{';
  out += '}';
}

}  // namespace

// Takes the plan path, and its text must match what quote_list_data gives as a tree.
void write_quote_list_data(json::Writer& w, const gw::GetStocksFieldsResponse& answer) { write_message(w, answer); }

void write_option_list_data(json::Writer& w, const gw::OptionFieldsResponse& answer) { write_message(w, answer); }

namespace {

// `{"type":…,` then the held record's members and `}`, appended to `out`.
void append_quote_detail(std::string& out, const QuoteDetailResponse& answer) {
  // Taken from the variant before the visit, because the name depends on which alternative is held
  // and not on the record, which may be a null pointer.
  const std::string_view type = engine::ws::binary::client::quote_detail_type(answer);
  std::visit(
      [&](const auto& detail) {
        using M = typename std::decay_t<decltype(detail)>::element_type;
        out += R"({"type":)"sv;
        json::append_quoted(out, type);
        // The leading comma of the first member is wanted here, as it follows the `type` value
        // directly; that is why this calls `members` and not `object`. A null pointer writes the
        // default instance, as in tagged_detail.
        members(out, detail ? *detail : M::default_instance());
        out += '}';
      },
      answer);
}

}  // namespace

void write_quote_detail_data(json::Writer& w, const QuoteDetailResponse& answer) {
  // A buffer of the thread's, kept between answers: the text is copied into `w` anyway.
  thread_local std::string out;
  out.clear();
  // Keeps one very large answer from holding its memory for the thread's lifetime. It has to
  // follow clear(), since shrinking cannot go below the current contents. The reserve after it
  // restores the usual starting size.
  if (out.capacity() > 256 * 1024) out.shrink_to_fit();
  out.reserve(4096);
  append_quote_detail(out, answer);
  w.raw(out);
}

std::string quote_detail_answer_text(const QuoteDetailResponse& answer) {
  std::string out;
  out.reserve(4096);
  append_quote_detail_answer_text(out, answer);
  return out;
}

// Wraps the detail in the success envelope, giving `{"code":0,"data":{"type":…}}`. It appends, so
// whatever `out` already holds stays in front.
void append_quote_detail_answer_text(std::string& out, const QuoteDetailResponse& answer) {
  out += R"({"code":0,"data":)"sv;
  append_quote_detail(out, answer);
  out += '}';
}

json::Value quote_list_data(const gw::GetStocksFieldsResponse& answer) { return message_json(answer); }

json::Value option_list_data(const gw::OptionFieldsResponse& answer) { return message_json(answer); }

json::Value quote_detail_data(const QuoteDetailResponse& answer) {
  const std::string_view type = engine::ws::binary::client::quote_detail_type(answer);
  // The generic lambda covers every alternative of the variant, and each call returns a
  // json::Value, as std::visit needs one common result type.
  return std::visit([&](const auto& detail) { return tagged_detail(type, detail); }, answer);
}

// Prices, balance and factors go out as strings through decimal_json; amount, timestamp and
// session are numbers. No rows gives an object with an empty `klines` list.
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

// Returns the bare array, not an object around it as kline_data does, so no rows gives [].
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
  // The whole status record, with all its schema fields, becomes the value of the one key
  // `trades`.
  return json::Object{{"trades", message_json(status)}};
}

}  // namespace binding::ws_api
