// The macOS build's readers over the real system (built on Apple only; the Linux build answers
// with the stand-in in system_info.cpp).
#ifdef __APPLE__

#include <fstream>
#include <iterator>
#include <string>

#include <sys/sysctl.h>
#include <sys/time.h>
#include <unistd.h>

#include "engine-native/system_info/system_info.h"

namespace engine_native::system_info {
namespace {

class RealMacSystemSource final : public MacSystemSource {
 public:
  std::optional<std::string> read_file(std::string_view path) override {
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in) return std::nullopt;
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return content;
  }

  std::optional<std::string> sysctl_value(std::string_view name) override {
    int mib[CTL_MAXNAME] = {};
    // Goes in as the capacity of mib, counted in integers, and comes back as the number of
    // components filled in, which both sysctl calls below need.
    std::size_t length = CTL_MAXNAME;
    if (::sysctlnametomib(std::string(name).c_str(), mib, &length) != 0) return std::nullopt;
    std::size_t size = 0;
    // With a null buffer, sysctl only reports the size needed.
    if (::sysctl(mib, static_cast<unsigned>(length), nullptr, &size, nullptr, 0) != 0) return std::nullopt;
    std::string value(size, '\0');
    if (::sysctl(mib, static_cast<unsigned>(length), value.data(), &size, nullptr, 0) != 0) return std::nullopt;
    // The second call sets size to the bytes really copied, which can be fewer than first
    // reported; without the cut, padding NULs would stay at the end.
    value.resize(size);
    return value;
  }

  std::optional<std::array<std::uint8_t, 16>> host_uuid() override {
    std::array<std::uint8_t, 16> bytes{};
    struct timespec wait = {0, 0};
    if (::gethostuuid(bytes.data(), &wait) != 0) return std::nullopt;
    return bytes;
  }
};

}  // namespace

SystemInfo& current_system_info() {
  // Both objects are created on the first call and never freed, so the returned reference stays
  // usable during program exit. The source comes first because MacSystemInfo keeps a reference to
  // it.
  static auto* source = new RealMacSystemSource();
  static auto* info = new MacSystemInfo(*source);
  return *info;
}

}  // namespace engine_native::system_info

#endif  // __APPLE__
