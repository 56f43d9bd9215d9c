// Sets or unsets one environment variable for the life of the object and puts the previous state
// back afterwards. The environment is process-wide: use it only where no other thread reads it
// meanwhile (tests that run one at a time in their own program).
#pragma once

#include <optional>
#include <string>

namespace mc::testing {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is empty (nullopt).
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace mc::testing
