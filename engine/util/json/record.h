// JSON records: one field table per record drives reading (object and array forms), writing and
// the reader's exact error texts.
//
// Declaring a record: write a `constexpr` function `json_record` beside the type (found by
// argument-dependent lookup, so it lives in the record's own namespace) that lists the fields in
// declared order. The record is default-constructed first, so a member's initializer is its
// default.
//
//   struct TradeParams {
//     Counter counter_id;
//     std::int32_t count = 0;
//     std::int32_t last_trade_session = 3;
//     std::int64_t last_sequence_id = 0;
//     std::optional<std::string> note;
//   };
//
//   constexpr auto json_record(const TradeParams*) {
//     using namespace engine::util::json;
//     return record<TradeParams>("TradeParams",
//         field("counter_id", &TradeParams::counter_id).alias("counter"),
//         field("count", &TradeParams::count),
//         field("last_trade_session", &TradeParams::last_trade_session).optional(),
//         field("last_sequence_id", &TradeParams::last_sequence_id).optional().read_with(read_i64_lenient),
//         field("note", &TradeParams::note).skip_if_absent());
//   }
//
//   auto params = engine::util::json::read_text<TradeParams>(text);   // expected<TradeParams, std::string>
//   std::string json = engine::util::json::to_json(*params);
//
// Field options:
//   .alias("x")          another accepted key (keys are compared in the order given; the first
//                        name is the one written and the one named in errors)
//   .optional()          an absent key keeps the member's initial value (otherwise "missing field")
//   .tolerant()          read-or-default: null gives the type's default silently; a value that fails
//                        gives the default and logs "fail to deserialize and fallback to default: {}"
//   .read_with(f)        f(const Value&) or f(const Value&, const Context&) returning
//                        ReadResult<M> (or std::expected<M, std::string>) replaces the type's reader
//   .write_with(f)       f(Writer&, const M&) replaces the type's writer
//   .skip_if_absent()    an empty std::optional member is left out when writing
//   .flatten()           the member is a declared record read from the same object: after the
//                        record's own keys (their values as met, then the first missing one), the
//                        member reads the keys no own field claims. Such a record has the object
//                        form only (an array is "invalid type: sequence, expected struct X") and is
//                        written with the member's fields inline.
// A std::optional member read by its own type's reader is implicitly optional in the object form
// (absent gives no value); everywhere else absent fields need .optional().
//
// Reading a record accepts an object (keys matched byte for byte, unknown keys skipped whatever
// they hold, absent keys default or fail as "missing field `x`" for the first one in field order)
// or an array of the fields in declared order ("invalid length N, expected struct X with M
// elements" at the first absent field that has no default). Anything else is
// "invalid type: …, expected struct X".
//
// Two modes, chosen by the entry point:
//   read_text<T>(text)   arguments handed over as text: a repeated field is "duplicate field `x`",
//                        an element past the last field is "trailing characters", and every error
//                        ends with " at line L column C".
//                        The text is parsed whole before any field is read, so a syntax fault
//                        anywhere in it is the error even when a field before it is wrong.
//   read_value<T>(value) / read_json<T>(text)   server answers, parsed whole first: a repeated key
//                        takes its last value, an element past the last field is
//                        "invalid length N, expected fewer elements in array", no positions (a
//                        syntax fault in read_json still carries its position).
//
// Types read and written out of the box: bool ("a boolean"), integers ("u8" … "i64"), float and
// double ("f64"), std::string ("a string"), Value, std::optional<T> (null is no value),
// std::vector<T> ("a sequence"), std::map / std::unordered_map with text keys ("a map"; a repeated
// key keeps its last value), declared records, and enumerations declared with `json_enum`:
//
//   enum class StockColorMode { red_up, green_up };
//   constexpr auto json_enum(const StockColorMode*) {
//     using engine::util::json::name;
//     return std::array{name("red_up", StockColorMode::red_up), name("green_up", StockColorMode::green_up)};
//   }
//
// Enumerations read a text naming the value or an object with that single key holding null, and
// write the name; the first listed value is the enumeration's default. `alias_name("auto", v)`
// adds an accepted name that is neither written nor listed in "unknown variant" errors.
// Other types opt in by specialising ReadJson<T> / WriteJson<T>.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/util/json/parse.h"
#include "engine/util/json/value.h"
#include "engine/util/json/write.h"

