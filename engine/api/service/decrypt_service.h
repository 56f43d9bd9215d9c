// The request field decryption layer: for a POST whose "x-encrypted" header (visible ASCII) names
// body fields, those fields' values (keyed blobs in Base64) are replaced by their plaintext in a
// copy of the JSON body before the layer below signs and sends it. The answer is not touched; a
// value that does not decrypt goes on as it came.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/api/service/service.h"

namespace engine::api::service {

// Decrypts the marked members of `value` in place (see decrypt_service.cpp for the walk).
void body_decrypt_fields(util::json::Value& value, const std::unordered_set<std::string>& names);
// The plaintext of one Base64 keyed blob under the build's keyed-blob password.
std::expected<std::string, std::string> decrypt_field_value(std::string_view text);

class DecryptService final : public Service {
 public:
  explicit DecryptService(std::unique_ptr<Service> svc, std::string header = "x-encrypted");

  std::string debug() const override;
  std::unique_ptr<Service> clone_box() const override;
  TransportClientPtr client() const override;
  void set_client(TransportClientPtr client) override;
  http::AsyncResult<ApiResponse> call(const RequestContext& context, const helper::tls::Request& request) override;
  http::AsyncResult<ApiResponse> call_owned(const RequestContext& context, helper::tls::Request& request) override;

 private:
  const std::string* marked_fields(const RequestContext& context, const helper::tls::Request& request) const;

  std::unique_ptr<Service> svc_;
  std::string header_;
};

}  // namespace engine::api::service
