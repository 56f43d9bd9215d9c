// The back-end's one-time token route on a test server: every GET of "/v2/websocket/otp" answers
// a new token in the API envelope ({"code":0,"message":"","data":{"otp":"…"}}) and remembers it,
// until the test scripts another answer.
//
//   mc::testing::HttpServer api(mc::testing::HttpServer::https());
//   mc::testing::OtpRoute otp(api);                  // tokens "otp+/1", "otp+/2", …
//   ... connect the text socket through the engine ...
//   EXPECT_EQ(otp.issued().size(), 2u);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace mc::testing {

class OtpRoute {
 public:
  static constexpr const char* path = "/v2/websocket/otp";

  // The n-th token (1-based); the default holds "+" and "/" so that their encoding shows.
  using TokenMaker = std::function<std::string(std::size_t n)>;

  explicit OtpRoute(HttpServer& server, TokenMaker make = {});

  // The tokens handed out so far, in order.
  std::vector<std::string> issued() const;
  // From now on every request gets `reply` instead of a token (nullopt: tokens again).
  void answer_with(std::optional<HttpReply> reply);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// {"code":0,"message":"","data":<data>}
std::string api_envelope(std::string_view data_json);

}  // namespace mc::testing
