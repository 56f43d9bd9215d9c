// The validating wire walker.
//
// It reads the bytes the way the engine's decoding rules say, without building anything, and stops
// at the first fault with one of these reasons:
//   "invalid varint"                  a varint longer than 10 bytes, overflowing, or cut off
//   "invalid key value: {}"           a key above 2^32 - 1
//   "invalid wire type value: {}"     wire type 6 or 7
//   "invalid tag value: 0"
//   "invalid wire type: {} (expected {})"   a known field of the wrong wire type
//   "buffer underflow"                a length or fixed value past the end of the input
//   "delimited length exceeded"       a field ran past its enclosing message, list or map entry
//   "invalid string value: data is not UTF-8 encoded"
//   "unexpected end group tag"        a lone or mismatched end group
//   "recursion limit reached"         more than 100 nested messages or groups
// Nested contents are read against the whole input and checked against their own length only
// after they have been read, so a field that overruns its parent is reported as the overrun.
//
// Key errors, errors in skipped unknown fields and errors inside a map entry add no path entry for
// their own place; every enclosing known field adds one.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "engine/proto/codec.h"
#include "engine/proto/walker_impl.h"
#include "engine/util/text/utf8.h"

namespace engine::proto {

namespace pb = google::protobuf;

namespace {

enum class WireType : std::uint8_t {
  varint = 0,
  sixty_four_bit = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  thirty_two_bit = 5,
};

const char* wire_type_name(WireType t) {
  switch (t) {
    case WireType::varint: return "Varint";
    case WireType::sixty_four_bit: return "SixtyFourBit";
    case WireType::length_delimited: return "LengthDelimited";
    case WireType::start_group: return "StartGroup";
    case WireType::end_group: return "EndGroup";
    case WireType::thirty_two_bit: return "ThirtyTwoBit";
  }
  return "?";
}

enum class FieldKind : std::uint8_t { unknown, varint, fixed64, fixed32, string, bytes, message, map };

struct MessageTable;

// Small, so a message's rules share few cache lines; the name lives in the descriptor.
struct FieldRule {
  FieldKind kind = FieldKind::unknown;
  bool repeated = false;
  const std::string* name = nullptr;
  const MessageTable* nested = nullptr;  // message and map fields
};

// What the usual, valid case of a key does, decided when the table is built: the walker reads the
// key and goes straight to the value. `full` is the way through the rules, which also gives every
// error.
enum class Step : std::uint8_t {
  full,
  varint,
  text,
  bytes,
  fixed64,
  fixed32,
  message,
  // A packed repeated scalar: a length, then the values back to back.
  packed_varint,
  packed_fixed64,
  packed_fixed32,
};

// What the quick way needs of the table of a message field, next to the field's number: from a
// key to the next key's step without a chain of loads.
struct QuickNested {
  const Step* steps = nullptr;
  std::uint64_t key_limit = 0;
  const QuickNested* nested = nullptr;  // that table's own
  bool leaf = false;                    // that table has no message field
};

struct MessageTable {
  const pb::Descriptor* type = nullptr;
  std::string name;
  bool map_entry = false;
  // Indexed by field number; numbers past the end are unknown.
  std::vector<FieldRule> fields;
  std::uint32_t field_limit = 0;  // fields.size()
  // Indexed by the whole key (number << 3 | wire type), for keys below `key_limit`.
  std::vector<Step> steps;
  std::uint64_t key_limit = 0;
  bool leaf = true;  // no message or map field among the stepped numbers
  // Indexed like `fields`; filled once every table the build made has its steps.
  std::vector<QuickNested> quick;

