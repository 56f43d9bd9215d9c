// Text buffers for telemetry records, reused instead of freed. A record is written on the thread
// that finished the request (an event loop's, at one record per request) and read by the telemetry
// worker on another: were each text made and freed anew, every request would pay an allocation
// on its own thread and a free on the worker's, the two contending for the allocator's locks. So
// the worker gives each text back once it has read it, and the writers write the next records
// into those same buffers.
//
//   std::string text = take_record_buffer();   // empty; keeps the room of an earlier record
//   write_record(text);
//   (void)client.submit(BeaconType::Request, std::move(text));
//   …                                           // on the worker, once read:
//   give_back_record_buffer(std::move(data));   // a batch of them: give_back_record_buffers
//
// A thread takes and returns buffers a batch at a time from one process-wide pool, so the pool's
// lock is taken once per batch. The pool keeps a bounded number of buffers of a bounded size; what
// it has no room for is freed as any string, and a writer finding it empty gets a new string.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace engine::api::beacon {

// Buffers the pool keeps at most, beside what writers hold in hand; a little more than the
// telemetry channel holds, so that a full channel's worth comes back.
inline constexpr std::size_t record_pool_limit = 1024;
// Buffers larger than this are not kept (a rare record with a large body would otherwise pin its
// room for good).
inline constexpr std::size_t record_buffer_limit = 4096;
// Buffers a thread takes from the pool in one go, and holds in hand at most.
inline constexpr std::size_t record_hand_size = 32;

// An empty string, with the room of an earlier record when the pool had one.
std::string take_record_buffer();

// Hands a record's text back for reuse, into this thread's hand (its next take gets it first).
void give_back_record_buffer(std::string&& buffer);

// Hands every buffer of `buffers` back to the pool under one lock, and empties `buffers` (whose own
// room stays): the worker's way, a read batch at a time.
void give_back_record_buffers(std::vector<std::string>& buffers);

// Buffers in the pool now (not those in hand); for tests.
std::size_t pooled_record_buffers();

}  // namespace engine::api::beacon
