// CodeOf: the code of the engine error that an action raises, or 0 when it raises none (any
// other exception passes through to the test).
#pragma once

#include <cstdint>

#include "engine/support/EngineError.h"

namespace vellum::testing {

template <typename F>
uint16_t CodeOf(F&& action) {
  try {
    action();
  } catch (const EVellumEngineError& e) {
    return static_cast<uint16_t>(e.ErrorCode);
  }
  return 0;
}

}  // namespace vellum::testing
