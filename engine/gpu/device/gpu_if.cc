// Device module gpu_if: the consistency-check event list, and two small
// kernels the host never launches (pointer read, doorbell write).

#include <cuda/cuda_registration.h>

#include "engine/gpu/device/device_image.h"
#include "engine/gpu/device/device_module.h"

namespace tolva::device {

// Only the addresses of these one-byte objects matter here: they are the handles registered below
// with the real sizes, 4 bytes and kCcEventListSize.
const char cc_event_nr = 0;
const char cc_event_list = 0;

// The empty bodies give KernelHandle an address; ReadPtrEntry and SetDblEntry do the copying.
void read_ptr(uint32_t*, uint32_t*) {}
void set_dbl(uint32_t*, uint32_t) {}

namespace {

void ReadPtrEntry(void** args) {
  // args[0] points at the argument, not at the data, so the device address is read out of it
  // first.
  uint64_t from = *static_cast<uint64_t*>(args[0]);
  uint64_t to = *static_cast<uint64_t*>(args[1]);
  *At<uint32_t>(to) = *At<uint32_t>(from);
}

void SetDblEntry(void** args) {
  uint64_t doorbell = *static_cast<uint64_t*>(args[0]);
  *At<uint32_t>(doorbell) = *static_cast<uint32_t*>(args[1]);
}

void RegisterGpuIf(void** image) {
  // Byte sizes matching what the entries read: 8 for an address, 4 for the word.
  const size_t two_pointers[] = {8, 8};
  const size_t pointer_and_word[] = {8, 4};
  __cudaRegisterFunction(image, KernelHandle(&read_ptr), "read_ptr", ReadPtrEntry, 2, two_pointers,
                         0);
  __cudaRegisterFunction(image, KernelHandle(&set_dbl), "set_dbl", SetDblEntry, 2, pointer_and_word,
                         0);
  __cudaRegisterVar(image, &cc_event_nr, "cc_event_nr", 4, 0);
  __cudaRegisterVar(image, &cc_event_list, "cc_event_list", kCcEventListSize, 0);
}

const bool kGpuIfAnnounced = AnnounceModule(RegisterGpuIf);

}  // namespace
}  // namespace tolva::device