namespace engine::util::json {

// ---------------------------------------------------------------------------------------------
// Errors

// A read error. `at` is the value that caused it, so that reading a text can say where reading
// stopped; reading a parsed value reports the message alone.
struct ReadError {
  std::string message;
  const Value* at = nullptr;
  Anchor anchor = Anchor::end;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// "invalid type: {found}, expected {expected}"
ReadError invalid_type(const Value& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
ReadError invalid_value(const Value& found, std::string_view expected);
// The same frames with the value found given as text (for example a part of a text).
ReadError invalid_type_text(std::string_view found, std::string_view expected);
ReadError invalid_value_text(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
ReadError invalid_length(std::size_t n, std::string_view expected);
// "missing field `{name}`"
ReadError missing_field(std::string_view name);
// "duplicate field `{name}`"
ReadError duplicate_field(std::string_view name);
// "unknown variant `{name}`, expected `a` or `b`" / "expected one of `a`, `b`, `c`"
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
// Any other text.
ReadError custom_error(std::string message);

// ---------------------------------------------------------------------------------------------
// Reading context

enum class Mode : std::uint8_t {
  value,  // a parsed answer: repeated keys take their last value
  text,   // an argument text: repeated fields are errors, extra elements trailing characters
};

struct Context {
  Mode mode = Mode::value;
};

// ---------------------------------------------------------------------------------------------
// Type readers and writers

template <class T, class Enable = void>
struct ReadJson;  // static ReadResult<T> read(const Value&, const Context&)

template <class T, class Enable = void>
struct WriteJson;  // static void write(Writer&, const T&)

template <class T>
concept Readable = requires(const Value& v, const Context& c) {
  { ReadJson<T>::read(v, c) } -> std::same_as<ReadResult<T>>;
};

template <class T>
concept Writable = requires(Writer& w, const T& t) { WriteJson<T>::write(w, t); };

template <class T>
ReadResult<T> read(const Value& value, const Context& context = {}) {
  return ReadJson<T>::read(value, context);
}

template <class T>
void write(Writer& writer, const T& value) {
  WriteJson<T>::write(writer, value);
}

// ---------------------------------------------------------------------------------------------
// Enumerations

template <class E>
struct EnumName {
  std::string_view name;
  E value;
  bool listed = true;  // false for extra accepted spellings
};

template <class E>
constexpr EnumName<E> name(std::string_view n, E v) {
  return {n, v, true};
}
template <class E>
constexpr EnumName<E> alias_name(std::string_view n, E v) {
  return {n, v, false};
}

template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires { json_enum(static_cast<const E*>(nullptr)); };

template <DeclaredEnum E>
inline constexpr auto enum_names = json_enum(static_cast<const E*>(nullptr));

namespace detail {
template <class E>
constexpr std::size_t listed_count() {
  std::size_t n = 0;
  for (const auto& e : enum_names<E>) n += e.listed ? 1 : 0;
  return n;
}
template <class E>
constexpr auto listed_names() {
  std::array<std::string_view, listed_count<E>()> out{};
  std::size_t i = 0;
  for (const auto& e : enum_names<E>)
    if (e.listed) out[i++] = e.name;
  return out;
}
}  // namespace detail

// Accepted names of E in declaration order, for "unknown variant" errors.
template <DeclaredEnum E>
inline constexpr auto enum_listed_names = detail::listed_names<E>();

// The variant name of a value given as a text or a single-key object whose value is null
// ("string or map", "map with a single key", "unit").
ReadResult<std::string_view> variant_name(const Value& value);

template <DeclaredEnum E>
ReadResult<E> read_enum(const Value& value) {
  auto n = variant_name(value);
  if (!n) return std::unexpected(std::move(n.error()));
  for (const auto& e : enum_names<E>)
    if (e.name == *n) return e.value;
  auto err = unknown_variant(*n, enum_listed_names<E>);
  err.at = &value;
  return std::unexpected(std::move(err));
}

template <DeclaredEnum E>
constexpr std::string_view enum_name(E value) {
  for (const auto& e : enum_names<E>)
    if (e.listed && e.value == value) return e.name;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Defaults

template <class T>
T default_value() {
  if constexpr (DeclaredEnum<T>)
    return enum_names<T>[0].value;
  else
    return T{};
}

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {
struct UseTypeReader {};
// The reader of a flattened field: the member record is read from the keys of the enclosing
// object that none of the enclosing record's own fields claims.
struct Flatten {};
struct UseTypeWriter {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Logged under the tolerant-reading target ("engine::helper::decode::de").
void log_fallback(std::string_view error);
void log_skip(std::string_view error);

template <class M, class F>
ReadResult<M> call_reader(const F& f, const Value& v, const Context& c) {
  if constexpr (std::is_same_v<F, UseTypeReader> || std::is_same_v<F, Flatten>) {
    // A flattened member never matches a key itself; read_object reads it from the whole object.
    return ReadJson<M>::read(v, c);
  } else {
    auto r = [&] {
      if constexpr (std::is_invocable_v<const F&, const Value&, const Context&>)
        return f(v, c);
      else
        return f(v);
    }();
    if (r) return M(std::move(*r));
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.error())>, ReadError>)
      return std::unexpected(std::move(r.error()));
    else
      return std::unexpected(custom_error(std::string(std::move(r.error()))));
  }
}
}  // namespace detail

template <class R, class M, class ReadFn = detail::UseTypeReader, class WriteFn = detail::UseTypeWriter>
struct Field {
  using record_type = R;
  using member_type = M;
  static constexpr bool flattened = std::is_same_v<ReadFn, detail::Flatten>;

  std::array<std::string_view, 4> names{};
  std::uint8_t name_count = 1;
  M R::*member = nullptr;
  bool has_default = false;
  bool is_tolerant = false;
  bool skip_absent = false;
  ReadFn reader{};
  WriteFn writer{};

  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    if (f.name_count < f.names.size()) f.names[f.name_count++] = other;
    return f;
  }
  constexpr Field optional() const {
    Field f = *this;
    f.has_default = true;
    return f;
  }
  constexpr Field tolerant() const {
    Field f = *this;
    f.is_tolerant = true;
    return f;
  }
  constexpr Field skip_if_absent() const {
    Field f = *this;
    f.skip_absent = true;
    return f;
  }
  constexpr Field<R, M, detail::Flatten, WriteFn> flatten() const {
    return {names, name_count, member, has_default, is_tolerant, skip_absent, {}, writer};
  }
  template <class F>
  constexpr Field<R, M, F, WriteFn> read_with(F f) const {
    return {names, name_count, member, has_default, is_tolerant, skip_absent, f, writer};
  }
  template <class F>
  constexpr Field<R, M, ReadFn, F> write_with(F f) const {
    return {names, name_count, member, has_default, is_tolerant, skip_absent, reader, f};
  }

  constexpr std::string_view name() const { return names[0]; }
  constexpr bool matches(std::string_view key) const {
    if (flattened) return false;
    for (std::size_t i = 0; i < name_count; ++i)
      if (names[i] == key) return true;
    return false;
  }
  // Absent from an object: the member's initial value stands.
  constexpr bool defaults_when_absent() const {
    return flattened || has_default || (detail::IsOptional<M>::value && std::is_same_v<ReadFn, detail::UseTypeReader>);
  }
  // Absent from the end of an array.
  constexpr bool defaults_when_short() const { return has_default; }

  ReadResult<M> read(const Value& v, const Context& c) const {
    if (!is_tolerant) return detail::call_reader<M>(reader, v, c);
    if (v.is_null()) return default_value<M>();
    auto r = detail::call_reader<M>(reader, v, c);
    if (r) return r;
    detail::log_fallback(r.error().message);
    return default_value<M>();
  }

  void write(Writer& w, const M& value) const {
    if constexpr (std::is_same_v<WriteFn, detail::UseTypeWriter>)
      WriteJson<M>::write(w, value);
    else
      writer(w, value);
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  Field<R, M> f;
  f.names[0] = name;
  f.member = member;
  return f;
}

template <class R, class... Fs>
struct RecordFields {
  std::string_view name;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

template <class R, class... Fs>
constexpr RecordFields<R, Fs...> record(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::record_type, R> && ...), "every field must be a member of the record");
  return {name, std::tuple<Fs...>(fields...)};
}

template <class R>
concept DeclaredRecord = requires { json_record(static_cast<const R*>(nullptr)); };

template <DeclaredRecord R>
inline constexpr auto record_fields = json_record(static_cast<const R*>(nullptr));

namespace detail {

std::string struct_expected(std::string_view name);
std::string struct_expected(std::string_view name, std::size_t fields);
bool has_later_key(const Object& object, std::size_t index, std::string_view key);

template <class R>
constexpr bool has_flattened() {
  return std::apply([](const auto&... f) { return (std::remove_cvref_t<decltype(f)>::flattened || ...); },
                    record_fields<R>.fields);
}

// True when a field of R other than a flattened one reads `key`.
template <class R>
bool claims_key(std::string_view key) {
  return std::apply([&](const auto&... f) { return (f.matches(key) || ...); }, record_fields<R>.fields);
}

struct NoSkip {
  constexpr bool operator()(std::string_view) const { return false; }
};

// The keys an enclosing record R reads itself.
template <class R>
struct ClaimedBy {
  bool operator()(std::string_view key) const { return claims_key<R>(key); }
};

template <class R, class Skip>
ReadResult<R> read_object(const Value& value, const Context& context, const Skip& skip);

// Reads the flattened field I of R (when it is one) from the keys R does not claim.
template <class R, std::size_t I>
std::optional<ReadError> read_flattened_one(const Value& value, const Context& context, R& out) {
  using F = std::remove_cvref_t<decltype(std::get<I>(record_fields<R>.fields))>;
  if constexpr (F::flattened) {
    auto r = read_object<typename F::member_type>(value, context, ClaimedBy<R>{});
    if (!r) return std::move(r.error());
    out.*(std::get<I>(record_fields<R>.fields).member) = std::move(*r);
  }
  return std::nullopt;
}

template <class R, std::size_t... I>
std::optional<ReadError> read_flattened(const Value& value, const Context& context, R& out, std::index_sequence<I...>) {
  std::optional<ReadError> failure;
  (void)((failure = read_flattened_one<R, I>(value, context, out)) || ...);
  return failure;
}

// `skip(key)` names the members that belong to an enclosing record (a flattened member's read).
template <class R, class Skip>
ReadResult<R> read_object(const Value& value, const Context& context, const Skip& skip) {
  constexpr auto& desc = record_fields<R>;
  constexpr std::size_t n = std::remove_cvref_t<decltype(desc)>::size;
  const Object& object = value.as_object();
  R out{};
  std::array<bool, n> seen{};
  std::optional<ReadError> failure;

  for (std::size_t m = 0; m < object.size() && !failure; ++m) {
    const Member& member = object[m];
    if (skip(member.key)) continue;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(desc.fields).matches(member.key) ? ([&] {
        const auto& f = std::get<I>(desc.fields);
        if (seen[I] && context.mode == Mode::text) {
          failure = duplicate_field(f.name());
          failure->at = &member.value;
          failure->anchor = Anchor::key_end;
          return true;
        }
        seen[I] = true;
        auto r = f.read(member.value, context);
        if (r) {
          out.*(f.member) = std::move(*r);
        } else if (context.mode == Mode::value && has_later_key(object, m, member.key)) {
          // A later member with this key replaces this one, as in a map.
        } else {
          failure = std::move(r.error());
          if (!failure->at) failure->at = &member.value;
        }
        return true;
      }()) : false) || ...);
    }(std::make_index_sequence<n>{});
  }
  if (failure) return std::unexpected(std::move(*failure));

  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && !std::get<I>(desc.fields).defaults_when_absent()
                ? (failure = missing_field(std::get<I>(desc.fields).name()), failure->at = &value, true)
                : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  if (failure) return std::unexpected(std::move(*failure));

