// select_rotating: waits for the first of several sources, checking them in a rotation whose
// starting arm is drawn from a random source each call, so that no source is always preferred
// when several are ready together (the plain `select` of select.h is biased: first argument wins).
//
//   RotationSource pick = random_rotation();               // or a scripted one in tests
//   auto r = co_await select_rotating(pick, settings, changes, ticks, dispose);
//
// Sources and results are as for `select`: the variant's index is the argument position, and a
// source that was not chosen keeps its value.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "engine/runtime/select.h"

namespace engine::runtime {

// Gives the starting arm in [0, n).
using RotationSource = std::function<std::size_t(std::size_t n)>;

// A per-thread pseudo-random start, seeded once per thread from the system's entropy.
RotationSource random_rotation();

namespace detail {

template <class Variant, class Tuple, std::size_t... I>
std::optional<Variant> poll_rotated(Tuple& arms, std::size_t start, const WakerPtr& w, std::index_sequence<I...>) {
  using Poll = std::optional<Variant> (*)(Tuple&, const WakerPtr&);
  static constexpr std::array<Poll, sizeof...(I)> polls = {+[](Tuple& a, const WakerPtr& waker) -> std::optional<Variant> {
    if (auto v = std::get<I>(a).poll_select(waker)) return Variant(std::in_place_index<I>, std::move(*v));
    return std::nullopt;
  }...};
  constexpr std::size_t n = sizeof...(I);
  for (std::size_t k = 0; k < n; ++k)
    if (auto v = polls[(start + k) % n](arms, w)) return v;
  return std::nullopt;
}

}  // namespace detail

template <class... Sources>
Task<std::variant<select_value_t<Sources>...>> select_rotating(const RotationSource& rotation, Sources&&... sources) {
  static_assert(sizeof...(Sources) > 0, "select needs at least one source");
  using Variant = std::variant<select_value_t<Sources>...>;
  std::tuple<Sources...> arms(std::forward<Sources>(sources)...);
  const std::size_t start = rotation(sizeof...(Sources)) % sizeof...(Sources);
  auto attempt = [&arms, start](const detail::WakerPtr& w) {
    return detail::poll_rotated<Variant>(arms, start, w, std::index_sequence_for<Sources...>{});
  };
  co_return co_await detail::poll_ready<Variant>(std::move(attempt));
}

}  // namespace engine::runtime
