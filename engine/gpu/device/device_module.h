// What the device modules share: their announcement to the image, and the
// device-side views of memory that device code uses in place of plain
// device pointers on this platform.

#ifndef TOLVA_ENGINE_GPU_DEVICE_DEVICE_MODULE_H_
#define TOLVA_ENGINE_GPU_DEVICE_DEVICE_MODULE_H_

#include <cstddef>
#include <cstdint>

#include <cuda/cuda_sim.h>

namespace tolva::device {

using ModuleRegistration = void (*)(void** image);
// Called once per module at process start; the last one registers the image.
bool AnnounceModule(ModuleRegistration registration);

// Device code's view of `T` at a device address.
template <typename T>
T* At(uint64_t device_address) {
  return static_cast<T*>(sim::cuda::DeviceView(device_address, sizeof(T)));
}

// Device code's view of a variable of its own module, by its name.
template <typename T>
T* Var(const char* name) {
  return static_cast<T*>(sim::cuda::SymbolView(name, sizeof(T)));
}

}  // namespace tolva::device

#endif  // TOLVA_ENGINE_GPU_DEVICE_DEVICE_MODULE_H_
