/*
 * Draws uniform indices from per-thread generators, so concurrent calls need no lock.
 */
#include "engine/runtime/rotating_select.h"

#include <random>

namespace engine::runtime {

RotationSource random_rotation() {
  return [](std::size_t n) -> std::size_t {
    thread_local std::minstd_rand engine{std::random_device{}()};
    // Requires n >= 1, since n - 1 wraps at 0; n = 3 draws 0 to 2.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
  };
}

}  // namespace engine::runtime
