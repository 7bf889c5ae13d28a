#include "engine/host/engine_instance.h"

namespace tolva {
namespace {

constexpr wchar_t kInstanceMutexName[] = L"Global\\TolvaServerInstance";

}  // namespace

EngineInstance::EngineInstance() : mutex_(CreateMutexW(nullptr, FALSE, kInstanceMutexName)) {
  if (!mutex_) return;
  // Owning it, not only finding it, decides: an engine that ended without
  // closing its handle has abandoned the mutex, which the next one takes.
  DWORD taken = WaitForSingleObject(mutex_, 0);
  held_ = taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
}

EngineInstance::~EngineInstance() {
  if (!mutex_) return;
  if (held_) ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

}  // namespace tolva
