// The device and platform facts the application asks for (device id, model, host name, platform
// name, operating-system version), from the readers of the platform the engine runs on. Readers
// never fail except the host name (a failing system call is a fault); each call reads afresh.
#pragma once

#include <string>
#include <string_view>

#include "engine-native/system_info/mac.h"

namespace engine_native::system_info {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual std::string device_id() = 0;
  virtual std::string device_model() = 0;
  virtual std::string device_name() = 0;
  virtual std::string platform_name() = 0;
  virtual std::string system_version() = 0;
};

// The readers of this build: the macOS readers over the real system on Apple, the Linux stand-in
// elsewhere. Never destroyed.
SystemInfo& current_system_info();

// The host name (gethostname with a buffer of the system's maximum plus one byte, up to the first
// NUL); the empty text when it is not UTF-8. A failing call is a fault.
std::string host_name();

// macOS: the three readers over `source`, the host name, "macos".
class MacSystemInfo final : public SystemInfo {
 public:
  explicit MacSystemInfo(MacSystemSource& source) : source_(source) {}
  std::string device_id() override { return read_host_uuid(source_); }
  std::string device_model() override { return read_hw_model(source_); }
  std::string device_name() override { return host_name(); }
  std::string platform_name() override { return "macos"; }
  std::string system_version() override { return read_product_version(source_); }

 private:
  MacSystemSource& source_;
};

// The Linux stand-in: the device id from the machine id file as a 36-character upper-case UUID
// text (the empty text when the file is missing or not 32 hexadecimal digits), the model from the
// DMI product name (trailing white space dropped; empty when unreadable), "linux", and the kernel
// release (uname) as the system version ("unknown" when it cannot be read).
class LinuxSystemInfo final : public SystemInfo {
 public:
  struct Paths {
    std::string machine_id = "/etc/machine-id";
    std::string product_name = "/sys/class/dmi/id/product_name";
  };
  LinuxSystemInfo() = default;
  explicit LinuxSystemInfo(Paths paths) : paths_(std::move(paths)) {}
  std::string device_id() override;
  std::string device_model() override;
  std::string device_name() override { return host_name(); }
  std::string platform_name() override { return "linux"; }
  std::string system_version() override;

 private:
  Paths paths_;
};

}  // namespace engine_native::system_info