  if constexpr (has_flattened<R>()) {
    if (auto e = read_flattened<R>(value, context, out, std::make_index_sequence<n>{})) return std::unexpected(std::move(*e));
  }
  return out;
}

template <class R>
ReadResult<R> read_array(const Value& value, const Context& context) {
  constexpr auto& desc = record_fields<R>;
  constexpr std::size_t n = std::remove_cvref_t<decltype(desc)>::size;
  const Array& array = value.as_array();
  R out{};
  std::optional<ReadError> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
      const auto& f = std::get<I>(desc.fields);
      if (I < array.size()) {
        auto r = f.read(array[I], context);
        if (!r) {
          failure = std::move(r.error());
          if (!failure->at) failure->at = &array[I];
          return true;
        }
        out.*(f.member) = std::move(*r);
        return false;
      }
      if (f.defaults_when_short()) return false;
      failure = invalid_length(I, struct_expected(desc.name, n));
      failure->at = &value;
      return true;
    }()) || ...);
  }(std::make_index_sequence<n>{});
  if (failure) return std::unexpected(std::move(*failure));
  if (array.size() > n) {
    if (context.mode == Mode::text) {
      auto err = custom_error("trailing characters");
      err.at = &array[n];
      err.anchor = Anchor::first;
      return std::unexpected(std::move(err));
    }
    auto err = invalid_length(array.size(), "fewer elements in array");
    err.at = &value;
    return std::unexpected(std::move(err));
  }
  return out;
}

}  // namespace detail

