#include "engine/api/session/cache.h"

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/runtime/channel.h"
#include "engine/runtime/guarded.h"

namespace engine::api::session {

namespace {

// Keys are looked up by view as well (`get_ready`), without a text of their own.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

struct Entries {
  std::unordered_map<std::string, std::optional<std::string>, KeyHash, std::equal_to<>> map;
  // Raised by every completed `remove` and `clear`: a read that started under an older generation
  // may hold a value that was removed while it waited.
  std::uint64_t generation = 0;
};

}  // namespace

struct Cache::State {
  runtime::Guarded<Entries, std::shared_mutex> entries;

  // The writers' turn: a one-slot channel used as a first-come lock. Holding the slot means
  // holding the turn; waiting for it never blocks a thread.
  runtime::Channel<std::monostate> turn{1};

  class Turn {
   public:
    explicit Turn(State* state) : state_(state) {}
    Turn(Turn&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (state_ != nullptr) (void)state_->turn.receiver.try_receive();
    }

   private:
    State* state_;
  };

  StoreTask<Turn> take_turn() {
    auto sender = turn.sender;
    (void)co_await sender.send(std::monostate{});
    co_return Turn(this);
  }
};

bool accept_all_keys(std::string_view) noexcept { return true; }

Cache::Cache(KeyFilter filter, std::unique_ptr<SessionStore> inner)
    : filter_(filter), inner_(std::move(inner)), state_(std::make_unique<State>()) {}

Cache::~Cache() = default;

std::string Cache::debug() const { return "Cache { inner: " + inner_->debug() + " }"; }

StoreTask<std::optional<std::string>> Cache::get(std::string key) {
  std::uint64_t generation = 0;
  {
    auto entries = state_->entries.read();
    if (auto it = entries->map.find(key); it != entries->map.end()) co_return it->second;
    generation = entries->generation;
  }
  if (!filter_(key)) co_return std::nullopt;

  auto found = co_await inner_->get(key);

  auto entries = state_->entries.lock();
  if (auto it = entries->map.find(key); it != entries->map.end()) co_return it->second;
  // A remove or clear completed while we waited: what we read may be the value it took away.
  if (entries->generation != generation) co_return std::nullopt;
  entries->map.emplace(key, found);
  co_return found;
}

ReadyValue Cache::get_ready(std::string_view key) {
  {
    auto entries = state_->entries.read();
    if (auto it = entries->map.find(key); it != entries->map.end()) return {true, it->second};
  }
  if (!filter_(key)) return {true, std::nullopt};
  return {};
}

StoreTask<void> Cache::set(std::string key, std::string value) {
  auto turn = co_await state_->take_turn();
  if (filter_(key)) {
    bool unchanged = false;
    {
      auto entries = state_->entries.read();
      auto it = entries->map.find(key);
      unchanged = it != entries->map.end() && it->second && *it->second == value;
    }
    if (unchanged) co_return;
    co_await inner_->set(key, value);
  }
  state_->entries.lock()->map.insert_or_assign(std::move(key), std::optional<std::string>(std::move(value)));
}

StoreTask<void> Cache::remove(std::string key) {
  auto turn = co_await state_->take_turn();
  if (filter_(key)) co_await inner_->remove(key);
  auto entries = state_->entries.lock();
  entries->map.erase(key);
  ++entries->generation;
}

StoreTask<void> Cache::clear() {
  auto turn = co_await state_->take_turn();
  co_await inner_->clear();
  auto entries = state_->entries.lock();
  entries->map.clear();
  ++entries->generation;
}

}  // namespace engine::api::session
