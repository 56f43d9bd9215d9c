// The account binding layer, outermost in every `JsHttp` stack: it carries the module channel
// through which the account binding check asks the JavaScript thread for console.timeStamp, and
// the check's state, which is per stack (a second `httpNew` gets a state of its own).
//
// Requests pass through to the layer below unchanged: the check never holds, alters or fails a
// request. Its channel handle is unreferenced, so a pending check never keeps the host's event
// loop alive.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/channel.h"
#include "binding/console_timestamp.h"
#include "engine/api/service/service.h"

namespace binding {

// What the check calls into JavaScript through.
struct LumoBinding {
  Channel channel;  // unreferenced
};

// What the last check got: nothing before the first one, then the text console.timeStamp
// returned or why there was none.
class BindingCheckState {
 public:
  using Outcome = std::expected<std::string, ConsoleTimestampError>;

  std::optional<Outcome> last() const;
  void record(Outcome outcome);

 private:
  mutable std::mutex mutex_;
  std::optional<Outcome> last_;
};

// The account binding check: asks the JavaScript thread to call console.timeStamp(first, second),
// waits for its text without holding a worker, records the outcome in `state` and returns it.
// Cancelling the task leaves `state` as it was.
engine::runtime::Task<BindingCheckState::Outcome> check_binding(const LumoBinding& binding,
                                                               std::shared_ptr<BindingCheckState> state,
                                                               std::string first, std::string second);

class BindingService final : public engine::api::service::Service {
 public:
  // `channel` may be referenced or not; the layer keeps an unreferenced handle of it.
  BindingService(std::unique_ptr<engine::api::service::Service> service, const Channel& channel);

  std::string debug() const override;
  std::unique_ptr<engine::api::service::Service> clone_box() const override;
  engine::api::service::TransportClientPtr client() const override;
  void set_client(engine::api::service::TransportClientPtr client) override;
  engine::api::http::AsyncResult<engine::api::service::ApiResponse> call_owned(const engine::api::service::RequestContext& context,
                                                                              engine::helper::tls::Request& request) override;
  engine::api::http::AsyncResult<engine::api::service::ApiResponse> call(
      const engine::api::service::RequestContext& context, const engine::helper::tls::Request& request) override;

  const LumoBinding& binding() const noexcept { return binding_; }
  const std::shared_ptr<BindingCheckState>& state() const noexcept { return state_; }

 private:
  std::unique_ptr<engine::api::service::Service> service_;
  LumoBinding binding_;
  std::shared_ptr<BindingCheckState> state_;
};

}  // namespace binding
