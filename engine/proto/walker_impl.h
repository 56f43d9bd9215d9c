// Private to engine/proto: the walker's full result, for the decoder.
#pragma once

#include <expected>
#include <string_view>

#include "engine/proto/codec.h"

namespace engine::proto {

struct WalkResult {
  bool unknown_fields = false;  // some field was skipped as unknown
  int nesting = 0;              // messages and groups inside one another, the outermost not counted
};

// libprotobuf writes its own complaints to stderr; this sends them to the engine's log instead.
void install_library_log_handler();

std::expected<WalkResult, DecodeError> walk(const google::protobuf::Descriptor& type, std::string_view bytes);

// The same walk without its quick way for valid input: every field through the full rules. For the
// tests that hold the two to the same answers.
std::expected<WalkResult, DecodeError> walk_in_full(const google::protobuf::Descriptor& type, std::string_view bytes);

}  // namespace engine::proto