  const FieldRule* find(std::uint32_t number) const {
    if (number >= field_limit) return nullptr;
    const FieldRule& f = fields[number];
    return f.kind == FieldKind::unknown ? nullptr : &f;
  }
};

// Tables are built on first use per message type and live for the process; a table refers to the
// tables of its nested types directly, so only the outermost lookup takes the lock.
class TableRegistry {
 public:
  const MessageTable& get(const pb::Descriptor* d) {
    std::lock_guard lock(mutex_);
    const MessageTable& table = build(d);
    // Only the tables made now: the others are read without the lock.
    for (MessageTable* fresh : fresh_) {
      for (std::size_t number = 0; number < fresh->fields.size(); ++number) {
        const MessageTable* nested = fresh->fields[number].nested;
        if (nested != nullptr) fresh->quick[number] = QuickNested{nested->steps.data(), nested->key_limit, nested->quick.data(), nested->leaf};
      }
    }
    fresh_.clear();
    return table;
  }

 private:
  const MessageTable& build(const pb::Descriptor* d) {
    if (auto it = tables_.find(d); it != tables_.end()) return *it->second;
    auto owned = std::make_unique<MessageTable>();
    MessageTable& table = *owned;
    tables_.emplace(d, std::move(owned));  // before the fields: message types may refer to themselves
    fresh_.push_back(&table);
    table.type = d;
    table.name = capitalised_words(d->name());
    table.map_entry = d->options().map_entry();
    int max_number = 0;
    for (int i = 0; i < d->field_count(); ++i) max_number = std::max(max_number, d->field(i)->number());
    // Our schemas stay below 100; a foreign type with huge numbers keeps only what fits.
    constexpr int dense_limit = 1 << 16;
    table.fields.resize(static_cast<std::size_t>(std::min(max_number, dense_limit)) + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->number() > dense_limit) continue;
      FieldRule rule;
      rule.name = &f->name();
      rule.repeated = f->is_repeated();
      switch (f->type()) {
        case pb::FieldDescriptor::TYPE_INT32:
        case pb::FieldDescriptor::TYPE_INT64:
        case pb::FieldDescriptor::TYPE_UINT32:
        case pb::FieldDescriptor::TYPE_UINT64:
        case pb::FieldDescriptor::TYPE_SINT32:
        case pb::FieldDescriptor::TYPE_SINT64:
        case pb::FieldDescriptor::TYPE_BOOL:
        case pb::FieldDescriptor::TYPE_ENUM: rule.kind = FieldKind::varint; break;
        case pb::FieldDescriptor::TYPE_FIXED64:
        case pb::FieldDescriptor::TYPE_SFIXED64:
        case pb::FieldDescriptor::TYPE_DOUBLE: rule.kind = FieldKind::fixed64; break;
        case pb::FieldDescriptor::TYPE_FIXED32:
        case pb::FieldDescriptor::TYPE_SFIXED32:
        case pb::FieldDescriptor::TYPE_FLOAT: rule.kind = FieldKind::fixed32; break;
        case pb::FieldDescriptor::TYPE_STRING:
          // libprotobuf checks UTF-8 only in proto3 files; so do we, to accept what it accepts.
          rule.kind = d->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3 ? FieldKind::string : FieldKind::bytes;
          break;
        case pb::FieldDescriptor::TYPE_BYTES: rule.kind = FieldKind::bytes; break;
        case pb::FieldDescriptor::TYPE_MESSAGE:
          rule.kind = f->is_map() ? FieldKind::map : FieldKind::message;
          rule.nested = &build(f->message_type());
          break;
        case pb::FieldDescriptor::TYPE_GROUP:
          // Proto2 groups: none in our schemas; read as unknown fields.
          continue;
      }
      table.fields[static_cast<std::size_t>(f->number())] = rule;
    }
    table.field_limit = static_cast<std::uint32_t>(table.fields.size());
    table.quick.resize(table.fields.size());
    // Keys of up to two bytes: numbers below 2048.
    const std::size_t stepped = std::min<std::size_t>(table.fields.size(), 2048);
    table.steps.assign(stepped * 8, Step::full);
    table.key_limit = table.steps.size();
    for (std::size_t number = 1; number < stepped; ++number) {
      const FieldRule& rule = table.fields[number];
      auto at = [&](WireType wire) -> Step& { return table.steps[number * 8 + static_cast<std::size_t>(wire)]; };
      switch (rule.kind) {
        case FieldKind::varint:
          at(WireType::varint) = Step::varint;
          if (rule.repeated) at(WireType::length_delimited) = Step::packed_varint;
          break;
        case FieldKind::fixed64:
          at(WireType::sixty_four_bit) = Step::fixed64;
          if (rule.repeated) at(WireType::length_delimited) = Step::packed_fixed64;
          break;
        case FieldKind::fixed32:
          at(WireType::thirty_two_bit) = Step::fixed32;
          if (rule.repeated) at(WireType::length_delimited) = Step::packed_fixed32;
          break;
        case FieldKind::string: at(WireType::length_delimited) = Step::text; break;
        case FieldKind::bytes: at(WireType::length_delimited) = Step::bytes; break;
        // A map entry is read as a message of its own type; its table adds no path entry inside.
        case FieldKind::message:
        case FieldKind::map:
          at(WireType::length_delimited) = Step::message;
          table.leaf = false;
          break;
        case FieldKind::unknown: break;
      }
    }
    return table;
  }

