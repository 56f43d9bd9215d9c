/*
 * Answers token requests with numbered tokens and lets a test read back or override them. The
 * request handler and the OtpRoute share one State through a shared_ptr, so the handler still has
 * valid state if the OtpRoute is destroyed before the server. The mutex in State covers the
 * handler, issued() and answer_with(), which may run on different threads.
 */
#include "testing/otp_route.h"

#include <mutex>
#include <utility>

namespace mc::testing {

namespace {

// The token as a JSON string (the default and test tokens need no more than these escapes).
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

struct OtpRoute::State {
  std::mutex mutex;
  TokenMaker make;
  std::vector<std::string> issued;
  std::optional<HttpReply> override_reply;
};

std::string api_envelope(std::string_view data_json) {
  return std::string(R"({"code":0,"message":"","data":)") + std::string(data_json) + "}";
}

OtpRoute::OtpRoute(HttpServer& server, TokenMaker make) : state_(std::make_shared<State>()) {
  state_->make = make ? std::move(make) : TokenMaker([](std::size_t n) { return "otp+/" + std::to_string(n); });
  server.on("GET", path, [state = state_](const HttpRequest&) {
    std::lock_guard lock(state->mutex);
    if (state->override_reply) return *state->override_reply;
    // The count is 1-based: after two recorded tokens the default maker returns "otp+/3".
    // Overridden requests use up no number. The maker runs with the mutex held, so it must not
    // call issued() or answer_with().
    std::string token = state->make(state->issued.size() + 1);
    state->issued.push_back(token);
    return HttpReply::json(api_envelope(R"({"otp":)" + json_text(token) + "}"));
  });
}

std::vector<std::string> OtpRoute::issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}

void OtpRoute::answer_with(std::optional<HttpReply> reply) {
  std::lock_guard lock(state_->mutex);
  state_->override_reply = std::move(reply);
}

}  // namespace mc::testing
