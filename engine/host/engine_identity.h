// The engine's identity: the uuid pair of its configuration, made once when
// the configuration is first created.

#ifndef TOLVA_ENGINE_HOST_ENGINE_IDENTITY_H_
#define TOLVA_ENGINE_HOST_ENGINE_IDENTITY_H_

#include <cstdint>

namespace tolva {

struct EngineIdentity {
  uint64_t uuid_low = 0;
  uint64_t uuid_high = 0;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_ENGINE_IDENTITY_H_