template <DeclaredRecord R>
struct ReadJson<R> {
  static ReadResult<R> read(const Value& value, const Context& context) {
    if (value.is_object()) return detail::read_object<R>(value, context, detail::NoSkip{});
    if constexpr (!detail::has_flattened<R>())
      if (value.is_array()) return detail::read_array<R>(value, context);
    return std::unexpected(invalid_type(value, detail::struct_expected(record_fields<R>.name)));
  }
};

namespace detail {
template <class R>
void write_members(Writer& w, const R& value) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = value.*(f.member);
              if constexpr (std::remove_cvref_t<decltype(f)>::flattened) {
                write_members(w, m);
              } else {
                if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(m)>>::value)
                  if (f.skip_absent && !m) return;
                w.key(f.name());
                f.write(w, m);
              }
            }(),
            ...);
      },
      record_fields<R>.fields);
}
}  // namespace detail

template <DeclaredRecord R>
struct WriteJson<R> {
  static void write(Writer& w, const R& value) {
    w.begin_object();
    detail::write_members(w, value);
    w.end_object();
  }
};

template <DeclaredEnum E>
struct ReadJson<E> {
  static ReadResult<E> read(const Value& value, const Context&) { return read_enum<E>(value); }
};

template <DeclaredEnum E>
struct WriteJson<E> {
  static void write(Writer& w, E value) { w.string(enum_name(value)); }
};

