#include "engine/log/redact.h"

#include <algorithm>

namespace engine::log {

std::string redact_url(std::string_view url) {
  url = url.substr(0, std::min(url.size(), url.find_first_of("?#\r\n")));
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme + 3;
  std::size_t path = std::min(url.size(), url.find('/', authority));
  std::size_t at = url.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(at + 1);
  return out;
}

}  // namespace engine::log
