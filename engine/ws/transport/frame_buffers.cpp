#include "engine/ws/transport/frame_buffers.h"

#include <utility>

#include "engine/util/string_pool.h"

namespace engine::ws::transport {
namespace {

// Never destroyed: a read or a consumer may still run while the process exits.
util::StringPool& kept() {
  static auto* pool = new util::StringPool(kept_frame_buffers, kept_frame_buffer_capacity);
  return *pool;
}

}  // namespace

std::string take_frame_buffer() { return kept().take(); }

void give_back_frame_buffer(std::string&& buffer) noexcept { kept().give_back(std::move(buffer)); }

std::size_t kept_frame_buffer_count() noexcept { return kept().size(); }

}  // namespace engine::ws::transport
