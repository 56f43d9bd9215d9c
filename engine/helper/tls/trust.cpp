#include "engine/helper/tls/trust.h"

#include <openssl/x509_vfy.h>

#include "engine/log/log.h"

namespace engine::helper::tls {

x509_store_st* new_trust_store(const std::optional<std::string>& extra_ca_file) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  if (extra_ca_file && !extra_ca_file->empty() && X509_STORE_load_file(store, extra_ca_file->c_str()) != 1)
    LOG_WARN("engine::helper::tls", "fail to load extra ca file {}", *extra_ca_file);
  return store;
}

}  // namespace engine::helper::tls
