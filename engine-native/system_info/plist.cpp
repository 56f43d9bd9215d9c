/*
 * Parses an XML property list by recursive descent over one string view. A single position moves
 * forward through the text: read_tag consumes one tag, text_until_close consumes character data
 * with its closing tag, and parse_value picks the form by element name, calling parse_dict or
 * parse_array, which call it back for their members. The first error stops the parse and is passed
 * up unchanged as text. Results own their strings, so the input is needed only during the call.
 */
#include "engine-native/system_info/plist.h"

#include <cstdint>

namespace engine_native::system_info {
namespace {

// The top-level value has depth 0, so a value at depth 65 is the first one refused. The limit
// bounds the recursion through parse_value, parse_dict and parse_array, and with it the stack
// used.
constexpr int max_depth = 64;

// Good for one call of document(), since the position is not reset. It holds only a view, so the
// text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<PlistValue, std::string> document() {
    if (auto e = skip_prolog(); !e) return std::unexpected(e.error());
    auto tag = read_tag();
    if (!tag) return std::unexpected(tag.error());
    if (tag->name != "plist" || tag->closing) return std::unexpected("expected <plist>, found <" + tag->name + ">");
    // A self-closing <plist/> has no room for the one value required.
    if (tag->empty) return std::unexpected(std::string("empty <plist>"));
    auto value = parse_value(0);
    if (!value) return value;
    skip_misc();
    auto end = read_tag();
    if (!end) return std::unexpected(end.error());
    if (!end->closing || end->name != "plist") return std::unexpected(std::string("expected </plist>"));
    skip_misc();
    // Only white space and comments may follow </plist>; skip_misc has just passed them, so
    // anything left is an error.
    if (pos_ != s_.size()) return std::unexpected(std::string("trailing content after </plist>"));
    return value;
  }

