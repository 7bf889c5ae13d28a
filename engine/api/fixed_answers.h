// Answers that do not come from an operation's own steps.

#ifndef TOLVA_ENGINE_API_FIXED_ANSWERS_H_
#define TOLVA_ENGINE_API_FIXED_ANSWERS_H_

#include "engine/host/status.h"

namespace tolva {

// The service object is gone: the run is ending.
inline Status ServerClosing() {
  return Status(StatusCode::kUnavailable, "server is closing");
}

// Methods the engine does not serve, with or without a service object.
inline Status NotImplementedYet() {
  return Status(StatusCode::kUnimplemented, "This method is not implemented yet");
}

// The remote-target methods.
inline Status NotSupportedOnWindows() {
  return Status(StatusCode::kUnimplemented, "Feature not supported for Windows");
}

// An operation whose subsystem is not built yet: after its part of the
// prologue it answers 12 with an empty text, as an operation without an
// implementation does. The arguments are those the operation will take.
template <typename... Arguments>
Status NotBuilt(const Arguments&...) {
  return Status(StatusCode::kUnimplemented, "");
}

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_FIXED_ANSWERS_H_
