// The tasks the App exports start on the engine runtime. Each holds its own reference to the App;
// only the poll settles a promise, through the module channel.
#include <memory>
#include <utility>
#include <vector>

#include "binding/app_js.h"
#include "binding/channel.h"
#include "engine-signal/app/app.h"
#include "engine-signal/app/user_tasks.h"
#include "engine/runtime/spawn.h"

namespace binding {

namespace app = engine_signal::app;
namespace rt = engine::runtime;

namespace {

rt::Task<void> poll_task(std::shared_ptr<app::App> target, Deferred deferred, Channel channel) {
  std::vector<std::string> elements = co_await app::poll_app_messages(std::move(target));
  auto settle = [deferred = std::move(deferred), elements = std::move(elements)](napi_env env) mutable {
    app_messages_to_js(env, std::move(deferred), elements);
  };
  send_or_warn(channel, std::move(settle));
}

}  // namespace

void start_poll_task(std::shared_ptr<app::App> target, Deferred deferred, Channel channel) {
  rt::spawn(poll_task(std::move(target), std::move(deferred), std::move(channel))).detach();
}

void start_mount_task(std::shared_ptr<app::App> target, app::MountComponent message, std::uint64_t ticket) {
  rt::spawn(app::mount_app_component(std::move(target), std::move(message), ticket)).detach();
}

void start_refresh_task(std::shared_ptr<app::App> target, app::Refresh refresh) {
  rt::spawn(app::refresh_task(std::move(target), std::move(refresh))).detach();
}

void start_logged_in_task(std::shared_ptr<app::App> target) { rt::spawn(app::logged_in_task(std::move(target))).detach(); }

void start_logout_task(std::shared_ptr<app::App> target) { rt::spawn(app::logout_task(std::move(target))).detach(); }

}  // namespace binding
