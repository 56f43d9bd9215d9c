// Test support: a fake Node-API host. Tests install a table whose entries are the lambdas they
// need (the rest stay stubs) and record what the module asked of the host.
#pragma once

#include <string>
#include <vector>

#include "binding/node_api.h"

namespace binding::testing {

// A table of stubs (every call faults "Node-API symbol has not been loaded").
NodeApi stub_node_api();

// Installs `table` for the scope's life and restores the previous table afterwards.
class ScopedNodeApi {
 public:
  explicit ScopedNodeApi(const NodeApi& table) : saved_(node_api()) { install_node_api(table); }
  ~ScopedNodeApi() { install_node_api(saved_); }
  ScopedNodeApi(const ScopedNodeApi&) = delete;
  ScopedNodeApi& operator=(const ScopedNodeApi&) = delete;

 private:
  NodeApi saved_;
};

}  // namespace binding::testing
