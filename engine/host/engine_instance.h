// At most one engine runs on a machine: a second one would load the same
// configuration and undo the first one's saves. A run holds the machine-wide
// named mutex "Global\TolvaServerInstance" for as long as it lasts; a process
// that ends, however it ends, lets go of it.

#ifndef TOLVA_ENGINE_HOST_ENGINE_INSTANCE_H_
#define TOLVA_ENGINE_HOST_ENGINE_INSTANCE_H_

#include <windows.h>

namespace tolva {

class EngineInstance {
 public:
  // Tries to take the machine's engine instance at once.
  EngineInstance();
  ~EngineInstance();
  EngineInstance(const EngineInstance&) = delete;
  EngineInstance& operator=(const EngineInstance&) = delete;

  // False when another engine holds it (or the mutex could not be made).
  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_HOST_ENGINE_INSTANCE_H_