  std::mutex mutex_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageTable>> tables_;
  std::vector<MessageTable*> fresh_;  // made by the build under way
};

// Never destroyed: runtime threads may still decode while the process runs its exit handlers.
TableRegistry& registry() {
  static TableRegistry* const r = new TableRegistry;
  return *r;
}

// Tables never move or die, so a lookup that found one leaves it in a small shared cache, read
// without the lock: a slot holds a finished table, which names its type.
constexpr std::size_t table_cache_slots = 256;
std::atomic<const MessageTable*> table_cache[table_cache_slots];

const MessageTable& table_of(const pb::Descriptor* d) {
  const std::size_t slot =
      static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(d) * 0x9E3779B97F4A7C15ull) >> 56) % table_cache_slots;
  const MessageTable* cached = table_cache[slot].load(std::memory_order_acquire);
  if (cached != nullptr && cached->type == d) return *cached;
  const MessageTable& table = registry().get(d);
  table_cache[slot].store(&table, std::memory_order_release);
  return table;
}

// Most texts are ASCII: eight bytes at a time, and the full check only past the first high bit.
bool valid_utf8(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) return util::text::is_valid_utf8(std::string_view(p, n));
    p += 8;
    n -= 8;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return util::text::is_valid_utf8(std::string_view(p, n));
  return true;
}

// The quick way through input that is valid: every key one of its table's usual steps, every value
// inside its own message, nothing unknown, a local read position throughout. It only ever says yes
// or "not mine": on anything else (a fault, an unknown field, a long key, the depth budget) it gives
// up, and the full walker reads the input again from the start, which gives the exact error or
// accepts what the quick way left. Both accept the same input: each check here is the full way's
// or a stricter one (a value is checked against its own message's end rather than the input's).
class QuickWalk {
 public:
  // Deeper input is left to the full walker.
  static constexpr int quick_depth_limit = 32;

  explicit QuickWalk(std::string_view input)
      : last_word_(input.size() >= 8 ? reinterpret_cast<std::uintptr_t>(input.data() + input.size() - 8) : 0) {}

