#include "engine/integrations/crash_client.h"

#include "engine/integrations/system_context.h"
#include "engine/runtime/clock.h"

namespace engine::integrations {

void CrashScope::set_tag(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  tags_.insert_or_assign(std::move(key), std::move(value));
}

void CrashScope::remove_tag(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = tags_.find(key); it != tags_.end()) tags_.erase(it);
}

void CrashScope::add_breadcrumb(Breadcrumb breadcrumb) {
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > breadcrumb_limit) breadcrumbs_.pop_front();
}

void CrashScope::clear() {
  std::lock_guard lock(mutex_);
  tags_.clear();
  breadcrumbs_.clear();
}

std::map<std::string, std::string> CrashScope::tags() const {
  std::lock_guard lock(mutex_);
  return {tags_.begin(), tags_.end()};
}

std::vector<Breadcrumb> CrashScope::breadcrumbs() const {
  std::lock_guard lock(mutex_);
  return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

CrashClient::CrashClient(CrashClientOptions options, std::unique_ptr<CrashTransport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {
  thread_ = std::thread([this] { run(); });
}

CrashClient::~CrashClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::optional<std::string> CrashClient::capture(CrashEvent event, const CrashScope& scope) noexcept {
  try {
    const auto now = engine::runtime::wall_now();
    if (event.event_id.empty()) event.event_id = new_event_id();
    if (event.timestamp == WallTime{}) event.timestamp = now;
    event.release = options_.release;
    event.environment = options_.environment;
    event.server_name = options_.server_name;
    for (auto& [key, value] : scope.tags()) event.tags.try_emplace(key, value);
    auto crumbs = scope.breadcrumbs();
    if (crumbs.size() > options_.max_breadcrumbs)
      crumbs.erase(crumbs.begin(), crumbs.end() - static_cast<std::ptrdiff_t>(options_.max_breadcrumbs));
    event.breadcrumbs = std::move(crumbs);
    event.contexts = system_context();
    event.modules = loaded_modules();

    if (options_.before_send) {
      auto kept = options_.before_send(std::move(event));
      if (!kept) return std::nullopt;
      event = std::move(*kept);
    }
    auto envelope = make_crash_envelope(options_.endpoint, event, now);
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= options_.queue_limit) return std::nullopt;
      queue_.push_back(std::move(envelope));
    }
    wake_.notify_one();
    return event.event_id;
  } catch (...) {
    return std::nullopt;
  }
}

bool CrashClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
}

void CrashClient::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, nothing left
    auto envelope = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    try {
      transport_->send(envelope);
    } catch (...) {
      // The report is lost; the transport had its chance.
    }
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace engine::integrations
