// Faults: broken invariants (a poisoned lock, a decimal overflow, a bad configuration given by the
// host). `fault` runs the fault hook chain (which logs "panic occurred: …") and throws `Fault`.
// Inside an export a Fault becomes a JavaScript exception; inside a task it rejects the task's
// promise. A Fault never escapes an Asio handler.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace engine {

class Fault : public std::runtime_error {
 public:
  Fault(std::string text, std::source_location where)
      : std::runtime_error(std::move(text)), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void fault(std::string text, std::source_location where = std::source_location::current());

}  // namespace engine
