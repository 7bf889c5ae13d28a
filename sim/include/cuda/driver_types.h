// Types shared by the CUDA runtime and the simulated device code: error
// codes, launch shapes, streams, device properties and function attributes,
// as far as the GPU host and its kernels use them.

#ifndef TOLVA_SIM_INCLUDE_CUDA_DRIVER_TYPES_H_
#define TOLVA_SIM_INCLUDE_CUDA_DRIVER_TYPES_H_

#include <cstddef>
#include <cstdint>

// Gives host code and simulated device code one set of codes, shapes and records to exchange; the
// only logic is the constructor of dim3. A launch takes its grid and block as dim3 and its queue
// as a cudaStream_t, and reports a cudaError_t. Device limits come together in cudaDeviceProp or
// singly by cudaDeviceAttr.
enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorLaunchFailure = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

struct dim3 {
  unsigned int x = 1, y = 1, z = 1;
  // Extents left out become 1, so dim3(4) is 4 x 1 x 1; a plain integer also converts to a dim3
  // without a cast.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
      : x(vx), y(vy), z(vz) {}
};

// Null names the default stream, which runs its work at once, so it is a valid argument.
typedef struct CUstream_st* cudaStream_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

// cudaSetDeviceFlags
constexpr unsigned int cudaDeviceMapHost = 0x08;
// cudaHostRegister
constexpr unsigned int cudaHostRegisterPortable = 0x01;
constexpr unsigned int cudaHostRegisterMapped = 0x02;
constexpr unsigned int cudaHostRegisterIoMemory = 0x04;

enum cudaLimit {
  cudaLimitStackSize = 0x00,
  cudaLimitPrintfFifoSize = 0x01,
  cudaLimitMallocHeapSize = 0x02,
};

enum cudaDeviceAttr {
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

struct cudaDeviceProp {
  char name[256];
  struct {
    // Raw bytes, unlike the UUID text that NVML takes; there the 16 bytes appear as 32 hex digits.
    unsigned char bytes[16];
  } uuid;
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int maxThreadsPerBlock;
  int major;
  int minor;
  int multiProcessorCount;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  // A kernel reaches this larger limit only after its cudaFuncAttributeMaxDynamicSharedMemorySize
  // is raised; the simulated device defaults to 101376 bytes here and 49152 in sharedMemPerBlock.
  size_t sharedMemPerBlockOptin;
};

struct cudaFuncAttributes {
  size_t sharedSizeBytes;
  size_t constSizeBytes;
  size_t localSizeBytes;
  int maxThreadsPerBlock;
  int numRegs;
  int ptxVersion;
  int binaryVersion;
  int cacheModeCA;
  int maxDynamicSharedSizeBytes;
  int preferredShmemCarveout;
};

#endif  // TOLVA_SIM_INCLUDE_CUDA_DRIVER_TYPES_H_
