#include "engine/helper/tls/message.h"

#include <algorithm>

namespace engine::helper::tls {

namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool eq_ignore_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_token_char(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view method_text(Method method) noexcept {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

bool is_valid_header_name(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

void HeaderMap::insert(std::string_view name, std::string value) {
  for (auto& e : entries_) {
    if (eq_ignore_case(e.first, name)) {
      e.second = std::move(value);
      return;
    }
  }
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), lower);
  entries_.emplace_back(std::move(key), std::move(value));
}

bool HeaderMap::erase(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return eq_ignore_case(e.first, name); });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

const std::string* HeaderMap::find(std::string_view name) const noexcept {
  for (const auto& e : entries_)
    if (eq_ignore_case(e.first, name)) return &e.second;
  return nullptr;
}

const std::string* Response::header(std::string_view name) const noexcept {
  const std::string* found = nullptr;
  for (const auto& h : headers)
    if (eq_ignore_case(h.first, name)) found = &h.second;
  return found;
}

}  // namespace engine::helper::tls
