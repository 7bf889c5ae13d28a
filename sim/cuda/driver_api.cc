// The CUDA driver API over the simulated GPU: device handles, the primary
// context's retain count, raw device memory and pointer attributes.

#include <cstring>

#include "cuda/cuda.h"
#include "sim/cuda/sim_gpu.h"

using sim::cuda::DeviceMemory;
using sim::cuda::SimGpu;

namespace {

using sim::cuda::Gpu;

// A nonzero result from TakeFault leaves the enclosing function at once with that code, so the
// macro has to come before any lock, look-up or count change; on zero the call goes on as normal.
#define TAKE_FAULT(api) \
  if (int fault_ = Gpu().TakeFault(api)) return static_cast<CUresult>(fault_);

}  // namespace

extern "C" {

CUresult cuInit(unsigned int) {
  TAKE_FAULT("cuInit");
  return Gpu().DeviceCount() ? CUDA_SUCCESS : CUDA_ERROR_INVALID_DEVICE;
}

CUresult cuGetErrorString(CUresult error, const char** text) {
  switch (error) {
    case CUDA_SUCCESS:
      *text = "no error";
      break;
    case CUDA_ERROR_INVALID_VALUE:
      *text = "invalid argument";
      break;
    case CUDA_ERROR_OUT_OF_MEMORY:
      *text = "out of memory";
      break;
    case CUDA_ERROR_INVALID_DEVICE:
      *text = "invalid device ordinal";
      break;
    case CUDA_ERROR_INVALID_CONTEXT:
      *text = "invalid device context";
      break;
    case CUDA_ERROR_NOT_SUPPORTED:
      *text = "operation not supported";
      break;
    default:
      *text = "unknown error";
      break;
  }
  // The call itself succeeds for a code it does not know; only the text says so.
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  TAKE_FAULT("cuDeviceGet");
  // The handle is the ordinal itself, which is why the retain and release calls below can look the
  // device up with it directly.
  if (!Gpu().Device(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  TAKE_FAULT("cuDevicePrimaryCtxRetain");
  // Held to the end of the call, so the look-up and the change of the count are one step to others
  // taking this lock.
  auto lock = Gpu().Lock();
  sim::cuda::DeviceInfo* d = Gpu().Device(device);
  if (!d) return CUDA_ERROR_INVALID_DEVICE;
  // The context handed back is the address of the device's own record, so each retain of one
  // device yields the same handle.
  ++d->primary_retains;
  *context = reinterpret_cast<CUcontext>(d);
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease(CUdevice device) {
  TAKE_FAULT("cuDevicePrimaryCtxRelease");
  auto lock = Gpu().Lock();
  sim::cuda::DeviceInfo* d = Gpu().Device(device);
  if (!d) return CUDA_ERROR_INVALID_DEVICE;
  // Keeps the count from passing below zero: after one retain and one release, a second release
  // stops here.
  if (d->primary_retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  --d->primary_retains;
  return CUDA_SUCCESS;
}

CUresult cuMemAlloc(CUdeviceptr* device_ptr, size_t size) {
  TAKE_FAULT("cuMemAlloc");
  // Refused before Allocate, so that a zero address below can only mean that no space was
  // reserved.
  if (size == 0) return CUDA_ERROR_INVALID_VALUE;
  uint64_t at = Gpu().memory().Allocate(size, DeviceMemory::Kind::kAllocation);
  if (!at) return CUDA_ERROR_OUT_OF_MEMORY;
  *device_ptr = at;
  return CUDA_SUCCESS;
}

CUresult cuMemFree(CUdeviceptr device_ptr) {
  TAKE_FAULT("cuMemFree");
  return Gpu().memory().Free(device_ptr, DeviceMemory::Kind::kAllocation)
             ? CUDA_SUCCESS
             : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  TAKE_FAULT("cuPointerGetAttribute");
  // A length of 1 makes an address anywhere inside a range good enough, not just its start.
  auto r = Gpu().memory().Find(ptr, 1);
  if (!r) return CUDA_ERROR_INVALID_VALUE;
  switch (attribute) {
    case CU_POINTER_ATTRIBUTE_P2P_TOKENS: {
      // The first token is the start of the range and not `ptr`, so every address within one
      // allocation reports the same pair.
      CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{r->device, 1};
      std::memcpy(data, &tokens, sizeof(tokens));
      return CUDA_SUCCESS;
    }
    case CU_POINTER_ATTRIBUTE_SYNC_MEMOPS: {
      // Only bit 0 is reported, the one cuPointerSetAttribute sets or clears.
      int v = static_cast<int>(r->flags & 1);
      std::memcpy(data, &v, sizeof(v));
      return CUDA_SUCCESS;
    }
    default:
      return CUDA_ERROR_NOT_SUPPORTED;
  }
}

CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attribute, CUdeviceptr ptr) {
  TAKE_FAULT("cuPointerSetAttribute");
  if (attribute != CU_POINTER_ATTRIBUTE_SYNC_MEMOPS) return CUDA_ERROR_NOT_SUPPORTED;
  auto r = Gpu().memory().Find(ptr, 1);
  // Stricter than the getter: the flag belongs to the whole range, so it is set only through the
  // first address. With a range at A, A + 8 can be read but not set.
  if (!r || r->device != ptr) return CUDA_ERROR_INVALID_VALUE;
  Gpu().memory().SetFlags(ptr, *static_cast<const int*>(value) ? 1u : 0u);
  return CUDA_SUCCESS;
}

}  // extern "C"

// The library's sources are compiled together: the macro is this file's own.
#undef TAKE_FAULT