 private:
  struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;
  };

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  bool starts_with(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  // White space and comments between elements.
  void skip_misc() {
    for (;;) {
      skip_space();
      if (starts_with("<!--")) {
        // The search starts after the four opening characters so that their dashes cannot count as
        // part of the end mark. An unterminated comment moves to the end of the text, where a
        // following read_tag reports the end of the document.
        auto end = s_.find("-->", pos_ + 4);
        pos_ = end == std::string_view::npos ? s_.size() : end + 3;
      } else {
        return;
      }
    }
  }

  std::expected<void, std::string> skip_prolog() {
    // A UTF-8 byte order mark is three bytes long and is accepted only at the very start.
    if (starts_with("\xEF\xBB\xBF")) pos_ += 3;
    for (;;) {
      skip_misc();
      if (starts_with("<?")) {
        auto end = s_.find("?>", pos_);
        if (end == std::string_view::npos) return std::unexpected(std::string("unterminated declaration"));
        pos_ = end + 2;
      } else if (starts_with("<!DOCTYPE")) {
        auto end = s_.find('>', pos_);
        if (end == std::string_view::npos) return std::unexpected(std::string("unterminated doctype"));
        pos_ = end + 1;
      } else {
        return {};
      }
    }
  }

  // Consumes leading white space and comments, then one tag up to its '>'. Attributes are dropped:
  // <plist version="1.0"> gives the name "plist". Callers check the closing and empty flags
  // themselves.
  std::expected<Tag, std::string> read_tag() {
    skip_misc();
    if (pos_ >= s_.size()) return std::unexpected(std::string("unexpected end of document"));
    if (s_[pos_] != '<') return std::unexpected(std::string("expected an element"));
    auto end = s_.find('>', pos_);
    if (end == std::string_view::npos) return std::unexpected(std::string("unterminated element"));
    // The body leaves out both angle brackets: </dict> gives "/dict". The slashes are stripped
    // next so that they do not end up in the name.
    std::string_view body = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag tag;
    if (body.starts_with("/")) {
      tag.closing = true;
      body.remove_prefix(1);
    }
    if (body.ends_with("/")) {
      tag.empty = true;
      body.remove_suffix(1);
    }
    std::size_t n = 0;
    while (n < body.size() && !is_space(body[n])) ++n;
    tag.name = std::string(body.substr(0, n));
    if (tag.name.empty()) return std::unexpected(std::string("element without a name"));
    return tag;
  }

  // Writes one code point in one to four bytes; the caller has already refused surrogates and
  // values above 0x10FFFF. For example 0x20AC takes the three-byte branch: 0xE0|0x2, 0x80|0x02,
  // 0x80|0x2C, so E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Character data up to the closing tag `name`, with entities decoded.
  std::expected<std::string, std::string> text_until_close(const std::string& name) {
    // Character data ends at the next '<', whatever it opens. A child element there fails the
    // closing tag check below.
    auto end = s_.find('<', pos_);
    if (end == std::string_view::npos) return std::unexpected(std::string("unexpected end of document"));
    std::string_view raw = s_.substr(pos_, end - pos_);
    // The position stays on the '<' so that read_tag can consume the closing tag after decoding.
    pos_ = end;
    std::string out;
    // Decoded output is not scanned again, so "&amp;lt;" becomes the text "&lt;" and not "<".
    for (std::size_t i = 0; i < raw.size();) {
      if (raw[i] != '&') {
        out += raw[i++];
        continue;
      }
      auto semi = raw.find(';', i);
      if (semi == std::string_view::npos) return std::unexpected(std::string("unterminated entity"));
      std::string_view entity = raw.substr(i + 1, semi - i - 1);
      if (entity == "lt") out += '<';
      else if (entity == "gt") out += '>';
      else if (entity == "amp") out += '&';
      else if (entity == "quot") out += '"';
      else if (entity == "apos") out += '\'';
      else if (entity.starts_with("#")) {
        std::uint32_t cp = 0;
        bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
        std::string_view digits = entity.substr(hex ? 2 : 1);
        // Eight digits at most keep cp within 32 bits: the largest hexadecimal value is
        // 0xFFFFFFFF, the largest decimal one 99999999.
        if (digits.empty() || digits.size() > 8) return std::unexpected(std::string("bad character reference"));
        for (char c : digits) {
          // Letters count as digits only in the hexadecimal form; everything else gives -1 and is
          // refused.
          int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (d < 0) return std::unexpected(std::string("bad character reference"));
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        // Surrogates and values above 0x10FFFF have no UTF-8 form, so they must not reach
        // append_utf8.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::unexpected(std::string("bad character reference"));
        append_utf8(out, cp);
      } else {
        return std::unexpected("unknown entity &" + std::string(entity) + ";");
      }
      i = semi + 1;
    }
    auto close = read_tag();
    if (!close) return std::unexpected(close.error());
    if (!close->closing || close->name != name) return std::unexpected("expected </" + name + ">");
    return out;
  }

  std::expected<PlistValue, std::string> parse_value(int depth) {
    if (depth > max_depth) return std::unexpected(std::string("nesting too deep"));
    auto tag = read_tag();
    if (!tag) return std::unexpected(tag.error());
    if (tag->closing) return std::unexpected("unexpected </" + tag->name + ">");
    const std::string& n = tag->name;
    if (n == "true" || n == "false") {
      // Both <true/> and <true></true> are accepted; text between the tags is an error.
      if (!tag->empty) {
        auto close = read_tag();
        if (!close || !close->closing || close->name != n) return std::unexpected("expected </" + n + ">");
      }
      return PlistValue{n == "true"};
    }
    if (n == "dict" || n == "array") {
      // A self-closing container has no closing tag, so entering parse_dict or parse_array would
      // consume the parent's tags.
      if (tag->empty) return n == "dict" ? PlistValue{PlistDict{}} : PlistValue{PlistArray{}};
      return n == "dict" ? parse_dict(depth) : parse_array(depth);
    }
    std::string text;
    // A self-closing element such as <string/> keeps the empty text.
    if (!tag->empty) {
      auto t = text_until_close(n);
      if (!t) return std::unexpected(t.error());
      text = std::move(*t);
    }
    if (n == "string") return PlistValue{std::move(text)};
    // Numbers, dates and data keep their text as written; nothing checks that an integer holds
    // digits.
    if (n == "integer") return PlistValue{PlistInteger{std::move(text)}};
    if (n == "real") return PlistValue{PlistReal{std::move(text)}};
    if (n == "date") return PlistValue{PlistDate{std::move(text)}};
    if (n == "data") return PlistValue{PlistData{std::move(text)}};
    return std::unexpected("unknown element <" + n + ">");
  }

  std::expected<PlistValue, std::string> parse_dict(int depth) {
    PlistDict dict;
    for (;;) {
      auto tag = read_tag();
      if (!tag) return std::unexpected(tag.error());
      // The closing tag is accepted only where a key could start. A key without a value therefore
      // fails in parse_value, with "unexpected </dict>".
      if (tag->closing) {
        if (tag->name != "dict") return std::unexpected(std::string("expected </dict>"));
        return PlistValue{std::move(dict)};
      }
      if (tag->name != "key") return std::unexpected("expected <key>, found <" + tag->name + ">");
      std::string key;
      if (!tag->empty) {
        auto k = text_until_close("key");
        if (!k) return std::unexpected(k.error());
        key = std::move(*k);
      }
      auto value = parse_value(depth + 1);
      if (!value) return value;
      // Duplicate keys are all kept in document order; plist_find then returns the first.
      dict.emplace_back(std::move(key), std::move(*value));
    }
  }

  std::expected<PlistValue, std::string> parse_array(int depth) {
    PlistArray array;
    for (;;) {
      skip_misc();
      // Looks ahead without consuming, because parse_value must read the opening tag of the next
      // element itself and a consumed tag cannot be put back.
      if (starts_with("</")) {
        auto tag = read_tag();
        if (!tag) return std::unexpected(tag.error());
        if (tag->name != "array") return std::unexpected(std::string("expected </array>"));
        return PlistValue{std::move(array)};
      }
      auto value = parse_value(depth + 1);
      if (!value) return value;
      array.push_back(std::move(*value));
    }
  }

  std::string_view s_;
  // Never passes the end of s_; starts_with relies on this, as substr throws for a start beyond
  // the size.
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<PlistValue, std::string> parse_plist(std::string_view text) { return Parser(text).document(); }

// A linear search. The pointer refers into dict, so it is valid only while the dictionary lives
// unchanged.
const PlistValue* plist_find(const PlistDict& dict, std::string_view key) {
  for (const auto& [k, v] : dict)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace engine_native::system_info
