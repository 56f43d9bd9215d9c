#include "engine/runtime/fault.h"

namespace engine {

void fault(std::string text, std::source_location where) { throw Fault(std::move(text), where); }

}  // namespace engine
