// Storage for received frames, handed back by whoever is done with a frame's bytes and taken again
// by the next read: once warm, a frame costs no allocation on its way from the socket to the
// protocol side. Any thread.
//
//   std::string frame = take_frame_buffer();   // empty, with the capacity of a frame gone before
//   frame.assign(bytes, size);
//   ...                                          // the frame moves on, owned like any string
//   give_back_frame_buffer(std::move(frame));   // its bytes are no longer of use to anyone
//
// Only the storage travels: a string handed back is owned by nobody else (it was moved, never
// shared), so a frame in use can never see its bytes change.
#pragma once

#include <cstddef>
#include <string>

namespace engine::ws::transport {

// The most buffers kept at a time, and the largest capacity kept: a buffer grown by a rare large
// frame is freed instead.
inline constexpr std::size_t kept_frame_buffers = 64;
inline constexpr std::size_t kept_frame_buffer_capacity = std::size_t{16} << 10;

// An empty string, with the storage of a buffer given back when one is kept.
std::string take_frame_buffer();
// Keeps the storage of `buffer` (emptied) for a later frame, when there is room and it is not too
// large; otherwise `buffer` is left as it was, to go with its owner.
void give_back_frame_buffer(std::string&& buffer) noexcept;
// How many buffers are kept now.
std::size_t kept_frame_buffer_count() noexcept;

}  // namespace engine::ws::transport
