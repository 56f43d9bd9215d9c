#include "engine/integrations/crash_event.h"

#include <mutex>
#include <random>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/log/line_format.h"

namespace engine::integrations {
namespace json = boost::json;

const char* crash_level_name(CrashLevel level) noexcept {
  switch (level) {
    case CrashLevel::debug: return "debug";
    case CrashLevel::info: return "info";
    case CrashLevel::warning: return "warning";
    case CrashLevel::error: return "error";
    case CrashLevel::fatal: return "fatal";
  }
  return "error";
}

std::string new_event_id() {
  static std::mutex mutex;
  static std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::uint64_t hi, lo;
  {
    std::lock_guard lock(mutex);
    hi = engine();
    lo = engine();
  }
  // Version 4, variant 1.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return fmt::format("{:016x}{:016x}", hi, lo);
}

namespace {

std::string rfc3339_utc(WallTime time) { return engine::log::format_rfc3339(time, 0); }

std::string hex_address(std::uintptr_t address) { return fmt::format("0x{:x}", address); }

json::object frame_json(const StackFrame& frame) {
  json::object out;
  out["instruction_addr"] = hex_address(frame.address);
  if (!frame.function.empty()) out["function"] = frame.function;
  if (!frame.module.empty()) out["module"] = frame.module;
  return out;
}

}  // namespace

std::string event_json(const CrashEvent& event) {
  json::object out;
  out["event_id"] = event.event_id;
  out["timestamp"] = rfc3339_utc(event.timestamp);
  out["platform"] = "native";
  out["level"] = crash_level_name(event.level);
  if (!event.message.empty()) out["message"] = event.message;
  if (!event.release.empty()) out["release"] = event.release;
  if (!event.environment.empty()) out["environment"] = event.environment;
  if (event.server_name) out["server_name"] = *event.server_name;

  if (event.exception) {
    const auto& e = *event.exception;
    json::array frames;
    for (const auto& f : e.frames) frames.push_back(frame_json(f));
    out["exception"] = json::object{
        {"type", e.type},
        {"value", e.value},
        {"mechanism", json::object{{"type", e.mechanism}, {"handled", e.handled}}},
        {"stacktrace", json::object{{"frames", std::move(frames)}}},
    };
  }

  json::object tags;
  for (const auto& [k, v] : event.tags) tags[k] = v;
  out["tags"] = std::move(tags);

  json::array breadcrumbs;
  for (const auto& b : event.breadcrumbs) {
    breadcrumbs.push_back(json::object{{"timestamp", rfc3339_utc(b.timestamp)},
                                       {"category", b.category},
                                       {"message", b.message},
                                       {"level", crash_level_name(b.level)}});
  }
  out["breadcrumbs"] = std::move(breadcrumbs);

  const auto& c = event.contexts;
  out["contexts"] = json::object{
      {"os", json::object{{"name", c.os.name}, {"version", c.os.version}, {"kernel_version", c.os.kernel_version}}},
      {"device", json::object{{"arch", c.device.arch},
                              {"processor_count", c.device.processor_count},
                              {"memory_size", c.device.memory_size}}},
      {"runtime", json::object{{"name", c.runtime.name}, {"version", c.runtime.version}}},
  };

  json::array modules;
  for (const auto& m : event.modules) {
    modules.push_back(json::object{{"code_file", m.path}, {"image_addr", hex_address(m.start)}, {"image_size", m.size}});
  }
  out["modules"] = std::move(modules);
  return json::serialize(out);
}

}  // namespace engine::integrations
