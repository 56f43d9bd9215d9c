#include "engine/ws/transport/frame_buffers.h"

#include <array>
#include <mutex>
#include <utility>

namespace engine::ws::transport {
namespace {

struct Kept {
  std::mutex mutex;
  std::array<std::string, kept_frame_buffers> buffers;
  std::size_t count = 0;
};

// Never destroyed: a read or a consumer may still run while the process exits.
Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

}  // namespace

std::string take_frame_buffer() {
  std::string out;
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.count != 0) out.swap(k.buffers[--k.count]);
  return out;
}

void give_back_frame_buffer(std::string&& buffer) noexcept {
  // A short string lives inside the object: nothing to keep.
  if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > kept_frame_buffer_capacity) return;
  buffer.clear();
  std::string taken;
  taken.swap(buffer);
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  // When every place is taken, `taken` is freed on the way out, after the unlock.
  if (k.count == k.buffers.size()) return;
  k.buffers[k.count++].swap(taken);
}

std::size_t kept_frame_buffer_count() noexcept {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  return k.count;
}

}  // namespace engine::ws::transport
