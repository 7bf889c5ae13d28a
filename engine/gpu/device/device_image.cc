// Registration of the linked device image: each of the three modules
// announces itself when the process starts; once all have, the image is
// registered with the runtime, each module registers its kernels and
// variables, registration is closed, and the image is unregistered at exit.

#include "engine/gpu/device/device_module.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <cuda/cuda_registration.h>

namespace tolva::device {
namespace {

constexpr size_t kModules = 3;  // gpu_if, gpu_queue, flush_dma

struct Image {
  std::mutex mu;
  std::vector<ModuleRegistration> modules;
  void** handle = nullptr;
};

Image& TheImage() {
  static Image* image = new Image();
  return *image;
}

void Unregister() {
  __cudaUnregisterFatBinary(TheImage().handle);
}

}  // namespace

bool AnnounceModule(ModuleRegistration registration) {
  Image& image = TheImage();
  std::lock_guard lock(image.mu);
  image.modules.push_back(registration);
  if (image.modules.size() == kModules) {
    image.handle = __cudaRegisterFatBinary("tolva_raid");
    for (ModuleRegistration r : image.modules) r(image.handle);
    __cudaRegisterFatBinaryEnd(image.handle);
    std::atexit(Unregister);
  }
  return true;
}

}  // namespace tolva::device
