/*
 * Forwards every service call to the wrapped layer and, beside that, holds what the account
 * binding check needs: an unreferenced channel and a shared record of the last outcome. Requests
 * do not start the check; check_binding is a separate task given the binding and the state.
 */
#include "binding/binding_service.h"

#include <fmt/format.h>

#include <utility>

namespace binding {

// Returns a copy made under the lock, so a later record() cannot change what the caller holds.
std::optional<BindingCheckState::Outcome> BindingCheckState::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void BindingCheckState::record(Outcome outcome) {
  std::lock_guard lock(mutex_);
  last_ = std::move(outcome);
}

// `state` is held by value, so it outlives the service if that goes away during the wait.
// `binding` is a reference and must live until the closure has been sent.
engine::runtime::Task<BindingCheckState::Outcome> check_binding(const LumoBinding& binding,
                                                               std::shared_ptr<BindingCheckState> state,
                                                               std::string first, std::string second) {
  BindingCheckState::Outcome outcome =
      co_await console_timestamp_async(binding.channel, std::move(first), std::move(second));
  // Reached only once the wait has ended, failures included; the outcome is copied because it is
  // also returned.
  state->record(outcome);
  co_return outcome;
}

// `service` must not be null: the forwarding methods dereference it unchecked.
BindingService::BindingService(std::unique_ptr<engine::api::service::Service> service, const Channel& channel)
    : service_(std::move(service)),
      binding_{channel.unreferenced_clone()},
      state_(std::make_shared<BindingCheckState>()) {}

std::string BindingService::debug() const {
  return fmt::format("BindingService {{ service: {}, binding: LumoBinding {{ .. }}, state: .. }}", service_->debug());
}

std::unique_ptr<engine::api::service::Service> BindingService::clone_box() const {
  // A copy starts with a state of its own, as a new stack does.
  return std::make_unique<BindingService>(service_->clone_box(), binding_.channel);
}

engine::api::service::TransportClientPtr BindingService::client() const { return service_->client(); }

void BindingService::set_client(engine::api::service::TransportClientPtr client) {
  service_->set_client(std::move(client));
}

engine::api::http::AsyncResult<engine::api::service::ApiResponse> BindingService::call(
    const engine::api::service::RequestContext& context, const engine::helper::tls::Request& request) {
  return service_->call(context, request);
}

// Goes to call_owned, not call, so the inner layer keeps its mutable access to the request.
engine::api::http::AsyncResult<engine::api::service::ApiResponse> BindingService::call_owned(
    const engine::api::service::RequestContext& context, engine::helper::tls::Request& request) {
  return service_->call_owned(context, request);
}

}  // namespace binding