// ---------------------------------------------------------------------------------------------
// Built-in types

template <>
struct ReadJson<bool> {
  static ReadResult<bool> read(const Value& v, const Context&) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
};

namespace detail {
template <class I>
constexpr std::string_view integer_expected() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class I>
struct ReadJson<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static ReadResult<I> read(const Value& v, const Context&) {
    constexpr auto expected = detail::integer_expected<I>();
    if (v.kind() == Kind::unsigned_integer) {
      if (std::in_range<I>(v.as_u64())) return static_cast<I>(v.as_u64());
      return std::unexpected(invalid_value(v, expected));
    }
    if (v.kind() == Kind::signed_integer) {
      if (std::in_range<I>(v.as_i64())) return static_cast<I>(v.as_i64());
      return std::unexpected(invalid_value(v, expected));
    }
    return std::unexpected(invalid_type(v, expected));
  }
};

template <class F>
struct ReadJson<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static ReadResult<F> read(const Value& v, const Context&) {
    if (v.is_number()) return static_cast<F>(v.to_double());
    return std::unexpected(invalid_type(v, "f64"));
  }
};

template <>
struct ReadJson<std::string> {
  static ReadResult<std::string> read(const Value& v, const Context&) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(invalid_type(v, "a string"));
  }
};

template <>
struct ReadJson<Value> {
  static ReadResult<Value> read(const Value& v, const Context&) { return v; }
};

template <class T>
struct ReadJson<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Value& v, const Context& c) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ReadJson<T>::read(v, c);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

template <class T, class A>
struct ReadJson<std::vector<T, A>> {
  static ReadResult<std::vector<T, A>> read(const Value& v, const Context& c) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T, A> out;
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      auto r = ReadJson<T>::read(e, c);
      if (!r) {
        if (!r.error().at) r.error().at = &e;
        return std::unexpected(std::move(r.error()));
      }
      out.push_back(std::move(*r));
    }
    return out;
  }
};

namespace detail {
template <class Map>
ReadResult<Map> read_map(const Value& v, const Context& c) {
  using T = typename Map::mapped_type;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  Map out;
  for (const Member& m : v.as_object()) {
    auto r = ReadJson<T>::read(m.value, c);
    if (!r) {
      if (!r.error().at) r.error().at = &m.value;
      return std::unexpected(std::move(r.error()));
    }
    out.insert_or_assign(m.key, std::move(*r));
  }
  return out;
}
}  // namespace detail

