#include "engine/helper/tls/trust.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include <openssl/x509.h>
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

namespace {

// What a path looked like: its identity, size and times; all zero when it cannot be read.
struct FileLook {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  friend bool operator==(const FileLook&, const FileLook&) = default;
};

FileLook look_at(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return FileLook{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                  st.st_ctim.tv_nsec};
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback ? fallback : "");
}

// Everything a store is made from, as far as it can be seen without reading the files: the
// default file and folder (as the environment names them) and the extra file, with how each looks
// now. A folder's times change when certificates are added to it, removed or renamed.
struct TrustSources {
  std::optional<std::string> extra;
  std::string cert_file;
  std::string cert_dir;  // a list separated by ':'
  std::vector<FileLook> looks;
  friend bool operator==(const TrustSources&, const TrustSources&) = default;
};

TrustSources current_sources(const std::optional<std::string>& extra_ca_file) {
  TrustSources s;
  s.extra = extra_ca_file;
  s.cert_file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  s.cert_dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  s.looks.push_back(look_at(s.cert_file));
  std::string_view dirs = s.cert_dir;
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    s.looks.push_back(look_at(std::string(dirs.substr(0, end))));
    dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
  }
  if (extra_ca_file && !extra_ca_file->empty()) s.looks.push_back(look_at(*extra_ca_file));
  return s;
}

struct SharedStore {
  TrustSources sources;
  X509_STORE* store;  // one reference held here
};

// Made on first use and never destroyed (transports may still make connections during exit).
struct StoreCache {
  std::mutex mutex;        // guards `stores`
  std::mutex make_mutex;   // one store made at a time: a second caller for it waits and shares it
  std::vector<SharedStore> stores;  // the most recently made last
};
StoreCache& cache() {
  static auto* c = new StoreCache();
  return *c;
}

// Kept stores: one per trust setting in use, a few at most.
constexpr std::size_t stores_kept = 8;

X509_STORE* find(StoreCache& c, const TrustSources& sources) {
  std::lock_guard lock(c.mutex);
  for (const auto& s : c.stores) {
    if (s.sources == sources) {
      X509_STORE_up_ref(s.store);
      return s.store;
    }
  }
  return nullptr;
}

}  // namespace

x509_store_st* shared_trust_store(const std::optional<std::string>& extra_ca_file) {
  StoreCache& c = cache();
  TrustSources sources = current_sources(extra_ca_file);
  if (X509_STORE* found = find(c, sources)) return found;
  std::lock_guard make_lock(c.make_mutex);
  if (X509_STORE* found = find(c, sources)) return found;
  X509_STORE* store = new_trust_store(extra_ca_file);
  if (!store) return nullptr;
  X509_STORE_up_ref(store);  // the cache's reference
  X509_STORE* dropped = nullptr;
  {
    std::lock_guard lock(c.mutex);
    // A store of the same extra file made from files that changed since is not asked for again.
    std::erase_if(c.stores, [&](SharedStore& s) {
      if (s.sources.extra != sources.extra) return false;
      X509_STORE_free(s.store);
      return true;
    });
    if (c.stores.size() >= stores_kept) {
      dropped = c.stores.front().store;
      c.stores.erase(c.stores.begin());
    }
    c.stores.push_back(SharedStore{std::move(sources), store});
  }
  if (dropped) X509_STORE_free(dropped);
  return store;
}

}  // namespace engine::helper::tls
