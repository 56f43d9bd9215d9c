// select: waits for the first of several sources, checked in a fixed priority order.
//
//   auto r = co_await select(commands, ticks, Notify::Arm(stop));
//   switch (r.index()) {
//     case 0: /* std::get<0>(r): std::optional<Command>, empty when the channel ended */ break;
//     case 1: /* std::get<1>(r): Instant of the tick */ break;
//     case 2: /* stop was notified */ break;
//   }
//
// Sources: `Receiver<T>` (value type std::optional<T>), `OneshotReceiver<T>` (std::optional<T>),
// `BroadcastReceiver<T>` (std::expected<T, BroadcastError>), `WatchReceiver<T>` (bool, as
// `changed()`), `Interval` (Instant), `Notify::Arm` (std::monostate), `ReceiverGone(sender)` (std::monostate, once
// the channel's receiver is gone or closed). Lvalue sources are used in
// place; temporaries are kept for the duration of the call.
//
// The select is biased: when several sources are ready, the first one in argument order wins, and
// the others keep their values (a value only leaves a source when its arm is the one chosen). The
// wait honours Asio cancellation and then takes nothing from any source.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/runtime/poll.h"

namespace engine::runtime {

template <class Source>
using select_value_t = typename std::remove_cvref_t<Source>::select_value;

namespace detail {

template <class Variant, std::size_t I, class Tuple>
std::optional<Variant> poll_arms(Tuple& arms, const WakerPtr& w) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return std::nullopt;
  } else {
    if (auto v = std::get<I>(arms).poll_select(w)) return Variant(std::in_place_index<I>, std::move(*v));
    return poll_arms<Variant, I + 1>(arms, w);
  }
}

}  // namespace detail

template <class... Sources>
Task<std::variant<select_value_t<Sources>...>> select(Sources&&... sources) {
  static_assert(sizeof...(Sources) > 0, "select needs at least one source");
  using Variant = std::variant<select_value_t<Sources>...>;
  // Lvalues stay references; temporaries are moved into the coroutine frame.
  std::tuple<Sources...> arms(std::forward<Sources>(sources)...);
  auto attempt = [&arms](const detail::WakerPtr& w) { return detail::poll_arms<Variant, 0>(arms, w); };
  // (Named, not a temporary inside the co_await: g++ 12 mishandles some temporaries there.)
  co_return co_await detail::poll_ready<Variant>(std::move(attempt));
}

}  // namespace engine::runtime
