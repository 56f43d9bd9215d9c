#include "engine/app/app_info.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "engine/app/language.h"
#include "engine/runtime/fault.h"

namespace engine::app {
namespace {

struct KindRow {
  std::string_view bundle_id;
  std::string_view product;
  std::string_view edition;
};

constexpr KindRow kind_rows[] = {
    {"Unknown", "Unknown", "unknown"},
    {"global.tessaro.app.desktop", "Tessaro Pro", "pro"},
    {"global.tessaro.pellion.desktop", "Pellion Trading Terminal", "qrn"},
};

constexpr std::string_view env_names[] = {"canary", "sit", "pre", "prod"};

const KindRow& row(AppKind kind) noexcept { return kind_rows[static_cast<std::size_t>(kind)]; }

// The set-once cell. The record is never freed: readers hold plain references for the life of the
// process.
std::atomic<const AppInfo*> published{nullptr};

}  // namespace

std::string_view env_name(Env env) noexcept { return env_names[static_cast<std::size_t>(env)]; }
std::string_view edition_kind_name(AppKind kind) noexcept { return row(kind).edition; }
std::string_view product_name(AppKind kind) noexcept { return row(kind).product; }
std::string_view builtin_bundle_id(AppKind kind) noexcept { return row(kind).bundle_id; }

std::expected<AppKind, std::string> parse_edition_kind(std::string_view text) {
  for (auto kind : {AppKind::Unknown, AppKind::Pro, AppKind::Qrn})
    if (eq_ignore_ascii_case(text, edition_kind_name(kind))) return kind;
  return std::unexpected(std::string("Matching variant not found"));
}

bool publish_app_info(AppInfo info) {
  auto fresh = std::make_unique<const AppInfo>(std::move(info));
  const AppInfo* expected = nullptr;
  if (!published.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire))
    return false;
  fresh.release();  // owned by the cell for the life of the process
  return true;
}

const AppInfo& app_info() {
  const AppInfo* info = published.load(std::memory_order_acquire);
  if (info == nullptr) fault("app is not initialized");
  return *info;
}

AppKind app_kind() { return app_info().kind; }
Env app_env() { return app_info().env; }

std::string app_name_of(const AppInfo& info) {
  if (!info.brand_name.empty()) return info.brand_name;
  return std::string(product_name(info.kind));
}

std::string app_name() { return app_name_of(app_info()); }

bool is_qrn_edition() {
  // A function-local static: computed once, concurrent first users wait, and a first use that
  // faults leaves it uncomputed so a later use tries again.
  static const bool qrn = app_kind() == AppKind::Qrn;
  return qrn;
}

std::string_view engine_name_version_init() {
  static const std::string release = fmt::format("{}@{}", engine_name, engine_version);
  return release;
}

}  // namespace engine::app
