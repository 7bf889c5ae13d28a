// The answer to a change whose configuration could not be saved. The change
// is taken back first, so the engine runs as the saved configuration says:
// a change answered as done but missing from the file would be gone after
// the next start, with whatever was written to it.

#ifndef TOLVA_ENGINE_API_CONFIG_NOT_SAVED_H_
#define TOLVA_ENGINE_API_CONFIG_NOT_SAVED_H_

#include "engine/host/status.h"

namespace tolva {

inline constexpr char kConfigNotSavedText[] = "Failed to save config";

inline Status ConfigNotSaved() {
  return Status(StatusCode::kInternal, kConfigNotSavedText);
}

}  // namespace tolva

#endif  // TOLVA_ENGINE_API_CONFIG_NOT_SAVED_H_
