/*
 * Forwards calls from the engine core to functions installed at run time, with a fallback while
 * none is installed. Three hooks are single atomic pointers, stored with release and loaded with
 * acquire. The portfolio flag must also remember a value that arrives early, so its hook and
 * pending value are guarded together by a mutex.
 */
#include "engine/app/services.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

#include "engine/log/log.h"

namespace engine::app {
namespace {

ApiKeyPair no_api_key(AppKind kind, Env env) {
  LOG_WARN("engine::app", "empty api key for {} & {}", edition_kind_name(kind), env_name(env));
  return {};
}

std::atomic<ApiKeyForFn> api_key_for_hook{nullptr};
std::atomic<StartBeaconFn> start_beacon_hook{nullptr};
std::atomic<PlatformFactsFn> platform_facts_hook{nullptr};

// The portfolio flag given before the reactive app state installed its hook, handed over then.
std::mutex portfolio_mutex;
SetPortfolioConfigFn portfolio_hook = nullptr;
// Empty means no flag is waiting, which differs from a waiting false. A newer flag overwrites an
// older one.
std::optional<bool> pending_portfolio_flag;

// Gives an empty text when the file cannot be opened or its first line is blank.
std::string first_line_of(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

PlatformFacts linux_platform_facts() {
  PlatformFacts facts;
  facts.device.id = first_line_of("/etc/machine-id");
  // Zero-filled and passed as one byte shorter, so a name cut to fit still ends in a null
  // character.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) facts.device.name = host;
  facts.device.model = first_line_of("/sys/class/dmi/id/product_name");
  facts.os.name = "linux";
  struct utsname uts {};
  if (::uname(&uts) == 0) facts.os.version = uts.release;
  return facts;
}

}  // namespace

void install_api_key_for(ApiKeyForFn fn) noexcept { api_key_for_hook.store(fn, std::memory_order_release); }

ApiKeyPair api_key_for(AppKind kind, Env env) {
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // swaps the hook in between.
  auto fn = api_key_for_hook.load(std::memory_order_acquire);
  return fn != nullptr ? fn(kind, env) : no_api_key(kind, env);
}

void install_start_beacon(StartBeaconFn fn) noexcept { start_beacon_hook.store(fn, std::memory_order_release); }

void start_beacon(const BeaconConfig& config) {
  if (auto fn = start_beacon_hook.load(std::memory_order_acquire)) fn(config);
}

void install_set_portfolio_config(SetPortfolioConfigFn fn) {
  std::lock_guard lock(portfolio_mutex);
  portfolio_hook = fn;
  // Installing null leaves a waiting flag in place for the next hook. The hook runs with the mutex
  // held, so it must not call back into either portfolio function.
  if (fn != nullptr && pending_portfolio_flag) {
    fn(*pending_portfolio_flag);
    pending_portfolio_flag.reset();
  }
}

void set_portfolio_config(bool server_achieves_pl) {
  // Testing the hook and storing the flag form one step; otherwise a hook installed between them
  // would miss the flag.
  std::lock_guard lock(portfolio_mutex);
  if (portfolio_hook != nullptr)
    portfolio_hook(server_achieves_pl);
  else
    pending_portfolio_flag = server_achieves_pl;
}

void install_platform_facts(PlatformFactsFn fn) noexcept { platform_facts_hook.store(fn, std::memory_order_release); }

PlatformFacts platform_facts() {
  auto fn = platform_facts_hook.load(std::memory_order_acquire);
  return fn != nullptr ? fn() : linux_platform_facts();
}

}  // namespace engine::app
