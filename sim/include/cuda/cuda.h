// The CUDA driver API calls that the GPU host makes: the device handle, its
// primary context, raw device memory and pointer attributes.

#ifndef TOLVA_SIM_INCLUDE_CUDA_CUDA_H_
#define TOLVA_SIM_INCLUDE_CUDA_CUDA_H_

#include <cstddef>
#include <cstdint>

extern "C" {

// Declares the driver API with C linkage: a call returns a CUresult and hands its results back
// through pointer arguments. cuInit comes first, then cuDeviceGet turns an ordinal into the handle
// that the primary context calls take. Device addresses are integers here, while the runtime calls
// take them as pointers.
enum CUresult {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_UNKNOWN = 999,
};

typedef int CUdevice;
typedef struct CUctx_st* CUcontext;
typedef unsigned long long CUdeviceptr;

enum CUpointer_attribute {
  CU_POINTER_ATTRIBUTE_CONTEXT = 1,
  CU_POINTER_ATTRIBUTE_MEMORY_TYPE = 2,
  CU_POINTER_ATTRIBUTE_DEVICE_POINTER = 3,
  CU_POINTER_ATTRIBUTE_HOST_POINTER = 4,
  CU_POINTER_ATTRIBUTE_P2P_TOKENS = 5,
  CU_POINTER_ATTRIBUTE_SYNC_MEMOPS = 6,
};

// What CU_POINTER_ATTRIBUTE_P2P_TOKENS gives.
struct CUDA_POINTER_ATTRIBUTE_P2P_TOKENS {
  unsigned long long p2pToken;
  unsigned int vaSpaceToken;
};

CUresult cuInit(unsigned int flags);
CUresult cuGetErrorString(CUresult error, const char** text);
CUresult cuDeviceGet(CUdevice* device, int ordinal);
// Retains are counted, so each needs its own release; Live() reports the difference over all
// devices.
CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device);
CUresult cuDevicePrimaryCtxRelease(CUdevice device);
CUresult cuMemAlloc(CUdeviceptr* device_ptr, size_t size);
CUresult cuMemFree(CUdeviceptr device_ptr);
// The attribute decides what data must point at: CU_POINTER_ATTRIBUTE_P2P_TOKENS needs room for
// the whole token struct above.
CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr);
CUresult cuPointerSetAttribute(const void* value, CUpointer_attribute attribute, CUdeviceptr ptr);

}  // extern "C"

#endif  // TOLVA_SIM_INCLUDE_CUDA_CUDA_H_
