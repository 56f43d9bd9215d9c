// Test helper: the protoc-made fixtures in engine/proto/testdata/ (CTest names the source tree in
// MC_SOURCE_DIR; without it, the folder the program runs in).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>

#include "engine/proto/descriptors.h"

namespace engine::proto::testing {

inline std::filesystem::path testdata() {
  const char* root = std::getenv("MC_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "engine/proto/testdata";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The message type a fixture file holds, by its name: the envelope's own types or the gateway's.
inline const google::protobuf::Descriptor* fixture_type(const std::string& name) {
  const bool envelope = name == "APIResponse" || name == "Error" || name == "Heartbeat";
  return find_message_descriptor((envelope ? "gateway." : "zq.quote.gateway.") + name);
}

}  // namespace engine::proto::testing