  // Whether the fields of `root` fill [p, limit) exactly and validly. Nested messages are entered
  // and left on a stack of its own, not by calls; one without message fields of its own starts in
  // a tighter loop that leaves the stack alone.
  bool fields(const MessageTable& root, const char* p, const char* limit) {
    struct Frame {
      const Step* steps;
      std::uint64_t key_limit;
      const QuickNested* quick;
      const char* limit;
    };
    Frame outer[quick_depth_limit];
    int open = 0;
    int deepest = 0;  // the most messages open at once; a local, out of the loop's stores
    const Step* steps = root.steps.data();
    std::uint64_t key_limit = root.key_limit;
    const QuickNested* quick = root.quick.data();
    // In a register for the word-at-a-time reads, rather than read through `this` after each call.
    const std::uintptr_t last_word = last_word_;
    for (;;) {
      if (p >= limit) {
        if (open == 0) {
          nesting = deepest;
          return true;
        }
        --open;
        steps = outer[open].steps;
        key_limit = outer[open].key_limit;
        quick = outer[open].quick;
        limit = outer[open].limit;
        continue;
      }
      std::uint64_t k = static_cast<std::uint8_t>(p[0]);
      if (k < 0x80) {
        ++p;
      } else {
        if (limit - p < 2 || static_cast<std::uint8_t>(p[1]) >= 0x80) return false;
        k = (k & 0x7fu) | (static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[1])) << 7);
        p += 2;
      }
      if (k >= key_limit) return false;
      const Step step = steps[k];
      // Plain branches, commonest first: they predict better than a jump table. A value or length
      // of one byte takes no loop.
      if (step == Step::text) {
        p = skip_text(p, limit, last_word);
        if (p == nullptr) return false;
        continue;
      }
      if (step == Step::varint) {
        p = skip_varint_value(p, limit, last_word);
        if (p == nullptr) return false;
        continue;
      }
      if (step == Step::message) {
        std::uint64_t len = 0;
        p = read_length(p, limit, len);
        if (p == nullptr || len > static_cast<std::size_t>(limit - p) || open == quick_depth_limit) return false;
        if (open + 1 > deepest) deepest = open + 1;
        const QuickNested& inner = quick[k >> 3];
        const char* const end = p + len;
        if (inner.leaf) {
          // A message without message fields (a price row, a list entry): its usual fields in a
          // loop of their own, with the stack left alone. Anything else goes on in the loop above.
          const Step* const leaf_steps = inner.steps;
          // Keys of one byte only: a byte from 0x80 up starts a longer one.
          const std::uint64_t leaf_key_limit = std::min<std::uint64_t>(inner.key_limit, 0x80);
          for (;;) {
            if (p >= end) break;
            const std::uint64_t leaf_key = static_cast<std::uint8_t>(p[0]);
            if (leaf_key >= leaf_key_limit) break;
            const Step leaf_step = leaf_steps[leaf_key];
            if (leaf_step == Step::text) {
              p = skip_text(p + 1, end, last_word);
            } else if (leaf_step == Step::varint) {
              // One or two bytes by branches, which the next key's read does not wait on.
              if (end - p >= 3 && static_cast<std::uint8_t>(p[1]) >= 0x80 && static_cast<std::uint8_t>(p[2]) < 0x80)
                p += 3;
              else
                p = skip_varint_value(p + 1, end, last_word);
            } else {
              break;
            }
            if (p == nullptr) return false;
          }
          if (p >= end) continue;
        }
        // The rest of this message waits on the stack; its contents start here.
        outer[open++] = Frame{steps, key_limit, quick, limit};
        steps = inner.steps;
        key_limit = inner.key_limit;
        quick = inner.nested;
        limit = end;
        continue;
      }
      if (step == Step::fixed64 || step == Step::fixed32) {
        const std::size_t size = step == Step::fixed64 ? 8 : 4;
        if (static_cast<std::size_t>(limit - p) < size) return false;
        p += size;
        continue;
      }
      if (step == Step::full) return false;
      // Bytes and the packed scalars.
      std::uint64_t len = 0;
      p = read_length(p, limit, len);
      if (p == nullptr || len > static_cast<std::size_t>(limit - p)) return false;
      const char* const start = p;
      p += len;
      if (step == Step::packed_varint) {
        for (const char* q = start; q < p;) {
          q = skip_varint(q, p);
          if (q == nullptr) return false;
        }
      } else if (step == Step::packed_fixed64) {
        if (len % 8 != 0) return false;
      } else if (step == Step::packed_fixed32) {
        if (len % 4 != 0) return false;
      } else if (step != Step::bytes) {
        return false;
      }
    }
  }

  // The most messages open at once in the input walked (the full walker's nesting).
  int nesting = 0;

 private:
  // Past a text's length and its valid UTF-8 bytes, all before `limit`; null when not shown. A
  // length of one byte takes no loop.
  [[gnu::always_inline]] static const char* skip_text(const char* p, const char* limit, std::uintptr_t last_word) {
    std::uint64_t len = 0;
    if (p < limit && static_cast<std::uint8_t>(*p) < 0x80) {
      len = static_cast<std::uint8_t>(*p++);
    } else {
      p = read_length(p, limit, len);
      if (p == nullptr) return nullptr;
    }
    if (len > static_cast<std::size_t>(limit - p)) return nullptr;
    if (!ascii(p, len, last_word) && !valid_utf8(std::string_view(p, len))) return nullptr;
    return p + len;
  }

  // Past a varint value before `limit`; null when there is none.
  [[gnu::always_inline]] static const char* skip_varint_value(const char* p, const char* limit,
                                                              std::uintptr_t last_word) {
    if (p < limit && static_cast<std::uint8_t>(*p) < 0x80) return p + 1;
    return skip_long_varint(p, limit, last_word);
  }

  // Past a varint of up to 10 bytes (the tenth carrying only the 64th bit) ending before `limit`;
  // null when there is none.
  static const char* skip_varint(const char* p, const char* limit) {
    for (int i = 0; i < 10 && p + i < limit; ++i) {
      const auto byte = static_cast<std::uint8_t>(p[i]);
      if (byte < 0x80) return i == 9 && byte >= 0x02 ? nullptr : p + i + 1;
    }
    return nullptr;
  }

  static const char* read_length(const char* p, const char* limit, std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10 && p + i < limit; ++i) {
      const auto byte = static_cast<std::uint8_t>(p[i]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        if (i == 9 && byte >= 0x02) return nullptr;
        out = value;
        return p + i + 1;
      }
    }
    return nullptr;
  }

  static std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  }

  // Whether a text is all ASCII, checked a word at a time: a text of up to 8 bytes is read as one
  // word when the input goes on that far (the usual short text: a price, a code), a longer one
  // ends with a word that may overlap the one before it. False means "not shown", never "invalid".
  static bool ascii(const char* text, std::size_t size, std::uintptr_t last_word) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (size <= 8) [[likely]] {
      if (reinterpret_cast<std::uintptr_t>(text) > last_word) return false;
      // The high bits of the text's own bytes, from a table rather than a shift by its size.
      static constexpr std::uint64_t text_high_bits[9] = {
          0,
          0x80,
          0x8080,
          0x808080,
          0x80808080,
          0x8080808080,
          0x808080808080,
          0x80808080808080,
          0x8080808080808080,
      };
      return (word_at(text) & text_high_bits[size]) == 0;
    }
    std::uint64_t any = word_at(text + size - 8);
    for (std::size_t i = 0; i + 8 < size; i += 8) any |= word_at(text + i);
    return (any & 0x8080808080808080ull) == 0;
  }

  // Past a varint of more than one byte: with a word of input from `p` its end is found in the
  // word, else byte by byte.
  static const char* skip_long_varint(const char* p, const char* limit, std::uintptr_t last_word) {
    if constexpr (std::endian::native == std::endian::little) {
      if (reinterpret_cast<std::uintptr_t>(p) <= last_word) {
        const std::uint64_t ends = ~word_at(p) & 0x8080808080808080ull;
        if (ends != 0) {
          const auto size = static_cast<std::size_t>(std::countr_zero(ends) / 8 + 1);
          return size <= static_cast<std::size_t>(limit - p) ? p + size : nullptr;
        }
      }
    }
    return skip_varint(p, limit);
  }

  // Where the last word of input starts: a word may be read from here or before; 0 when the input
  // is shorter than a word.
  const std::uintptr_t last_word_;
};

