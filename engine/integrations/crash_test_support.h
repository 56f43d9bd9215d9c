// Shared by the crash-report tests.
#pragma once

#include "engine/app/app_info.h"

namespace engine::integrations {

// Publishes the application description the reports read. Set once per process, so a later call
// keeps what the first one published.
inline void publish_test_app_info() {
  app::AppInfo info;
  info.version = "1.0.0";
  info.kind = app::AppKind::Pro;
  info.env = app::Env::Sit;
  info.device = app::DeviceInfo{"device-1", "host", "model"};
  app::publish_app_info(info);
}

}  // namespace engine::integrations