template <class T, class C, class A>
struct ReadJson<std::map<std::string, T, C, A>> {
  static auto read(const Value& v, const Context& c) { return detail::read_map<std::map<std::string, T, C, A>>(v, c); }
};

template <class T, class H, class E, class A>
struct ReadJson<std::unordered_map<std::string, T, H, E, A>> {
  static auto read(const Value& v, const Context& c) {
    return detail::read_map<std::unordered_map<std::string, T, H, E, A>>(v, c);
  }
};

template <>
struct WriteJson<bool> {
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class I>
struct WriteJson<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void write(Writer& w, I i) {
    if constexpr (std::is_signed_v<I>)
      w.number(static_cast<std::int64_t>(i));
    else
      w.number(static_cast<std::uint64_t>(i));
  }
};

template <class F>
struct WriteJson<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static void write(Writer& w, F f) { w.number(static_cast<double>(f)); }
};

template <>
struct WriteJson<std::string> {
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct WriteJson<std::string_view> {
  static void write(Writer& w, std::string_view s) { w.string(s); }
};

template <>
struct WriteJson<Value> {
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct WriteJson<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      WriteJson<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T, class A>
struct WriteJson<std::vector<T, A>> {
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) WriteJson<T>::write(w, e);
    w.end_array();
  }
};

template <class T, class C, class A>
struct WriteJson<std::map<std::string, T, C, A>> {
  static void write(Writer& w, const std::map<std::string, T, C, A>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      WriteJson<T>::write(w, v);
    }
    w.end_object();
  }
};

template <class T, class H, class E, class A>
struct WriteJson<std::unordered_map<std::string, T, H, E, A>> {
  static void write(Writer& w, const std::unordered_map<std::string, T, H, E, A>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      WriteJson<T>::write(w, v);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Tolerant building blocks (the named rules live in engine::helper::decode)

// Read-or-default: null gives the default without a line; a failure gives the default and logs
// "fail to deserialize and fallback to default: {}" (ERROR, engine::helper::decode::de).
template <class T, class F>
T read_or_default_with(const Value& v, const Context& c, const F& reader) {
  if (v.is_null()) return default_value<T>();
  auto r = detail::call_reader<T>(reader, v, c);
  if (r) return std::move(*r);
  detail::log_fallback(r.error().message);
  return default_value<T>();
}

// A list that drops the elements that fail, each with the INFO line
// "skip element due to deserializing error: {}"; only a value that is not an array fails
// ("array with maybe-error elements").
template <class T, class F>
ReadResult<std::vector<T>> read_list_skip_bad_with(const Value& v, const Context& c, const F& reader) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "array with maybe-error elements"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    auto r = detail::call_reader<T>(reader, e, c);
    if (r)
      out.push_back(std::move(*r));
    else
      detail::log_skip(r.error().message);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Entry points

// Formats a read error of a parsed text: the message and " at line L column C".
std::string error_text(std::string_view text, const Value& root, const ReadError& error);

// An argument text, read strictly (see the top of this file).
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto root = parse(text);
  if (!root) return std::unexpected(root.error().text());
  auto r = ReadJson<T>::read(*root, Context{Mode::text});
  if (!r) return std::unexpected(error_text(text, *root, r.error()));
  return std::move(*r);
}

// A parsed value (server answers).
template <class T>
std::expected<T, std::string> read_value(const Value& value) {
  auto r = ReadJson<T>::read(value, Context{Mode::value});
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// As `read_value`, but the error names a value it found by its kind only ("invalid type: integer,
// expected a string"): for answers that carry credentials, whose errors reach logs and telemetry.
// Meant for records of texts and numbers (an enumeration's unknown variant keeps its name).
std::string message_without_value(const ReadError& error);
template <class T>
std::expected<T, std::string> read_secret_value(const Value& value) {
  auto r = ReadJson<T>::read(value, Context{Mode::value});
  if (!r) return std::unexpected(message_without_value(r.error()));
  return std::move(*r);
}

// A text parsed whole, then read as a value.
template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  auto root = parse(text);
  if (!root) return std::unexpected(root.error().text());
  return read_value<T>(*root);
}

template <class T>
std::string to_json(const T& value) {
  Writer w;
  WriteJson<T>::write(w, value);
  return w.take();
}

}  // namespace engine::util::json