class Walker {
 public:
  explicit Walker(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool message(const MessageTable& table) {
    while (p_ < end_) {
      if (!next_field(table, max_decode_depth)) return false;
    }
    return true;
  }

  bool saw_unknown() const { return saw_unknown_; }

  // A text under 8 bytes with 8 bytes of input from its start is checked in one word: no high bit
  // means ASCII. False means "not shown", never "invalid".
  bool short_ascii(std::string_view text) const {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (text.size() >= 8 || end_ - text.data() < 8) return false;
    std::uint64_t word;
    std::memcpy(&word, text.data(), 8);
    const std::uint64_t mask = (std::uint64_t{1} << (8 * text.size())) - 1;
    return (word & mask & 0x8080808080808080ull) == 0;
  }
  // How many messages and groups deep the input went.
  int nesting() const { return max_decode_depth + 1 - lowest_depth_; }

  std::string error_text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [msg, field] : path_) {
      out += *msg;
      out += '.';
      out += *field;
      out += ": ";
    }
    out += reason_;
    return out;
  }

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  [[gnu::cold, gnu::noinline]] bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail(const char* reason) {
    reason_ = reason;
    return false;
  }

  // Up to 10 bytes; the tenth may carry only the 64th bit.
  bool varint(std::uint64_t& out) {
    auto* p = reinterpret_cast<const std::uint8_t*>(p_);
    if (p_ < end_ && p[0] < 0x80) {
      out = p[0];
      ++p_;
      return true;
    }
    if (end_ - p_ >= 10) {
      // No bounds to check on the way: the common multi-byte case.
      std::uint64_t value = 0;
      for (int i = 0; i < 10; ++i) {
        std::uint8_t byte = p[i];
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if (byte < 0x80) {
          if (i == 9 && byte >= 0x02) break;
          p_ += i + 1;
          out = value;
          return true;
        }
      }
      return fail("invalid varint");
    }
    return varint_near_end(out);
  }

  bool varint_near_end(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return fail("invalid varint");
      auto byte = static_cast<std::uint8_t>(*p_++);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        if (i == 9 && byte >= 0x02) return fail("invalid varint");
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& tag, WireType& wire) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > 0xffffffffull) [[unlikely]]
      return bad_key(k);
    unsigned w = static_cast<unsigned>(k & 7);
    if (w > 5) [[unlikely]]
      return bad_key(k);
    wire = static_cast<WireType>(w);
    tag = static_cast<std::uint32_t>(k) >> 3;
    if (tag == 0) [[unlikely]]
      return bad_key(k);
    return true;
  }

  [[gnu::cold, gnu::noinline]] bool bad_key(std::uint64_t k) {
    if (k > 0xffffffffull) return fail(fmt::format("invalid key value: {}", k));
    if ((k & 7) > 5) return fail(fmt::format("invalid wire type value: {}", k & 7));
    return fail("invalid tag value: 0");
  }

  bool expect(WireType expected, WireType found) { return expected == found || wrong_wire_type(expected, found); }

  [[gnu::cold, gnu::noinline]] bool wrong_wire_type(WireType expected, WireType found) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(found), wire_type_name(expected)));
  }

  // A length followed by that many bytes, read against the whole input.
  bool delimited(std::string_view& out) {
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    out = std::string_view(p_, static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  // One key and its value. The usual cases take their step straight from the key; anything else,
  // or any fault, goes the full way from the key again (reading has no side effects, so starting
  // over gives the exact error).
  bool next_field(const MessageTable& table, int depth) {
    const char* key_start = p_;
    std::uint64_t k = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(p_);
    if (end_ - p_ >= 2 && p[0] >= 0x80 && p[1] < 0x80) {
      k = (p[0] & 0x7fu) | (static_cast<std::uint64_t>(p[1]) << 7);
      p_ += 2;
    } else if (!varint(k)) {
      return false;
    }
    const Step step = k < table.key_limit ? table.steps[k] : Step::full;
    // The two commonest steps as plain branches, which predict better than the jump table.
    if (step == Step::text) {
      std::string_view text;
      if (delimited(text) && (short_ascii(text) || valid_utf8(text))) return true;
      return restart(table, key_start, depth);
    }
    if (step == Step::varint) {
      std::uint64_t ignored = 0;
      if (varint(ignored)) return true;
      return restart(table, key_start, depth);
    }
    switch (step) {
      case Step::varint:
      case Step::text: break;
      case Step::bytes: {
        std::string_view bytes;
        if (delimited(bytes)) return true;
        break;
      }
      case Step::fixed64:
        if (remaining() >= 8) {
          p_ += 8;
          return true;
        }
        break;
      case Step::fixed32:
        if (remaining() >= 4) {
          p_ += 4;
          return true;
        }
        break;
      case Step::message:
        if (depth > 0) {
          // The same steps as the full way, so a fault here is already the exact one.
          const FieldRule& rule = table.fields[k >> 3];
          if (depth < lowest_depth_) lowest_depth_ = depth;
          if (message_contents(*rule.nested, depth - 1)) return true;
          if (!table.map_entry) path_.emplace_back(&table.name, rule.name);
          return false;
        }
        break;
      case Step::full:
      case Step::packed_varint:
      case Step::packed_fixed64:
      case Step::packed_fixed32: break;
    }
    return restart(table, key_start, depth);
  }

  bool restart(const MessageTable& table, const char* key_start, int depth) {
    p_ = key_start;
    std::uint32_t tag = 0;
    WireType wire = WireType::varint;
    if (!key(tag, wire)) return false;
    return field(table, tag, wire, depth);
  }

  bool field(const MessageTable& table, std::uint32_t tag, WireType wire, int depth) {
    const FieldRule* rule = table.find(tag);
    if (rule == nullptr) {
      saw_unknown_ = true;
      return skip(wire, tag, depth);
    }
    // The common cases inline; anything else, or any fault, goes the full way from the same place
    // (reading has no side effects, so starting over gives the exact error).
    const char* start = p_;
    if (rule->kind == FieldKind::string && wire == WireType::length_delimited) {
      std::string_view text;
      if (delimited(text) && valid_utf8(text)) return true;
    } else if (rule->kind == FieldKind::varint && wire == WireType::varint) {
      std::uint64_t ignored = 0;
      if (varint(ignored)) return true;
    } else if (rule->kind == FieldKind::message && wire == WireType::length_delimited && depth > 0) {
      // The same steps as the full way, so a fault here is already the exact one.
      if (depth < lowest_depth_) lowest_depth_ = depth;
      if (message_contents(*rule->nested, depth - 1)) return true;
      if (!table.map_entry) path_.emplace_back(&table.name, rule->name);
      return false;
    }
    p_ = start;
    if (field_value(*rule, wire, depth)) return true;
    if (!table.map_entry) path_.emplace_back(&table.name, rule->name);
    return false;
  }

  bool scalar(FieldKind kind) {
    switch (kind) {
      case FieldKind::varint: {
        std::uint64_t ignored;
        return varint(ignored);
      }
      case FieldKind::fixed64:
        if (remaining() < 8) return fail("buffer underflow");
        p_ += 8;
        return true;
      case FieldKind::fixed32:
        if (remaining() < 4) return fail("buffer underflow");
        p_ += 4;
        return true;
      default: return false;
    }
  }

  static WireType scalar_wire(FieldKind kind) {
    return kind == FieldKind::varint ? WireType::varint
           : kind == FieldKind::fixed64 ? WireType::sixty_four_bit
                                        : WireType::thirty_two_bit;
  }

  // Reads nested contents of `len` bytes: everything is read against the whole input, and the end
  // is checked once the loop has passed it.
  template <typename Body>
  bool nested(Body&& body) {
    std::uint64_t len = 0;
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    const char* limit = p_ + len;
    while (p_ < limit) {
      if (!body()) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // A length, then the fields of `inner` up to it.
  bool message_contents(const MessageTable& inner, int depth) {
    return nested([&] { return next_field(inner, depth); });
  }

  [[gnu::noinline]] bool field_value(const FieldRule& rule, WireType wire, int depth) {
    switch (rule.kind) {
      case FieldKind::varint:
      case FieldKind::fixed64:
      case FieldKind::fixed32:
        if (rule.repeated && wire == WireType::length_delimited) return nested([&] { return scalar(rule.kind); });
        if (!expect(scalar_wire(rule.kind), wire)) return false;
        return scalar(rule.kind);
      case FieldKind::string:
      case FieldKind::bytes: {
        if (!expect(WireType::length_delimited, wire)) return false;
        std::string_view text;
        if (!delimited(text)) return false;
        if (rule.kind == FieldKind::string && !valid_utf8(text))
          return fail("invalid string value: data is not UTF-8 encoded");
        return true;
      }
      case FieldKind::message:
      case FieldKind::map: {
        if (!expect(WireType::length_delimited, wire)) return false;
        if (depth == 0) return fail("recursion limit reached");
        if (depth < lowest_depth_) lowest_depth_ = depth;
        return message_contents(*rule.nested, depth - 1);
      }
      case FieldKind::unknown: break;
    }
    return false;
  }

  bool skip(WireType wire, std::uint32_t tag, int depth) {
    if (depth == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wire) {
      case WireType::varint:
        if (!varint(len)) return false;
        len = 0;
        break;
      case WireType::thirty_two_bit: len = 4; break;
      case WireType::sixty_four_bit: len = 8; break;
      case WireType::length_delimited:
        if (!varint(len)) return false;
        break;
      case WireType::start_group:
        if (depth < lowest_depth_) lowest_depth_ = depth;
        for (;;) {
          std::uint32_t inner_tag = 0;
          WireType inner_wire = WireType::varint;
          if (!key(inner_tag, inner_wire)) return false;
          if (inner_wire == WireType::end_group) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            break;
          }
          if (!skip(inner_wire, inner_tag, depth - 1)) return false;
        }
        break;
      case WireType::end_group: return fail("unexpected end group tag");
    }
    if (len > remaining()) return fail("buffer underflow");
    p_ += len;
    return true;
  }

  const char* p_;
  const char* end_;
  bool saw_unknown_ = false;
  int lowest_depth_ = max_decode_depth + 1;
  std::string reason_;
  std::vector<std::pair<const std::string*, const std::string*>> path_;
};

}  // namespace

std::expected<WalkResult, DecodeError> walk(const pb::Descriptor& type, std::string_view bytes) {
  const MessageTable& table = table_of(&type);
  QuickWalk quick(bytes);
  if (quick.fields(table, bytes.data(), bytes.data() + bytes.size()))
    return WalkResult{.unknown_fields = false, .nesting = quick.nesting};
  return walk_in_full(type, bytes);
}

std::expected<WalkResult, DecodeError> walk_in_full(const pb::Descriptor& type, std::string_view bytes) {
  Walker walker(bytes);
  if (walker.message(table_of(&type))) return WalkResult{.unknown_fields = walker.saw_unknown(), .nesting = walker.nesting()};
  return std::unexpected(DecodeError{walker.error_text()});
}

std::expected<void, DecodeError> walk_message(const pb::Descriptor& type, std::string_view bytes) {
  auto walked = walk(type, bytes);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

std::string capitalised_words(std::string_view name) {
  // Words break at underscores, at a lower-case letter or digit followed by an upper-case one,
  // and before the last capital of a run of capitals that a lower-case letter follows
  // ("APIResponse" is API + Response). Each word keeps its first letter upper-cased and the
  // rest lower-cased.
  std::string out;
  out.reserve(name.size());
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  bool word_start = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!is_upper(c) && !is_lower(c) && !is_digit(c)) {
      word_start = true;
      continue;
    }
    if (i > 0 && is_upper(c)) {
      char prev = name[i - 1];
      bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) word_start = true;
    }
    if (word_start) {
      out += is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
      word_start = false;
    } else {
      out += is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

}  // namespace engine::proto
