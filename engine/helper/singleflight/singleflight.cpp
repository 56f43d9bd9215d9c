#include "engine/helper/singleflight/singleflight.h"

namespace engine::helper::singleflight {

std::string_view error_name(SingleFlightError error) noexcept {
  switch (error) {
    case SingleFlightError::LeaderDropped:
      return "LeaderDropped";
    case SingleFlightError::Timeout:
      return "Timeout";
  }
  return "Timeout";
}

}  // namespace engine::helper::singleflight
