// A scripted backing store for tests of the upper layers: a map of values, a log of the calls it
// received, and an optional hold on `get` that keeps a read waiting until the test releases it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/api/session/store.h"
#include "engine/runtime/channel.h"

namespace engine::api::session::testing {

class FakeStore final : public SessionStore {
 public:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    std::vector<std::string> calls;  // "get k", "set k=v", "remove k", "clear"
    // While set, each `get` reads the value only after the test sends one signal here.
    std::optional<runtime::Channel<int>> hold;

    std::vector<std::string> take_calls() {
      std::lock_guard lock(mutex);
      return std::exchange(calls, {});
    }
  };

  explicit FakeStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string debug() const override { return "FakeStore"; }

  StoreTask<std::optional<std::string>> get(std::string key) override {
    std::optional<runtime::Receiver<int>*> hold;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->calls.push_back("get " + key);
      if (shared_->hold) hold = &shared_->hold->receiver;
    }
    if (hold) (void)co_await (*hold)->receive();
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->values.find(key);
    if (it == shared_->values.end()) co_return std::nullopt;
    co_return it->second;
  }

  StoreTask<void> set(std::string key, std::string value) override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back("set " + key + "=" + value);
    shared_->values[key] = value;
    co_return;
  }

  StoreTask<void> remove(std::string key) override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back("remove " + key);
    shared_->values.erase(key);
    co_return;
  }

  StoreTask<void> clear() override {
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back("clear");
    shared_->values.clear();
    co_return;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace engine::api::session::testing
