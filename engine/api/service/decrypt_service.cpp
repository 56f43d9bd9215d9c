#include "engine/api/service/decrypt_service.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/request/render.h"
#include "engine/api/request/signing.h"
#include "engine/config/build_settings.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/util/base64.h"
#include "engine/util/crypto/crypto.h"

namespace engine::api::service {

namespace json = util::json;

namespace {

void decrypt_in_place(json::Value& v) {
  if (auto plain = decrypt_field_value(v.as_string())) v = json::Value(std::move(*plain));
}

}  // namespace

std::expected<std::string, std::string> decrypt_field_value(std::string_view text) {
  auto bytes = util::base64_decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  auto plain = util::crypto::decrypt_keyed_blob(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                                config::keyed_blob_password());
  if (!plain) return std::unexpected(std::string(util::crypto::error_text(plain.error())));
  if (request::utf8_lossy(*plain) != *plain) return std::unexpected(std::string("invalid utf-8"));
  return std::move(*plain);
}

void body_decrypt_fields(json::Value& value, const std::unordered_set<std::string>& names) {
  if (value.is_array()) {
    for (auto& e : value.as_array()) body_decrypt_fields(e, names);  // strings stay
    return;
  }
  if (!value.is_object()) return;
  for (auto& m : value.as_object()) {
    if (!names.contains(m.key)) {
      body_decrypt_fields(m.value, names);
    } else if (m.value.is_string()) {
      decrypt_in_place(m.value);
    } else if (m.value.is_array()) {
      for (auto& e : m.value.as_array()) {
        if (e.is_string()) decrypt_in_place(e);
        else body_decrypt_fields(e, names);
      }
    } else {
      body_decrypt_fields(m.value, names);
    }
  }
}

DecryptService::DecryptService(std::unique_ptr<Service> svc, std::string header) : svc_(std::move(svc)), header_(std::move(header)) {}

std::string DecryptService::debug() const {
  return fmt::format("DecryptService {{ svc: {}, header: \"{}\" }}", svc_->debug(), header_);
}

std::unique_ptr<Service> DecryptService::clone_box() const { return std::make_unique<DecryptService>(svc_->clone_box(), header_); }

TransportClientPtr DecryptService::client() const { return svc_->client(); }

void DecryptService::set_client(TransportClientPtr client) { svc_->set_client(std::move(client)); }

namespace {

// The marked fields deciphered in a copy of the body, which lives in this frame while the layer
// below signs and sends it.
http::AsyncResult<ApiResponse> call_deciphered(Service& below, const RequestContext& context, const helper::tls::Request& request,
                                               std::unordered_set<std::string> names) {
  json::Value body = *context.body;
  body_decrypt_fields(body, names);
  RequestContext copy{context.base_url, context.account_channel, &body, context.client, context.meta, context.options};
  co_return co_await below.call(copy, request);
}

}  // namespace

// The marker of fields to decipher, when `request` has any; null when it goes down unchanged.
const std::string* DecryptService::marked_fields(const RequestContext& context, const helper::tls::Request& request) const {
  // The method first: most requests are not POSTs, and they need no header lookup.
  if (request.method != helper::tls::Method::Post || context.body == nullptr) return nullptr;
  const std::string* marked = request.headers.find(header_);
  if (marked == nullptr || !request::visible_ascii(*marked)) return nullptr;
  return marked;
}

http::AsyncResult<ApiResponse> DecryptService::call(const RequestContext& context, const helper::tls::Request& request) {
  MC_STAGE(decrypt);
  // Most requests have nothing to decipher: the layer below's own operation is handed back as it
  // is, without a frame of this layer around it.
  const std::string* marked = marked_fields(context, request);
  if (marked == nullptr) return svc_->call(context, request);
  return call_deciphered(*svc_, context, request, request::encrypted_field_names(*marked));
}

http::AsyncResult<ApiResponse> DecryptService::call_owned(const RequestContext& context, helper::tls::Request& request) {
  MC_STAGE(decrypt);
  const std::string* marked = marked_fields(context, request);
  if (marked == nullptr) return svc_->call_owned(context, request);
  return call_deciphered(*svc_, context, request, request::encrypted_field_names(*marked));
}

}  // namespace engine::api::service
